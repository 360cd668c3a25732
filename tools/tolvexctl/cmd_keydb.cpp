// cmd_keydb.cpp - the commands of the key database: db-status, slots,
// error-message (TP_ERROR through the library), init-db, and the database
// password's encipher-password and new-password-key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "TolvexWin32/db_password.h"
#include "TolvexWin32/ini_entry.h"
#include "settings/Settings.h"
#include "cli.h"
#include "db_status.h"
#include "io.h"
#include "keydb.h"
#include "platform.h"
#include "run.h"
#include "schema.h"
#include "slots.h"
#include "values.h"

namespace tvx {
namespace {

using cli::failure;
using cli::no_positional;
using cli::usage_error;

// The most characters the password prompt accepts. The 1024-byte hex buffer below is sized well
// above it, and encipher_db_password still has the last word on length.
constexpr std::size_t kMaxPassword = 240;  // what a DBPassword value can hold

int cmd_db_status(Run &r) {
  if (!r.opt.positional.empty()) return usage_error(r, "no arguments");
  // A nonzero status from read_settings becomes 1, and db_status is then not run, since it works
  // from the published settings.
  return read_settings(r) ? 1 : db_status(stdout);
}

int cmd_slots(Run &r) {
  int st = 0;
  if (!no_positional(r, &st)) return st;
  KeyDb db;
  if ((st = open_keydb(r, &db)) != 0) return st;
  std::vector<SlotHolder> holders;
  std::string error;
  if (!read_slots(db, &holders, &error)) return failure(r, error);
  const std::string report = slots_report(holders);
  std::fputs(report.c_str(), stdout);
  // Buffered output can fail as late as the flush, for instance on a full disk, so the flush
  // decides the exit status.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int cmd_error_message(Run &r) {
  if (r.opt.positional.size() != 1) return usage_error(r, "give one CODE");
  long long code = 0;
  // The bounds are those of int because the code is cast to int for the library call: 2147483648
  // is refused here instead of turning into a negative code.
  if (!cli::parse_int(r.opt.positional[0], INT_MIN, INT_MAX, &code))
    return usage_error(r, "CODE '" + r.opt.positional[0] + "' is not a number");
  int st = start_library(r);
  if (st != 0) return st;
  int origin = 0, level = 0;
  char msg[1024] = "";
  int rc = r.api.get_error_message(static_cast<int>(code), &origin, &level, msg);
  if (rc != 0) return result_failure(r, "tolvex_get_error_message", rc);
  // Guarantees an end for printf even if the text filled the whole buffer; a shorter text keeps
  // its own terminator.
  msg[sizeof msg - 1] = '\0';
  std::printf("%s\norigin %d, level %d\n", msg, origin, level);
  return 0;
}

// The TOLVEX password key file named by --key-file, or the one tolvex.ini
// names (DBPasswordKeyFile, or tolvex.key beside the ini).
int cmd_encipher_password(Run &r) {
  int st = 0;
  if (!no_positional(r, &st)) return st;
  std::string keyFile = r.opt.get("key-file");
  if (keyFile.empty()) {
    if ((st = read_settings(r)) != 0) return st;
    // The path is copied before the wipe. Nothing else of the settings is needed, so the database
    // password they carry is dropped at once.
    keyFile = tolvex::published_config()->dbPasswordKeyFile;
    tolvex::wipe_published_password();
  }
  std::string problem;
  // The key file is checked and loaded before the prompt, so a wrong path fails before the
  // operator types a secret.
  if (!cli::regular_file(keyFile, &problem)) return failure(r, problem);
  unsigned char key[16];
  if (!load_password_key(keyFile.c_str(), key))
    return failure(r, keyFile + " is not a password key file (16 bytes or 32 hex digits)");
  std::string password, error;
  if (!cli::read_secret("Database password: ", true, kMaxPassword, &password, &error)) {
    // Once the key is loaded, both ways out wipe it: this one, and the line straight after the
    // encipherment.
    platform::secure_zero(key, sizeof key);
    return failure(r, "no password read: " + error);
  }
  char hex[1024];
  int rc = encipher_db_password(password.c_str(), key, hex, sizeof hex);
  // Key and password are wiped before rc is examined, so success and failure both pass through the
  // wipes.
  platform::secure_zero(key, sizeof key);
  cli::wipe(&password);
  if (rc != 0) return failure(r, "the password is too long for a DBPassword value");
  std::printf("%s\n", hex);
  return 0;
}

int cmd_new_password_key(Run &r) {
  if (r.opt.positional.size() != 1) return usage_error(r, "give one FILE");
  std::string error;
  if (!cli::create_key_file(cli::absolute(r.opt.positional[0]), &error)) return failure(r, error);
  return 0;
}

// Without --dialect this returns true and leaves *out alone, so the caller's default stands. On
// false, *status holds the exit status to return.
bool dialect_option(Run &r, tolvex::db::Dialect *out, int *status) {
  if (!r.opt.has("dialect")) return true;
  if (!tolvex::db::parse_dialect(r.opt.get("dialect").c_str(), out)) {
    *status = usage_error(
        r, "--dialect: '" + r.opt.get("dialect") + "' is none of sqlite, postgresql, sqlserver");
    return false;
  }
  return true;
}

// Shared by --print, by a --dialect other than sqlite, and by a tolvex.ini that names a server. A
// failed flush gives exit status 1, so a truncated script is not reported as success.
int print_schema(tolvex::db::Dialect d) {
  std::string s = schema_script(d);
  std::fwrite(s.data(), 1, s.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Creates (or completes) the SQLite key database: the schema, the WAL
// journal and the TP_ERROR texts, through the ODBC driver. Other rows stay.
int create_sqlite(Run &r, const tolvex::db::ConnectSettings &settings) {
  const std::string &file = settings.database;
  struct stat st {};
  // stat follows symbolic links, so a link to an existing database is accepted. A dangling link
  // fails stat, and O_EXCL then refuses to create through it. O_EXCL also fails if the file
  // appeared after the stat, so mode 0600 belongs to a file this run made.
  if (stat(file.c_str(), &st) != 0) {
    // The driver is told never to create a file; an empty file is an empty
    // database.
    // Owner-only: the file holds the keys under the LMK and the
    // authentication data.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failure(r, "cannot create " + file + ": " + std::strerror(errno));
    ::close(fd);
  } else if (!S_ISREG(st.st_mode)) {
    return failure(r, file + " is not a file");
  }
  KeyDb db;
  std::string error;
  if (!db.open(settings, &error)) return failure(r, error);
  for (const std::string &s : cli::split_sql(schema_text(tolvex::db::Dialect::kSqlite))) {
    if (!db.run_text(s, &error)) return failure(r, "schema: " + error);
  }
  std::string mode;
  if (!db.run_text(write_statement(tolvex::db::Dialect::kSqlite, Write::kJournalMode), &error,
                   &mode))
    return failure(r, error);
  // SQLite answers a journal mode change with the mode now in force, even when it could not
  // switch. Success of the statement is therefore no proof, and the answer itself is compared.
  if (mode != "wal") return failure(r, file + " is not in WAL mode (" + mode + ")");
  // Begun only after the journal mode is set, because SQLite does not switch to WAL inside a
  // transaction. From here the TP_ERROR texts go in together or, through the rollback, not at all.
  if (!db.begin(&error)) return failure(r, error);
  for (const std::string &s : cli::split_sql(error_texts())) {
    if (!db.run_text(s, &error)) {
      db.rollback();
      return failure(r, "TP_ERROR texts: " + error);
    }
  }
  if (!db.commit(&error)) return failure(r, error);
  std::printf("%s\n", file.c_str());
  return 0;
}

// Prints a schema or creates a file. --print or a server dialect prints, --db creates that file,
// and with neither the settings decide: an SQLite database is created, a server's schema is
// printed.
int cmd_init_db(Run &r) {
  int st = 0;
  tolvex::db::Dialect d = tolvex::db::Dialect::kSqlite;
  if (!dialect_option(r, &d, &st) || !no_positional(r, &st)) return st;
  const bool sqlite = d == tolvex::db::Dialect::kSqlite;
  // "--dialect postgresql" prints even without --print, while "--dialect sqlite" alone goes on to
  // create the file.
  if (r.opt.has("print") || (r.opt.has("dialect") && !sqlite)) {
    if (r.opt.has("db")) return usage_error(r, "--db creates an SQLite file; it does not print");
    return print_schema(d);
  }
  tolvex::db::ConnectSettings s;
  s.dialect = tolvex::db::Dialect::kSqlite;
  // The library reads DBName into 31 characters: a longer name would make
  // a file it cannot open.
  const std::size_t nameMax = sizeof(TolvexConfig{}.dbName) - 1;
  if (r.opt.has("db")) {
    // The length is taken from the path as typed, while the file is created at r.opt.get("db").
    // With a limit of 31, a path of 31 characters passes and one of 32 is refused.
    if (r.dbAsGiven.size() > nameMax)
      return usage_error(
          r, "--db: '" + r.dbAsGiven + "' has " + std::to_string(r.dbAsGiven.size()) +
                 " characters; DBName of tolvex.ini holds at most " + std::to_string(nameMax) +
                 " (give a shorter path, such as one relative to the directory "
                 "of tolvex.ini)");
    s.database = r.opt.get("db");
    s.driver = r.opt.get("driver");
  } else {
    if ((st = read_settings(r)) != 0) return st;
    char raw[512] = {0};
    // The raw entry is read into a larger buffer because the loaded setting is already cut to the
    // limit and would look valid. A name of 40 characters is refused here; otherwise the file
    // would be created under its first 31.
    if (read_ini_entry("Database", "DBName", raw) == 0 && std::strlen(raw) > nameMax)
      return failure(r, "DBName of tolvex.ini has " + std::to_string(std::strlen(raw)) +
                            " characters; the library reads at most " + std::to_string(nameMax));
    // The settings are taken before the published password is wiped; in the other order they would
    // be built from a wiped one.
    s = settings_from_config();
    tolvex::wipe_published_password();
    if (s.dialect != tolvex::db::Dialect::kSqlite) {
      // The notice goes to stderr so that stdout carries the script alone and can be redirected to
      // a file or piped to the server's client.
      std::fprintf(stderr,
                   "tolvexctl init-db: the key database of tolvex.ini is on a %s server; load "
                   "this script with its own client\n",
                   tolvex::db::dialect_name(s.dialect));
      return print_schema(s.dialect);
    }
    // Here --driver only overrides what the settings gave, whereas with --db it is the sole source
    // of the driver name.
    if (r.opt.has("driver")) s.driver = r.opt.get("driver");
  }
  return create_sqlite(r, s);
}

}  // namespace

// Each entry gives the name, the argument synopsis, the help text, the options and the handler. A
// nullptr in place of an option's value name, as for print, marks a flag that takes no value.
std::vector<Command> keydb_commands() {
  return {
      {"db-status",
       "",
       "show each database server of the settings: up or down, primary or standby, and the "
       "replication the primary reports",
       {},
       cmd_db_status},
      {"slots",
       "",
       "list the HSM indexes 0-20 recorded in TP_PKI: which key of which institution holds "
       "each, and which are free",
       {},
       cmd_slots},
      {"error-message",
       "CODE",
       "show the text, origin and level of a result code (TP_ERROR)",
       {},
       cmd_error_message},
      {"init-db",
       "[--db FILE] [--driver NAME] | --print [--dialect D] | --dialect D",
       "create the SQLite key database (schema, WAL, TP_ERROR texts), or print the schema of a "
       "dialect",
       {{"db", 0, "FILE", "the SQLite file (default: DBName of tolvex.ini)"},
        {"driver", 0, "NAME", "ODBC driver name or library (default: SQLite3 or DBDriver)"},
        {"dialect", 0, "D", "sqlite, postgresql or sqlserver"},
        {"print", 0, nullptr, "print the schema script instead of creating a file"}},
       cmd_init_db},
      {"encipher-password",
       "[--key-file FILE]",
       "encipher a database password (from standard input, or asked without echo) into the "
       "DBPassword text",
       {{"key-file", 0, "FILE", "password key file (default: the one tolvex.ini names)"}},
       cmd_encipher_password},
      {"new-password-key",
       "FILE",
       "create a random password key file (mode 0600, never overwritten)",
       {},
       cmd_new_password_key},
  };
}

}  // namespace tvx
