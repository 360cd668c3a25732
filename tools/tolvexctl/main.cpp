// tolvexctl - the operator's command line over libtolvex: one command per
// export (the library loaded with dlopen as an application loads it, and
// tolvex.ini found as the library finds it), and the operator commands
// init-db, encipher-password, new-password-key and provision.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TolvexWin32/config_file.h"
#include "TolvexWin32/db_password.h"
#include "TolvexWin32/ini_entry.h"
#include "api.h"
#include "db_status.h"
#include "hsm_cmds.h"
#include "cli.h"
#include "io.h"
#include "keydb.h"
#include "logscan.h"
#include "pkcs11_cmds.h"
#include "platform.h"
#include "provision.h"
#include "schema.h"
#include "slots.h"
#include "tool.h"
#include "values.h"

#ifndef TOLVEX_VERSION
// The build may define these four names; the fallbacks let the file compile without them. They
// have to stay string literals, since default_library and main join them to other text, two of
// them by literal concatenation.
#define TOLVEX_VERSION "unknown"
#endif
#ifndef TOLVEX_LIBRARY_NAME
#define TOLVEX_LIBRARY_NAME "libtolvex.so"
#endif
#ifndef TOLVEX_INSTALL_LIBDIR
#define TOLVEX_INSTALL_LIBDIR "lib"
#endif
#ifndef TOLVEX_BUILD_LIBDIR
#define TOLVEX_BUILD_LIBDIR "."
#endif

namespace {

using cli::Option;
using cli::Parsed;

// Given to cli::read_data and cli::read_input as the limit on a command's data. A length of this
// order fits an int easily, which the commands count on when they cast sizes to int for the
// exports.
constexpr std::size_t kMaxInput = 64 * 1024;  // the library's frames hold 4096 bytes
constexpr std::size_t kMaxPassword = 240;     // what a DBPassword value can hold
constexpr std::size_t kMaxAuthText = 128;     // 256 hexadecimal characters enciphered

// One run of a command: its options and the loaded library.
struct Run : cli::Context {
  // The functions of the loaded library. They can be called once start_library has filled this in,
  // which is what started records.
  tvx::TolvexApi api;
  // Set as soon as the library is loaded, before tolvex_init is called. So a failed init is still
  // followed by api.stop in the destructor, and result_failure may still ask the library for an
  // error text.
  bool started = false;
  std::string dbAsGiven;  // --db as written, before it is made absolute
  int startSecond = 0;    // when the run began, seconds since midnight
  // Stops the library when the run ends, whichever return the command took, so no command calls
  // stop itself. Without the test on started, a run that never loaded the library would call
  // through a function it does not have.
  ~Run() override {
    if (started) api.stop();
  }
};

using Command = cli::Command<Run>;
using cli::emit;
using cli::failure;
using cli::int_option;
using cli::no_positional;
using cli::usage_error;

// The fields of an option are its long name, its one-letter form (0 for none), the word the help
// shows for its value (nullptr for a flag that takes no value, as for --force) and the help text.
const Option kIni = {"ini", 'i', "PATH", "tolvex.ini to use (the file or its directory)"};
const Option kLibrary = {"library", 0, "PATH", "the tolvex shared library to load"};

// ---- messages --------------------------------------------------------------

// The directory of the library's log: Directorio of tolvex.ini as this
// program reads it, else where the library logs before it has read one.
std::string library_log_dir() {
  // The settings are read again on each call, so this also works in a command that has not read
  // them yet. The result of initialization is not looked at: a failure here must still give a
  // directory, because the callers are often reporting that very failure.
  if (getConfigFilePath() == 0) initialization();
  tolvex::ConfigPtr c = tolvex::published_config();
  // Reading the settings publishes the database password with them. Only the directory is wanted
  // here, so the password is cleared at once. A caller that needs it has to take its own copy
  // before it calls this function.
  tolvex::wipe_published_password();
  return c->workDir[0] ? std::string(c->workDir) : std::string(platform::initial_log_dir());
}

// The reasons the library logged at level E during this run (the driver's
// diagnostic records, a setting cut to its limit, the HSM that failed and
// why), and the path of its log.
std::string logged_reasons(const Run &r, std::string *logPath) {
  // The log's name carries the date, so today's file is opened, and only its last 1 MiB (1u << 20
  // bytes) is read however large it has grown. The library runs inside this process, so its
  // entries carry this program's own process id, and those of other programs writing to the same
  // log are left out.
  const platform::LocalTime t = platform::local_now();
  *logPath = tvx::log_path(library_log_dir(), t.year, t.month, t.day);
  // The entries of this run are at the end of the day's file.
  const std::vector<std::string> reasons =
      tvx::log_reasons(tvx::read_tail(*logPath, 1u << 20), platform::process_id(), r.startSecond);
  // The last six of all and the last four that name an HSM (which one
  // failed, and how), in their order.
  std::vector<bool> keep(reasons.size(), false);
  // Counts the HSM reasons kept so far, newest first. One that lies among the last six counts too,
  // so at most ten reasons are kept, and fewer when the two groups overlap.
  int named = 0;
  // Walks from the newest reason to the oldest. With ten reasons of which 1, 2 and 5 name an HSM,
  // the last six are 4 to 9, and the HSM test adds 1 and 2; the result is 1, 2 and 4 to 9, while 0
  // and 3 are dropped.
  for (std::size_t i = reasons.size(); i-- > 0;) {
    if (reasons[i].find("HSM [") != std::string::npos && named < 4) {
      keep[i] = true;
      ++named;
    }
    // Written as a sum because the index is unsigned: with three reasons, size() - 6 would wrap to
    // a huge number and nothing would be kept, while i + 6 >= 3 holds for all three.
    if (i + 6 >= reasons.size()) keep[i] = true;
  }
  // Built in a second, forward pass, so the reasons read oldest first although they were chosen
  // from the newest back.
  std::string out;
  for (std::size_t i = 0; i < reasons.size(); ++i)
    if (keep[i]) out += (out.empty() ? "" : "; ") + reasons[i];
  return out;
}

// What the operator needs to find a database that would not open: a
// DBName the library cut to its 31 characters, and for SQLite the file's
// path and whether it is there. "" when there is nothing to say.
std::string db_name_note() {
  // With no readable tolvex.ini there is no DBName to talk about, and the caller already has its
  // own failure to report. The file has to be located before initialization reads it.
  if (getConfigFilePath() != 0 || initialization() != 0) return "";
  // The settings hold a copy of the password beside the published one. Neither is needed for a
  // note about the name, so both are cleared before the text is built.
  tolvex::db::ConnectSettings s = tvx::settings_from_config();
  if (!s.password.empty()) platform::secure_zero(&s.password[0], s.password.size());
  tolvex::wipe_published_password();
  std::string note;
  char raw[512] = {0};
  // Taken from the field itself, less the terminating NUL, so the limit follows the structure if
  // its size changes. The operand of sizeof is not evaluated, so no TolvexConfig is built.
  const std::size_t nameMax = sizeof(TolvexConfig{}.dbName) - 1;
  // The published settings hold the name already cut, so its full length can only be learned by
  // reading the entry again. A DBName of 40 characters gives a note with the number 40 and, from
  // s.database, the 31 characters that were used.
  if (read_ini_entry("Database", "DBName", raw) == 0 && std::strlen(raw) > nameMax)
    note = "DBName of tolvex.ini has " + std::to_string(std::strlen(raw)) +
           " characters and is read as '" + s.database + "' (at most " +
           std::to_string(nameMax) + ")";
  // On a server DBName is the name of a database, not of a file, so the file check applies to
  // SQLite alone. The path is shown in absolute form because a relative one depends on the current
  // directory, which --ini may have changed.
  if (s.dialect == tolvex::db::Dialect::kSqlite && !s.database.empty()) {
    const std::string path = cli::absolute(s.database);
    struct stat st {};
    const std::string state = stat(path.c_str(), &st) != 0 ? "does not exist"
                              : S_ISREG(st.st_mode)       ? "exists"
                                                          : "is not a file";
    note += (note.empty() ? "" : "; ") + std::string("the SQLite file of DBName, ") + path + ", " +
            state;
  }
  return note;
}

// One line: line ends of driver messages become blanks.
std::string one_line(std::string s) {
  // Replaced one for one, so the length stays the same and a CR LF pair becomes two blanks. The
  // callers apply it to the finished message, because any part of it may come from a driver.
  for (char &c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// The one line of a failed export: the result code and its meaning; for a
// status of the service or the HSM also the text of TP_ERROR when the
// database gives it; then the reasons the library logged during this run
// and, for a failure of the library itself (96 and up), the path of its
// log; then more.
int result_failure(Run &r, const char *call, int rc, const std::string &more = "",
                   const std::string *reasonsThen = nullptr) {
  std::string meaning = cli::result_meaning(rc);
  // Codes 1 to 95 come from the service or the HSM and may have a text in the database. The test
  // on started matters because the text is fetched through the library.
  if (rc >= 1 && rc <= 95 && r.started) {
    int origin = 0, level = 0;
    static char text[1024];
    text[0] = '\0';
    // A failed lookup is passed over in silence: the code being reported is rc, and an error from
    // fetching its text must not take its place.
    if (r.api.get_error_message(rc, &origin, &level, text) == 0 && text[0]) {
      meaning += ": ";
      meaning += text;
    }
  }
  // The call is made even when reasonsThen is given, because it also supplies the path of the log
  // that is printed for codes of 96 and up.
  std::string log;
  std::string reasons = logged_reasons(r, &log);
  // cmd_provision passes the reasons it collected when the step failed. Removing the rows
  // afterwards may log more, and that could push the real cause out of the few reasons that are
  // kept.
  if (reasonsThen) reasons = *reasonsThen;
  // This code also gets the note on DBName, joined to the logged reasons so that both stand inside
  // the same parentheses.
  if (rc == 121) {
    const std::string note = db_name_note();
    if (!note.empty()) reasons += (reasons.empty() ? "" : "; ") + note;
  }
  if (!reasons.empty()) meaning += " (" + reasons + ")";
  // A key under another LMK: a DES key that comes out of the HSM with bad
  // parity did not open under its LMK; a stored RSA key that does not is
  // invalid input data to it.
  if (reasons.find("key parity error") != std::string::npos)
    meaning += "; a stored key does not open under the LMK of this HSM: the keys of this "
               "database were made under another LMK (tolvexctl hsm-status shows each HSM's "
               "LMK check)";
  else if (reasons.find("Invalid input data") != std::string::npos)
    meaning += "; a stored key made under another LMK gives this answer too (tolvexctl "
               "hsm-status shows each HSM's LMK check)";
  if (rc >= 96) meaning += "; log: " + log;
  // The parts come in a fixed order: call and code, meaning, reasons in parentheses, hint on the
  // LMK, log path, then more. one_line runs over the whole, so a line end in any part cannot break
  // the single line on standard error.
  return failure(r, one_line(std::string(call) + " returned " + std::to_string(rc) + ": " +
                             meaning + more));
}

// ---- the environment: tolvex.ini and the library -------------------------

// With --ini: the library reads tolvex.ini from the current directory
// first and from TOLVEX_DIR next, so both are pointed at the file's
// directory. Without it the library's own search applies. A missing or
// misnamed file is an option error (2).
int choose_ini(Run &r) {
  // Returning 0 without touching the environment leaves the library's own search in force.
  if (!r.opt.has("ini")) return 0;
  // Resolved against the directory the operator started in, so it has to come before the chdir
  // below. Being absolute, the path also surely holds a slash for the split that follows.
  std::string p = cli::absolute(r.opt.get("ini"));
  struct stat st {};
  std::string dir = p;
  // A directory is taken as it is. Anything else, a path that does not exist included, is split
  // into directory and file name so that a fitting message can be given.
  if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::size_t slash = p.find_last_of('/');
    std::string base = p.substr(slash + 1);
    // A wrong name gets one of two messages, depending on whether something exists there. A
    // missing file that is rightly named tolvex.ini passes both tests and is caught by the check
    // on the joined path further down.
    if (base != "tolvex.ini" && stat(p.c_str(), &st) != 0)
      return usage_error(r, "--ini " + r.opt.get("ini") + ": no such file or directory");
    if (base != "tolvex.ini")
      return usage_error(r, "--ini " + r.opt.get("ini") +
                                ": the library reads a file named tolvex.ini; give that file or "
                                "its directory");
    // For /etc/tvx/tolvex.ini the last slash is at 8 and the directory is /etc/tvx. For
    // /tolvex.ini the slash is at 0 and substr would give an empty string, so the root is named
    // outright.
    dir = slash == 0 ? "/" : p.substr(0, slash);
  }
  const std::string file = dir + "/tolvex.ini";
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return usage_error(r, "--ini " + r.opt.get("ini") + ": no tolvex.ini at " + file);
  // The 1 makes setenv replace a TOLVEX_DIR that is already set. From the chdir on, relative paths
  // mean the directory of tolvex.ini, a relative DBName among them, so paths the operator typed
  // must have been made absolute by now.
  if (setenv("TOLVEX_DIR", dir.c_str(), 1) != 0 || chdir(dir.c_str()) != 0)
    return failure(r, "cannot change to " + dir + ": " + std::strerror(errno));
  return 0;
}

// The library to load when neither --library nor TOLVEX_LIBRARY names one:
// the installed copy beside this program (../lib), else the build's copy,
// else the bare name for the loader's search. Looked up here rather than
// through the program's run path, which a preloaded dlopen interceptor
// (such as the address sanitizer's) does not apply.
std::string default_library() {
  char exe[PATH_MAX];
  // readlink does not write a terminating NUL. One byte is held back for it and it is added at
  // exe[n]. When the link cannot be read, the installed copy is skipped and the search goes on
  // with the build directory.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::vector<std::string> dirs;
  if (n > 0) {
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.find_last_of('/'));
    // For a program at /opt/tvx/bin/tolvexctl and the default lib this gives /opt/tvx/bin/../lib.
    // It goes in ahead of the build directory, so an installed program takes its installed library
    // even on a machine that also holds a build.
    dirs.push_back(dir + "/../" TOLVEX_INSTALL_LIBDIR);
  }
  dirs.push_back(TOLVEX_BUILD_LIBDIR);
  for (const std::string &d : dirs) {
    const std::string p = d + "/" TOLVEX_LIBRARY_NAME;
    // The first readable candidate wins. Whether it really is the library is found out when
    // load_library opens it.
    if (access(p.c_str(), R_OK) == 0) return p;
  }
  // A name without a slash makes dlopen search its usual library directories, so the library is
  // still found when it is installed somewhere the loader knows.
  return TOLVEX_LIBRARY_NAME;
}

// Loads the library and starts it; on failure the message is printed and
// the exit status returned, else 0.
int start_library(Run &r) {
  // --library comes before TOLVEX_LIBRARY, and that before the search of default_library. A
  // variable that is set but empty counts as not set.
  std::string path = r.opt.get("library");
  if (path.empty()) {
    const char *env = std::getenv("TOLVEX_LIBRARY");
    path = env && *env ? env : default_library();
  }
  std::string error;
  if (!tvx::load_library(path, &r.api, &error)) return failure(r, error);
  // Must stand before the call of init: if init fails, result_failure and the destructor both
  // depend on it.
  r.started = true;
  int rc = r.api.init();
  if (rc != 0) return result_failure(r, "tolvex_init", rc);
  // The start-up went on past what it logged as errors (a password kept as
  // written, a value cut or replaced by its default): shown, not hidden.
  std::string log;
  const platform::LocalTime t = platform::local_now();
  log = tvx::log_path(library_log_dir(), t.year, t.month, t.day);
  // Limited to the entries of Config.cpp, which concern the settings. They are printed as warnings
  // and do not change the exit status, since init has returned 0 and the command can go on.
  for (const std::string &w : tvx::log_reasons(tvx::read_tail(log, 1u << 20),
                                               platform::process_id(), r.startSecond,
                                               "Config.cpp"))
    cli::warning(r, one_line(w));
  return 0;
}

// Reads tolvex.ini as the library does (the same search and rules), into
// this program's own copy of the settings.
int read_settings(Run &r) {
  // The first call finds the file and the second reads it, so the second runs only if the first
  // gave 0, and rc is that of the step that failed. On success the published settings still hold
  // the database password; the callers clear it once they have taken what they need.
  int rc = getConfigFilePath();
  if (rc == 0) rc = initialization();
  if (rc != 0) {
    std::string log;
    const std::string reasons = logged_reasons(r, &log);
    return failure(r, one_line("reading tolvex.ini gave " + std::to_string(rc) + ": " +
                               cli::result_meaning(rc) +
                               (reasons.empty() ? "" : " (" + reasons + ")") + "; log: " + log));
  }
  return 0;
}

// ---- inputs and outputs --------------------------------------------------

// The data of a command: the argument, --in FILE, or standard input.
bool read_data(Run &r, std::string *data, int *status) {
  return cli::read_data(r, kMaxInput, false, data, status);
}

// A hexadecimal text given inline (--NAME) or in a file (--NAME-file).
bool read_text_option(Run &r, const std::string &name, std::string *out, int *status) {
  // The two flags are equal when both options are given and when neither is, and both cases are
  // refused. The file option must be called NAME-file, since its name is put together here.
  const bool inlineGiven = r.opt.has(name), fileGiven = r.opt.has(name + "-file");
  if (inlineGiven == fileGiven) {
    *status = usage_error(r, "give one of --" + name + " and --" + name + "-file");
    return false;
  }
  if (inlineGiven) {
    *out = r.opt.get(name);
  } else {
    // A text from a file loses its trailing blanks, tabs and line ends, as an editor or echo
    // usually leaves a line end that is no part of the hexadecimal text. An inline value is taken
    // exactly as given.
    std::string error;
    if (!cli::read_input(r.opt.get(name + "-file"), kMaxInput, out, &error)) {
      *status = failure(r, error);
      return false;
    }
    while (!out->empty() && std::strchr(" \t\r\n", out->back())) out->pop_back();
  }
  return true;
}

// Copies by length and not up to a NUL, since the exports report how much they wrote. The test on
// n turns a zero or negative length into an empty text; cast to size_t, a negative one would
// become a huge length.
std::string text(const char *p, int n) {
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// Common checks of the operation commands: an optional --date, codes and
// numbers. Each returns false after printing the usage error.
bool date_option(Run &r, std::string *date, int *status) {
  // An absent --date is no error and leaves *date empty. The commands take an empty date as the
  // sign to call the plain export and not its _th form.
  if (!r.opt.has("date")) return true;
  std::string error;
  if (!cli::check_date14(r.opt.get("date"), &error)) {
    *status = usage_error(r, "--date: " + error);
    return false;
  }
  *date = r.opt.get("date");
  return true;
}

// Unlike --date, a code is mandatory wherever this is called, so a missing one is a usage error.
// The option's name with its dashes goes to check_code, so the message tells which of several
// codes is wrong.
bool code_option(Run &r, const char *name, std::string *out, int *status) {
  if (!r.opt.has(name)) {
    *status = usage_error(r, std::string("--") + name + " is required");
    return false;
  }
  std::string error;
  if (!cli::check_code(r.opt.get(name), (std::string("--") + name).c_str(), out, &error)) {
    *status = usage_error(r, error);
    return false;
  }
  return true;
}

// The exports' outputs, named by the option each one goes to (--out,
// --key-out): 4096 bytes always suffice.
char g_out[4096], g_keyOut[4096];

// ---- the operation commands ----------------------------------------------

int cmd_sign(Run &r) {
  std::string inst, date, data;
  // st takes the exit status of whichever check fails. A check that returns false has set it,
  // which is why the chain below can simply return st.
  int key = 0, hash = 0, st = 0;
  // The checks run from left to right and stop at the first failure. read_data comes last because
  // it may wait on standard input, and a mistyped option should be reported before that. Key
  // number 2 is the default where a private key is used and 1 where a public key is, the same
  // numbers provision uses by default.
  if (!code_option(r, "institution", &inst, &st) ||
      !int_option(r, "key-number", 0, 99, 2, &key, &st) ||
      !int_option(r, "hash", 0, 99, 1, &hash, &st) || !date_option(r, &date, &st) ||
      !read_data(r, &data, &st))
    return st;
  // The library is loaded only after the arguments have passed, so a usage error is reported
  // without starting it. The other operation commands keep the same order.
  if ((st = start_library(r)) != 0) return st;
  int len = 0;
  int n = static_cast<int>(data.size());
  // An empty date selects the plain export. With a date, the _th form is called with the same
  // arguments and the date added before the outputs.
  int rc = date.empty()
               ? r.api.generate_rsa_signature(hash, n, data.data(), inst.c_str(), key, &len, g_out)
               : r.api.generate_rsa_signature_th(hash, n, data.data(), inst.c_str(), key,
                                                 date.c_str(), &len, g_out);
  if (rc != 0) return result_failure(r, "tolvex_generate_rsa_signature", rc);
  // A result that could not be written counts as a failure, so a script does not go on with a
  // missing or incomplete file.
  return emit(r, "out", text(g_out, len), false) ? 0 : 1;
}

int cmd_verify(Run &r) {
  std::string inst, date, data, sig;
  int key = 0, hash = 0, st = 0;
  if (!code_option(r, "institution", &inst, &st) ||
      !int_option(r, "key-number", 0, 99, 1, &key, &st) ||
      !int_option(r, "hash", 0, 99, 1, &hash, &st) || !date_option(r, &date, &st) ||
      !read_text_option(r, "signature", &sig, &st) || !read_data(r, &data, &st))
    return st;
  if ((st = start_library(r)) != 0) return st;
  // The signature's length is passed explicitly, so sig has to be in its final form here;
  // read_text_option has already taken the line end off one read from a file.
  int n = static_cast<int>(data.size()), s = static_cast<int>(sig.size());
  int rc = date.empty() ? r.api.validate_rsa_signature(hash, n, data.data(), s, sig.data(),
                                                       inst.c_str(), key)
                        : r.api.validate_rsa_signature_th(hash, n, data.data(), s, sig.data(),
                                                          inst.c_str(), key, date.c_str());
  // Code 1 here means that the check was made and the signature did not match, so the message
  // names the key and institution used: a wrong --key-number gives the same answer. The exit
  // status is that of a failure, as for the other codes.
  if (rc == 1)
    return result_failure(r, "tolvex_validate_rsa_signature", rc,
                          "; the signature does not verify with public key " +
                              std::to_string(key) + " of " + inst);
  if (rc != 0) return result_failure(r, "tolvex_validate_rsa_signature", rc);
  std::printf("signature valid\n");
  return 0;
}

int cmd_auth_generate(Run &r) {
  std::string source, dek, inst, date;
  int key = 0, st = 0;
  if (!code_option(r, "source", &source, &st) || !code_option(r, "dek", &dek, &st) ||
      !code_option(r, "institution", &inst, &st) ||
      !int_option(r, "key-number", 0, 99, 1, &key, &st) || !date_option(r, &date, &st) ||
      !no_positional(r, &st))
    return st;
  if ((st = start_library(r)) != 0) return st;
  int mLen = 0, kLen = 0;
  int rc = date.empty() ? r.api.generate_rsa_auth_message(source.c_str(), dek.c_str(),
                                                          inst.c_str(), key, &mLen, g_out, &kLen,
                                                          g_keyOut)
                        : r.api.generate_rsa_auth_message_th(source.c_str(), dek.c_str(),
                                                             inst.c_str(), key, date.c_str(),
                                                             &mLen, g_out, &kLen, g_keyOut);
  if (rc != 0) return result_failure(r, "tolvex_generate_rsa_auth_message", rc);
  // The message and its DES key are of use only together. && stops at the first output that fails,
  // so the key is not written after a message that could not be, and either failure gives exit
  // status 1.
  return emit(r, "out", text(g_out, mLen), false) && emit(r, "key-out", text(g_keyOut, kLen), false)
             ? 0
             : 1;
}

int cmd_auth_validate(Run &r) {
  std::string dek, inst, source, date, msg, desKey;
  int key = 0, st = 0;
  if (!code_option(r, "dek", &dek, &st) || !code_option(r, "institution", &inst, &st) ||
      !code_option(r, "source", &source, &st) ||
      !int_option(r, "key-number", 0, 99, 2, &key, &st) || !date_option(r, &date, &st) ||
      !read_text_option(r, "des-key", &desKey, &st) || !read_data(r, &msg, &st))
    return st;
  while (!msg.empty() && std::strchr(" \t\r\n", msg.back())) msg.pop_back();
  if ((st = start_library(r)) != 0) return st;
  // Measured after the trailing blanks and line ends have been removed from msg. A line end left
  // in place would be counted as part of the protected message.
  int m = static_cast<int>(msg.size()), k = static_cast<int>(desKey.size());
  int rc = date.empty()
               ? r.api.validate_rsa_auth_message(m, msg.data(), k, desKey.data(), dek.c_str(),
                                                 inst.c_str(), key, source.c_str())
               : r.api.validate_rsa_auth_message_th(m, msg.data(), k, desKey.data(),
                                                    dek.c_str(), inst.c_str(), key,
                                                    source.c_str(), date.c_str());
  if (rc != 0) return result_failure(r, "tolvex_validate_rsa_auth_message", rc);
  std::printf("authentication message valid\n");
  return 0;
}

int cmd_encrypt_rsa(Run &r) {
  std::string inst, date, data;
  int key = 0, st = 0;
  if (!code_option(r, "institution", &inst, &st) ||
      !int_option(r, "key-number", 0, 99, 1, &key, &st) || !date_option(r, &date, &st) ||
      !read_data(r, &data, &st))
    return st;
  if ((st = start_library(r)) != 0) return st;
  // n is taken before data is wiped below, and both output lengths start at 0.
  int mLen = 0, kLen = 0, n = static_cast<int>(data.size());
  int rc = date.empty()
               ? r.api.encrypt_3des_rsa_message(n, data.data(), inst.c_str(), key, &mLen, g_out,
                                                &kLen, g_keyOut)
               : r.api.encrypt_3des_rsa_message_th(n, data.data(), inst.c_str(), key,
                                                   date.c_str(), &mLen, g_out, &kLen, g_keyOut);
  // Wiped before rc is looked at, so the clear text is gone on the failing path too. Nothing after
  // this point may use data.
  cli::wipe(&data);
  if (rc != 0) return result_failure(r, "tolvex_encrypt_3des_rsa_message", rc);
  return emit(r, "out", text(g_out, mLen), false) && emit(r, "key-out", text(g_keyOut, kLen), false)
             ? 0
             : 1;
}

int cmd_decrypt_rsa(Run &r) {
  std::string inst, date, msg, desKey;
  int key = 0, st = 0;
  if (!code_option(r, "institution", &inst, &st) ||
      !int_option(r, "key-number", 0, 99, 2, &key, &st) || !date_option(r, &date, &st) ||
      !read_text_option(r, "des-key", &desKey, &st) || !read_data(r, &msg, &st))
    return st;
  while (!msg.empty() && std::strchr(" \t\r\n", msg.back())) msg.pop_back();
  if ((st = start_library(r)) != 0) return st;
  int len = 0, m = static_cast<int>(msg.size()), k = static_cast<int>(desKey.size());
  int rc = date.empty() ? r.api.decrypt_3des_rsa_message(m, msg.data(), k, desKey.data(),
                                                         inst.c_str(), key, &len, g_out)
                        : r.api.decrypt_3des_rsa_message_th(m, msg.data(), k, desKey.data(),
                                                            inst.c_str(), key, date.c_str(),
                                                            &len, g_out);
  if (rc != 0) return result_failure(r, "tolvex_decrypt_3des_rsa_message", rc);
  // The clear text is in two places, g_out and this copy. g_out is zeroed as soon as the copy
  // exists, and the copy once it has been written out. The result of emit is kept in ok so that
  // the wipe comes before the return.
  std::string clear = text(g_out, len);
  platform::secure_zero(g_out, sizeof g_out);
  bool ok = emit(r, "out", clear, true);
  cli::wipe(&clear);
  return ok ? 0 : 1;
}

int cmd_genkey(Run &r) {
  int bits = 0, st = 0;
  long long exponent = 0;
  std::string error;
  if (!int_option(r, "bits", 512, 4096, 2048, &bits, &st)) return st;
  // The upper bound, 2147483647, keeps the value within a long on every platform, so the cast
  // further down loses nothing.
  if (!cli::int_option(r.opt, "exponent", 3, 0x7FFFFFFFLL, 65537, &exponent, &error))
    return usage_error(r, error);
  // An RSA exponent must share no factor with p - 1 and q - 1, which are even, so no even number
  // can serve: 65537 passes and 65536 is refused here without asking the HSM.
  if (exponent % 2 == 0) return usage_error(r, "--exponent: an RSA exponent is odd");
  if (!no_positional(r, &st)) return st;
  if ((st = start_library(r)) != 0) return st;
  int pubLen = 0, privLen = 0;
  long e = static_cast<long>(exponent);
  int rc = r.api.generate_rsa_key(bits, tvx::exponent_bits(e), e, &pubLen, g_out, &privLen,
                                  g_keyOut);
  if (rc != 0) return result_failure(r, "tolvex_generate_rsa_key", rc);
  // The public key goes out first. If that fails, the private key is not written, so no private
  // key is left behind without its public half.
  bool ok = emit(r, "out", text(g_out, pubLen), false) &&
            emit(r, "key-out", text(g_keyOut, privLen), false);
  // Cleared whether or not the outputs were written, though it is already under the LMK, so that
  // the key does not stay in this global buffer.
  platform::secure_zero(g_keyOut, sizeof g_keyOut);
  return ok ? 0 : 1;
}

// nLenType of a DEK length name (or its number).
bool dek_length(const std::string &name, int *out) {
  // The position in the table is the number the library takes: single or 0 gives 0, double or 1
  // gives 1, triple or 2 gives 2. On no match *out is left as it was.
  static const char *const kNames[] = {"single", "double", "triple"};
  for (int i = 0; i < 3; ++i) {
    if (name == kNames[i] || name == std::to_string(i)) {
      *out = i;
      return true;
    }
  }
  return false;
}

int cmd_random_key(Run &r) {
  // 2 stands for triple, the default when --length is absent.
  int type = 0, length = 2, st = 0;
  if (!int_option(r, "key-type", 1, 2, 2, &type, &st)) return st;
  if (r.opt.has("length") && !dek_length(r.opt.get("length"), &length))
    return usage_error(r, "--length: '" + r.opt.get("length") +
                              "' is none of single, double, triple");
  if (!no_positional(r, &st)) return st;
  if ((st = start_library(r)) != 0) return st;
  int len = 0;
  // Sixteen characters of check value and one for a terminating NUL. Exactly sixteen are written
  // out below.
  char check[17] = {0};
  int rc = r.api.generate_random_key_3des(type, length, &len, g_out, check);
  if (rc != 0) return result_failure(r, "tolvex_generate_random_key_3des", rc);
  return emit(r, "out", text(g_out, len), false) &&
                 emit(r, "check-out", std::string(check, 16), false)
             ? 0
             : 1;
}

int cmd_encrypt(Run &r) {
  std::string dek, date, data;
  int st = 0;
  if (!code_option(r, "dek", &dek, &st) || !date_option(r, &date, &st) ||
      !read_data(r, &data, &st))
    return st;
  if ((st = start_library(r)) != 0) return st;
  int len = 0, n = static_cast<int>(data.size());
  int rc = date.empty()
               ? r.api.encrypt_message_3des(dek.c_str(), n, data.data(), &len, g_out)
               : r.api.encrypt_message_3des_th(dek.c_str(), n, data.data(), date.c_str(), &len,
                                               g_out);
  cli::wipe(&data);
  if (rc != 0) return result_failure(r, "tolvex_encrypt_message_3des", rc);
  return emit(r, "out", text(g_out, len), false) ? 0 : 1;
}

int cmd_decrypt(Run &r) {
  std::string dek, date, data;
  int st = 0;
  if (!code_option(r, "dek", &dek, &st) || !date_option(r, &date, &st) ||
      !read_data(r, &data, &st))
    return st;
  while (!data.empty() && std::strchr(" \t\r\n", data.back())) data.pop_back();
  if ((st = start_library(r)) != 0) return st;
  // Counted after the trailing line end of the hexadecimal text has been removed above, so n
  // covers the enciphered text alone.
  int len = 0, n = static_cast<int>(data.size());
  int rc = date.empty()
               ? r.api.dencrypt_message_3des(dek.c_str(), n, data.data(), &len, g_out)
               : r.api.dencrypt_message_3des_th(dek.c_str(), n, data.data(), date.c_str(), &len,
                                                g_out);
  if (rc != 0) return result_failure(r, "tolvex_dencrypt_message_3des", rc);
  std::string clear = text(g_out, len);
  // Zeroed before the output is attempted, so a failing write cannot leave the clear text in the
  // buffer.
  platform::secure_zero(g_out, sizeof g_out);
  bool ok = emit(r, "out", clear, true);
  cli::wipe(&clear);
  return ok ? 0 : 1;
}

// A connection of this program to the key database of tolvex.ini; 0, or
// the exit status after printing why.
int open_keydb(Run &r, tvx::KeyDb *db) {
  // On failure read_settings has printed its message already, so its status is only passed on.
  int st = read_settings(r);
  if (st != 0) return st;
  tolvex::db::ConnectSettings s = tvx::settings_from_config();
  // s now has its own copy of the password, so the published one can go. s is cleared in its turn
  // right after the open.
  tolvex::wipe_published_password();
  std::string error;
  // The outcome is kept in a variable so that the password is wiped before either path is taken.
  const bool opened = db->open(s, &error);
  if (!s.password.empty()) platform::secure_zero(&s.password[0], s.password.size());
  if (opened) return 0;
  std::string log;
  // The error of the open call is joined by what was logged during this run and by the note on
  // DBName, as a misspelt or cut name is a common reason for a database that does not open.
  const std::string reasons = logged_reasons(r, &log), note = db_name_note();
  if (!reasons.empty()) error += " (" + reasons + ")";
  if (!note.empty()) error += "; " + note;
  return failure(r, one_line(error));
}

// The keys this database records for institution, and the one of
// keyNumber among them (nullptr when none).
const tvx::SlotHolder *key_of(const std::vector<tvx::SlotHolder> &keys, int keyNumber) {
  // The pointer returned points into the caller's vector, so it holds only as long as that vector
  // exists unchanged.
  for (const tvx::SlotHolder &k : keys)
    if (k.keyNumber == keyNumber) return &k;
  return nullptr;
}

int cmd_load_key(Run &r) {
  std::string inst;
  int key = 0, index = 0, st = 0;
  if (!code_option(r, "institution", &inst, &st) ||
      !int_option(r, "key-number", 0, 99, 2, &key, &st) || !no_positional(r, &st))
    return st;
  // Indexes above 20 cannot be used: the lookups take them for failures.
  if (!r.opt.has("hsm-index") && !r.opt.has("host"))
    return usage_error(r, "--hsm-index is required");
  // Read only when given, as the default of 0 is itself a valid index. With --host the option may
  // be left out, and then the index comes from TP_PKI.
  if (r.opt.has("hsm-index") &&
      !int_option(r, "hsm-index", tvx::kHsmIndexMin, tvx::kHsmIndexMax, 0, &index, &st))
    return st;
  const bool force = r.opt.has("force");
  tvx::KeyDb db;
  if ((st = open_keydb(r, &db)) != 0) return st;
  std::string error;
  std::vector<tvx::SlotHolder> own;
  // The keys recorded for this institution. The probes below compare what an HSM holds with them,
  // to tell a key this database knows from a foreign one.
  if (!tvx::institution_keys(db, inst, &own, &error)) return failure(r, error);
  tolvex::ConfigPtr cfg = tolvex::published_config();

  // This branch talks to the HSM directly and does not start the library, whose export loads the
  // whole set. It returns on every path, so nothing below it runs for --host.
  if (r.opt.has("host")) {
    // One HSM of the set, at the index TP_PKI records: the rest of the set
    // holds the key there, and TP_PKI is not touched.
    const int host = tvx::find_set_member(r.opt.get("host"), &error);
    if (host < 0) return failure(r, error);
    const tvx::SlotHolder *k = key_of(own, key);
    if (!k)
      return failure(r, "no active row in TP_PKI for key " + std::to_string(key) + " of " + inst);
    // An active row may hold an index outside the usable range, as when the key has not been
    // loaded yet. Without a valid index there is no place on the other HSMs to match.
    if (k->index < tvx::kHsmIndexMin || k->index > tvx::kHsmIndexMax)
      return failure(r, "no HSM index is recorded in TP_PKI for key " + std::to_string(key) +
                            " of " + inst + " (load it on every HSM first, without --host)");
    // An --hsm-index beside --host is accepted only as a confirmation. If TP_PKI records 5, then 5
    // goes on and 7 is refused, as loading at 7 would leave this HSM unlike the rest of the set.
    if (r.opt.has("hsm-index") && index != k->index)
      return failure(r, "the set holds key " + std::to_string(key) + " of " + inst +
                            " at HSM index " + std::to_string(k->index) +
                            " (TP_PKI); --host reloads it there");
    index = k->index;
    // Asked before the load, since a load overwrites what is there. A probe that fails stops the
    // command even with --force, for then it is not known what would be lost; --force covers only
    // a key the probe did see and could not match.
    const tvx::IndexState s = tvx::probe_index(*cfg, host, index, own);
    const std::string where =
        "HSM index " + std::to_string(index) + " on " + tvx::host_text(*cfg, host);
    if (s.kind == tvx::IndexState::kFailed)
      return failure(r, "cannot tell what " + where + " holds: " + s.detail);
    if (s.kind == tvx::IndexState::kOther) {
      if (!force)
        return failure(r, where + " holds a key that this key database does not record for " +
                              inst + ": give --force to overwrite it");
      cli::warning(r, where + "; overwritten (--force)");
    }
    std::string code;
    error = tvx::load_on_host(*cfg, host, index, k->keyHex, &code);
    // The audit row of a load, as the library writes it, with the HSM.
    if (!code.empty()) {
      // %2.2s prints exactly two characters of the code, and snprintf cuts the row to 255
      // characters should the names be long.
      char text[256];
      std::snprintf(text, sizeof text,
                    "LOAKEY - Cargar Cave Privada: InstitutionCode[%s] KeyNumber[%d] "
                    "KeyIndexHSM[%d] RC[%2.2s] HSM[%s]",
                    inst.c_str(), key, index, code.c_str(),
                    tvx::host_text(*cfg, host).c_str());
      // A missing audit row gives only a warning, because the exchange with the HSM has already
      // taken place and cannot be undone by failing here.
      std::string why;
      if (!db.audit('I', text, cfg->dbUser, "TP_LOG", &why))
        cli::warning(r, "no audit row written: " + why);
    }
    // Looked at only after the audit row is written, so a load the HSM refused is recorded too,
    // with its code.
    if (!error.empty())
      return failure(r, "the key was not loaded at " + where + ": " + error);
    std::printf("private key %d of %s loaded at HSM index %d of %s (TP_PKI unchanged)\n", key,
                inst.c_str(), index, tvx::host_text(*cfg, host).c_str());
    return 0;
  }

  // An index recorded for another key is refused: that key would sign with
  // this one. Reloading the same key is allowed. Then each HSM is asked what
  // it holds there.
  std::vector<tvx::SlotHolder> holders;
  if (!tvx::read_slots(db, &holders, &error)) return failure(r, error);
  // The key being loaded is passed as the one allowed at this index, which is what lets a reload
  // of the same key through. This check uses the database alone; the HSMs are asked in the next
  // step.
  const auto conflicts = tvx::slot_conflicts(holders, index, inst, {key});
  if (!conflicts.empty())
    return failure(r, tvx::describe_conflicts(conflicts) +
                          "; choose a free index (tolvexctl slots)");
  std::vector<std::string> warnings;
  // The warnings are printed before the refusal is looked at, so the operator sees what was found
  // on the HSMs in either case.
  error = tvx::check_index_on_set(*cfg, index, inst, own, force, &warnings);
  for (const std::string &w : warnings) cli::warning(r, w);
  if (!error.empty()) return failure(r, error);
  if ((st = start_library(r)) != 0) return st;
  // The library loads the key on the HSMs of the set and records the index. It is called only
  // after both checks, because it is the step that overwrites.
  int rc = r.api.load_rsa_priv_key(inst.c_str(), key, index);
  if (rc != 0) return result_failure(r, "tolvex_load_rsa_priv_key", rc);
  std::printf("private key %d of %s loaded at HSM index %d\n", key, inst.c_str(), index);
  return 0;
}

int cmd_hsm_status(Run &r) {
  int st = 0;
  if (!no_positional(r, &st)) return st;
  // The indexes this database records; without them only the HSMs are
  // shown.
  tvx::KeyDb db;
  // open_keydb is not used here, because it ends the command when the database cannot be opened.
  // The HSMs can be shown without it, so the error goes into the report and holders stays empty.
  if ((st = read_settings(r)) != 0) return st;
  tolvex::db::ConnectSettings s = tvx::settings_from_config();
  tolvex::wipe_published_password();
  std::string dbError;
  std::vector<tvx::SlotHolder> holders;
  const bool opened = db.open(s, &dbError);
  if (!s.password.empty()) platform::secure_zero(&s.password[0], s.password.size());
  // A failure to read the slots also lands in dbError, so the report can tell it from a database
  // that records no keys.
  if (opened) tvx::read_slots(db, &holders, &dbError);
  return tvx::hsm_status(holders, dbError, stdout);
}

int cmd_slots(Run &r) {
  int st = 0;
  if (!no_positional(r, &st)) return st;
  tvx::KeyDb db;
  if ((st = open_keydb(r, &db)) != 0) return st;
  std::vector<tvx::SlotHolder> holders;
  std::string error;
  if (!tvx::read_slots(db, &holders, &error)) return failure(r, error);
  const std::string report = tvx::slots_report(holders);
  std::fputs(report.c_str(), stdout);
  // printf and fputs only fill a buffer; the flush shows whether the report got out, so a full
  // disk gives exit status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int cmd_error_message(Run &r) {
  if (r.opt.positional.size() != 1) return usage_error(r, "give one CODE");
  long long code = 0;
  // The bounds are those of int, so the cast in the call below keeps the value: 2147483647 is
  // accepted and 2147483648 is a usage error.
  if (!cli::parse_int(r.opt.positional[0], INT_MIN, INT_MAX, &code))
    return usage_error(r, "CODE '" + r.opt.positional[0] + "' is not a number");
  int st = start_library(r);
  if (st != 0) return st;
  int origin = 0, level = 0;
  static char msg[1024];
  msg[0] = '\0';
  int rc = r.api.get_error_message(static_cast<int>(code), &origin, &level, msg);
  if (rc != 0) return result_failure(r, "tolvex_get_error_message", rc);
  // printf reads up to a NUL, so one is placed in the last byte whatever the library wrote.
  msg[sizeof msg - 1] = '\0';
  std::printf("%s\norigin %d, level %d\n", msg, origin, level);
  return 0;
}

// ---- operator commands -----------------------------------------------------

// The TOLVEX password key file named by --key-file, or the one tolvex.ini
// names (DBPasswordKeyFile, or tolvex.key beside the ini).
int cmd_encipher_password(Run &r) {
  int st = 0;
  if (!no_positional(r, &st)) return st;
  std::string keyFile = r.opt.get("key-file");
  // tolvex.ini is read only when no --key-file is given, so with the option the command also works
  // before any tolvex.ini exists.
  if (keyFile.empty()) {
    if ((st = read_settings(r)) != 0) return st;
    // The path is copied out of the settings first; the wipe that follows clears the password that
    // was read along with it.
    keyFile = tolvex::published_config()->dbPasswordKeyFile;
    tolvex::wipe_published_password();
  }
  std::string problem;
  if (!cli::regular_file(keyFile, &problem)) return failure(r, problem);
  unsigned char key[16];
  if (!load_password_key(keyFile.c_str(), key))
    return failure(r, keyFile + " is not a password key file (16 bytes or 32 hex digits)");
  std::string password, error;
  if (!cli::read_secret("Database password: ", true, kMaxPassword, &password, &error)) {
    // From the moment the key is loaded, every way out of this function has to zero it. This is
    // the one early return in between.
    platform::secure_zero(key, sizeof key);
    return failure(r, "no password read: " + error);
  }
  char hex[1024];
  // Key and password are both cleared straight after this call and before rc is tested, so success
  // and failure leave the same state behind. Only the enciphered text in hex is still needed.
  int rc = encipher_db_password(password.c_str(), key, hex, sizeof hex);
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

bool dialect_option(Run &r, tolvex::db::Dialect *out, int *status) {
  // Without the option *out keeps the default the caller put there.
  if (!r.opt.has("dialect")) return true;
  if (!tolvex::db::parse_dialect(r.opt.get("dialect").c_str(), out)) {
    *status = usage_error(r, "--dialect: '" + r.opt.get("dialect") +
                                 "' is none of sqlite, postgresql, sqlserver");
    return false;
  }
  return true;
}

int print_schema(tolvex::db::Dialect d) {
  std::string s = tvx::schema_script(d);
  std::fwrite(s.data(), 1, s.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Creates (or completes) the SQLite key database: the schema, the WAL
// journal and the TP_ERROR texts, through the ODBC driver. Other rows stay.
int create_sqlite(Run &r, const tolvex::db::ConnectSettings &settings) {
  const std::string &file = settings.database;
  struct stat st {};
  // Only a missing file is created, with O_EXCL so that one appearing after this test is not
  // opened by mistake. The descriptor is closed at once: the aim is an empty file for the driver
  // to open. An existing regular file goes straight on to the schema.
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
  tvx::KeyDb db;
  std::string error;
  if (!db.open(settings, &error)) return failure(r, error);
  // The script is split and run one statement at a time, so the error reported belongs to the
  // statement that failed.
  for (const std::string &s : cli::split_sql(tvx::schema_text(tolvex::db::Dialect::kSqlite))) {
    if (!db.run_text(s, &error)) return failure(r, "schema: " + error);
  }
  std::string mode;
  // Run before the transaction begins, because SQLite cannot change to WAL inside one.
  if (!db.run_text(tvx::write_statement(tolvex::db::Dialect::kSqlite, tvx::Write::kJournalMode),
                   &error, &mode))
    return failure(r, error);
  // When SQLite cannot switch, it need not report an error; it answers with the mode that is in
  // force. So the answer is compared, and anything but wal is a failure.
  if (mode != "wal") return failure(r, file + " is not in WAL mode (" + mode + ")");
  // The texts are written in one transaction, so a failure half way leaves TP_ERROR as it was
  // before.
  if (!db.begin(&error)) return failure(r, error);
  for (const std::string &s : cli::split_sql(tvx::error_texts())) {
    if (!db.run_text(s, &error)) {
      db.rollback();
      return failure(r, "TP_ERROR texts: " + error);
    }
  }
  if (!db.commit(&error)) return failure(r, error);
  std::printf("%s\n", file.c_str());
  return 0;
}

int cmd_init_db(Run &r) {
  int st = 0;
  tolvex::db::Dialect d = tolvex::db::Dialect::kSqlite;
  if (!dialect_option(r, &d, &st) || !no_positional(r, &st)) return st;
  const bool sqlite = d == tolvex::db::Dialect::kSqlite;
  // --dialect postgresql prints even without --print, since this program creates only SQLite
  // files. --dialect sqlite alone goes on to create one, and with --print it prints.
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
    // The name is measured as the operator wrote it, because that is what would stand in DBName.
    // keys.db counts as 7 characters however long its absolute path in opt is.
    if (r.dbAsGiven.size() > nameMax)
      return usage_error(r, "--db: '" + r.dbAsGiven + "' has " +
                                std::to_string(r.dbAsGiven.size()) +
                                " characters; DBName of tolvex.ini holds at most " +
                                std::to_string(nameMax) +
                                " (give a shorter path, such as one relative to the directory "
                                "of tolvex.ini)");
    s.database = r.opt.get("db");
    s.driver = r.opt.get("driver");
  } else {
    if ((st = read_settings(r)) != 0) return st;
    char raw[512] = {0};
    if (read_ini_entry("Database", "DBName", raw) == 0 && std::strlen(raw) > nameMax)
      return failure(r, "DBName of tolvex.ini has " + std::to_string(std::strlen(raw)) +
                            " characters; the library reads at most " + std::to_string(nameMax));
    s = tvx::settings_from_config();
    tolvex::wipe_published_password();
    // The remark goes to standard error and the script to standard output, so redirecting the
    // output to a file gives a script a client can run.
    if (s.dialect != tolvex::db::Dialect::kSqlite) {
      std::fprintf(stderr,
                   "tolvexctl init-db: the key database of tolvex.ini is on a %s server; load "
                   "this script with its own client\n",
                   tolvex::db::dialect_name(s.dialect));
      return print_schema(s.dialect);
    }
    // --driver overrides the driver of tolvex.ini for this run only.
    if (r.opt.has("driver")) s.driver = r.opt.get("driver");
  }
  return create_sqlite(r, s);
}

int cmd_provision(Run &r) {
  tvx::ProvisionRequest q;
  int st = 0;
  long long exponent = 0;
  std::string error;
  if (!code_option(r, "institution", &q.institution, &st) ||
      !code_option(r, "dek", &q.dek, &st) || !no_positional(r, &st))
    return st;
  if (!r.opt.has("hsm-index")) return usage_error(r, "--hsm-index is required");
  if (!int_option(r, "hsm-index", 0, 20, 0, &q.hsmIndex, &st) ||
      !int_option(r, "bits", 512, 4096, 2048, &q.bits, &st) ||
      !int_option(r, "public-number", 0, 99, 1, &q.publicNumber, &st) ||
      !int_option(r, "private-number", 0, 99, 2, &q.privateNumber, &st))
    return st;
  // Both keys go into TP_PKI under the same institution, where the number is what tells them
  // apart.
  if (q.publicNumber == q.privateNumber)
    return usage_error(r, "--public-number and --private-number must differ");
  if (!cli::int_option(r.opt, "exponent", 3, 0x7FFFFFFFLL, 65537, &exponent, &error))
    return usage_error(r, error);
  if (exponent % 2 == 0) return usage_error(r, "--exponent: an RSA exponent is odd");
  q.exponent = static_cast<long>(exponent);
  if (r.opt.has("dek-length") && !dek_length(r.opt.get("dek-length"), &q.dekLength))
    return usage_error(r, "--dek-length: '" + r.opt.get("dek-length") +
                              "' is none of single, double, triple");
  // True when one of the two is given without the other. With neither, no dates are set and the
  // date checks are skipped.
  if (r.opt.has("valid-from") != r.opt.has("valid-to"))
    return usage_error(r, "--valid-from and --valid-to go together");
  if (r.opt.has("valid-from")) {
    if (!cli::normalize_date(r.opt.get("valid-from"), false, &q.validFrom, &error) ||
        !cli::normalize_date(r.opt.get("valid-to"), true, &q.validTo, &error))
      return usage_error(r, error);
    // Only an end before the start is refused; equal ends are accepted, as both are included.
    if (q.validTo < q.validFrom) return usage_error(r, "--valid-to is before --valid-from");
  }
  q.replace = r.opt.has("replace");
  const bool force = r.opt.has("force");

  // The authentication text is a secret: from a file or standard input,
  // never from an argument.
  if (r.opt.has("auth-file")) {
    // Two bytes more than the limit, for a line end. A text of 128 characters with CR LF makes 130
    // bytes, all read, and is back to 128 after the two steps below. With 129 characters and LF,
    // 129 are left and the size check refuses them.
    if (!cli::read_input(r.opt.get("auth-file"), kMaxAuthText + 2, &q.authText, &error))
      return failure(r, error);
    // At most one LF and then one CR are removed. Blanks at the end stay, because in this text
    // they may be meant.
    if (!q.authText.empty() && q.authText.back() == '\n') q.authText.pop_back();
    if (!q.authText.empty() && q.authText.back() == '\r') q.authText.pop_back();
  } else if (!cli::read_secret("Authentication text: ", true, kMaxAuthText, &q.authText,
                               &error)) {
    return failure(r, "no authentication text read: " + error);
  }
  if (q.authText.empty() || q.authText.size() > kMaxAuthText) {
    cli::wipe(&q.authText);
    return failure(r, "the authentication text must have 1 to " + std::to_string(kMaxAuthText) +
                          " characters");
  }

  // The rows go through a connection of this program to the database the
  // library uses.
  tvx::KeyDb db;
  // Opened before the library is started, so a database problem is reported by this program's own
  // connection. From here on, each early return has to wipe the authentication text first.
  if ((st = open_keydb(r, &db)) != 0) {
    cli::wipe(&q.authText);
    return st;
  }
  if ((st = start_library(r)) != 0) {
    cli::wipe(&q.authText);
    return st;
  }
  tolvex::ConfigPtr cfg = tolvex::published_config();
  // This function and the next capture local variables by reference. That holds because
  // tvx::provision calls them while cmd_provision is still running; q must not be kept beyond it.
  q.checkIndex = [&](const std::vector<tvx::SlotHolder> &own) {
    std::vector<std::string> warnings;
    std::string refusal =
        tvx::check_index_on_set(*cfg, q.hsmIndex, q.institution, own, force, &warnings);
    for (const std::string &w : warnings) cli::warning(r, w);
    // An empty text lets the load go on, and anything else is the reason to refuse it. The
    // warnings have been printed either way.
    return refusal;
  };
  // A load that failed on some HSM of the set may have reached others: the
  // key this database records at the index again (the --replace of a key
  // on its own index) goes back there, else the operator is told.
  std::string stranded;
  // Works in three steps: find what the database records at this index, find which HSMs now hold
  // the new key, and on each of those try to put the recorded key back.
  q.afterFailedLoad = [&](const std::string &keyHex) {
    // A list with the new key alone, so that a match in the probe below can only mean that this
    // HSM took it.
    const std::vector<tvx::SlotHolder> fresh = {
        {q.hsmIndex, q.institution, q.privateNumber, keyHex}};
    std::vector<tvx::SlotHolder> holders, recorded;
    std::string why;
    // If the slots cannot be read, recorded stays empty. Nothing can be put back then, and each
    // HSM that took the new key is reported as still holding it.
    if (tvx::read_slots(db, &holders, &why)) {
      for (const tvx::SlotHolder &h : holders)
        if (h.index == q.hsmIndex) recorded.push_back(h);
    }
    // host_text answers ? for a position with no HSM, so the loop ends at the first such place or
    // at the size of the table.
    for (int i = 0; i < TolvexConfig::kMaxHsmHosts && tvx::host_text(*cfg, i) != "?"; ++i) {
      // An HSM that did not take the new key, or could not be asked, is left alone and not
      // mentioned.
      if (tvx::probe_index(*cfg, i, q.hsmIndex, fresh).kind != tvx::IndexState::kMatches)
        continue;
      const std::string where =
          "HSM index " + std::to_string(q.hsmIndex) + " of " + tvx::host_text(*cfg, i);
      std::string note;
      // Exactly one recorded key is required. With none there is nothing to put back, and with
      // several it is not clear which one belongs there. load_on_host returns an empty text when
      // it succeeded.
      if (recorded.size() == 1 &&
          tvx::load_on_host(*cfg, i, q.hsmIndex, recorded[0].keyHex).empty()) {
        note = where + " took the new key; private key " + std::to_string(recorded[0].keyNumber) +
               " of " + recorded[0].institution + ", which the database records there, is back";
      } else {
        note = where + " holds the new key, which the database does not record (the rerun "
                       "needs --force there)";
      }
      stranded += (stranded.empty() ? "" : "; ") + note;
    }
    return stranded;
  };
  // rc 0 means that no step has failed yet. The callback uses this to keep the first failure.
  tvx::Step failed{"", 0, ""};
  std::string notRemoved, reasonsThen;
  bool ok = tvx::provision(r.api, db, q, [&](const tvx::Step &step) {
    std::printf("  %-40s %s%s%s\n", step.name.c_str(), step.rc == 0 ? "ok" : "FAILED",
                step.note.empty() ? "" : "  ", step.note.c_str());
    // Steps reported after the first failure belong to the clean-up. They are printed, but must
    // not replace the step the operator needs to know about.
    if (step.rc != 0 && failed.rc == 0) {
      failed = step;
      // What the library logged for this step, before later steps log more.
      std::string log;
      reasonsThen = logged_reasons(r, &log);
    }
    // The name, with its two leading blanks, must match the one tvx::provision gives this step
    // exactly. Otherwise the closing message would claim that nothing of the run is left in the
    // database.
    if (step.rc != 0 && step.name == "  remove the rows of this run") notRemoved = step.note;
  });
  // Brings the list of steps out before the error line, which goes to standard error and could
  // otherwise appear first.
  std::fflush(stdout);
  cli::wipe(&q.authText);
  if (ok) return 0;
  std::string name = failed.name;
  while (!name.empty() && name[0] == ' ') name.erase(0, 1);
  // What to do next: the database is as it was, so the whole command runs
  // again once the cause is mended.
  std::string next = "; nothing of this run stays in the key database: rerun tolvexctl "
                     "provision once that is mended";
  // Replaces the sentence above and is not added to it, as rows that could not be removed make
  // that sentence untrue.
  if (!notRemoved.empty()) next = "; " + notRemoved;
  if (!stranded.empty()) next += "; " + stranded;
  // A step named after an export carries a result code of the library, so result_failure can
  // explain it. For the other steps rc only says that they failed, and their note holds the
  // reason.
  if (name.compare(0, 7, "tolvex_") == 0)
    return result_failure(r, name.c_str(), failed.rc, next, &reasonsThen);
  return failure(r, name + " failed: " + failed.note);
}

// ---- the command table -------------------------------------------------------

const Option kInst = {"institution", 0, "CODE", "institution code (1-11 characters)"};
// The help names no default because it differs by command: 2 where a private key is used and 1
// where a public key is.
const Option kKeyNum = {"key-number", 0, "N", "key number in TP_PKI, 0-99"};
const Option kDate = {"date", 0, "YYYYMMDDHHMMSS", "use the keys valid at this date (TH_ tables)"};
const Option kIn = {"in", 0, "FILE", "read the data from FILE ('-': standard input)"};
const Option kOut = {"out", 0, "FILE", "write the result to FILE ('-': raw to standard output)"};
const Option kHash = {"hash", 0, "N", "hash identifier of the HSM (1 SHA-1, 6 SHA-256), default 1"};
const Option kDek = {"dek", 0, "CODE", "DEK code (DEK_BIN of TP_DEK)"};
const Option kDesKey = {"des-key", 0, "HEX", "the protected DES key"};
// read_text_option builds this name from des-key, so the two options have to be renamed together.
const Option kDesKeyFile = {"des-key-file", 0, "FILE", "read the protected DES key from FILE"};
const Option kKeyOut = {"key-out", 0, "FILE", "write the protected DES key to FILE"};

// Each entry gives the name, the arguments for the usage line, a summary, the options and the
// function to run. The functions ask for options by name, so a name has to be the same here and
// there. --ini and --library are not repeated here, as main gives them for all commands.
const std::vector<Command> kCommands = {
    {"sign", "--institution CODE [--key-number N] [--hash N] [--date D] [DATA | --in FILE]",
     "sign DATA with the institution's private key in the HSM; prints the signature",
     {kInst, kKeyNum, kHash, kDate, kIn, kOut},
     cmd_sign},
    {"verify",
     "--institution CODE (--signature HEX | --signature-file FILE) [--key-number N] [--hash N] "
     "[--date D] [DATA | --in FILE]",
     "check a signature of DATA with the institution's public key",
     {kInst, kKeyNum, kHash, kDate, {"signature", 0, "HEX", "the signature"},
      {"signature-file", 0, "FILE", "read the signature from FILE"}, kIn},
     cmd_verify},
    {"auth-generate",
     "--source CODE --dek CODE --institution CODE [--key-number N] [--date D]",
     "make an authentication message of the source for the institution; prints the "
     "protected message and the protected DES key",
     {{"source", 0, "CODE", "source institution"}, kDek, kInst, kKeyNum, kDate,
      {"out", 0, "FILE", "write the protected message to FILE"}, kKeyOut},
     cmd_auth_generate},
    {"auth-validate",
     "--source CODE --dek CODE --institution CODE (--des-key HEX | --des-key-file FILE) "
     "[--key-number N] [--date D] [MESSAGE | --in FILE]",
     "check an authentication message with the institution's private key",
     {{"source", 0, "CODE", "source institution"}, kDek, kInst, kKeyNum, kDate, kDesKey,
      kDesKeyFile, kIn},
     cmd_auth_validate},
    {"encrypt-rsa", "--institution CODE [--key-number N] [--date D] [DATA | --in FILE]",
     "encipher DATA under a fresh DES key sent under the institution's public key",
     {kInst, kKeyNum, kDate, kIn, {"out", 0, "FILE", "write the protected message to FILE"},
      kKeyOut},
     cmd_encrypt_rsa},
    {"decrypt-rsa",
     "--institution CODE (--des-key HEX | --des-key-file FILE) [--key-number N] [--date D] "
     "[MESSAGE | --in FILE]",
     "decipher a message of encrypt-rsa with the institution's private key",
     {kInst, kKeyNum, kDate, kDesKey, kDesKeyFile, kIn, kOut},
     cmd_decrypt_rsa},
    {"genkey", "[--bits N] [--exponent E]",
     "generate an RSA pair in the HSM; prints the public key and the private key under the LMK",
     {{"bits", 0, "N", "modulus length, 512-4096 (default 2048)"},
      {"exponent", 0, "E", "public exponent, odd, 3-2147483647 (default 65537)"},
      {"out", 0, "FILE", "write the public key to FILE"},
      {"key-out", 0, "FILE", "write the private key to FILE"}},
     cmd_genkey},
    {"random-key", "[--key-type 1|2] [--length single|double|triple]",
     "generate a random DES key under the LMK; prints the key and its check value",
     {{"key-type", 0, "N", "1 or 2 (default 2)"},
      {"length", 0, "LEN", "single, double or triple (default triple)"},
      {"out", 0, "FILE", "write the key to FILE"},
      {"check-out", 0, "FILE", "write the check value to FILE"}},
     cmd_random_key},
    {"encrypt", "--dek CODE [--date D] [DATA | --in FILE]",
     "encipher DATA under a stored DEK; prints hexadecimal text",
     {kDek, kDate, kIn, kOut},
     cmd_encrypt},
    {"decrypt", "--dek CODE [--date D] [HEX | --in FILE]",
     "decipher text of encrypt; prints the data (blank-padded) as hexadecimal",
     {kDek, kDate, kIn, kOut},
     cmd_decrypt},
    {"load-key", "--institution CODE (--hsm-index N | --host HOST:PORT) [--key-number N]",
     "load the institution's private key from TP_PKI into an HSM index of every HSM of the set "
     "and record it (an index recorded for another key is refused)",
     {kInst, kKeyNum, {"hsm-index", 0, "N", "HSM key index, 0-20"},
      {"host", 0, "HOST:PORT", "reload one HSM of the set at the index TP_PKI records"},
      {"force", 0, nullptr, "overwrite an index that holds a key this database does not record"}},
     cmd_load_key},
    {"hsm-status", "",
     "show each HSM of the set (up or down, its last error, one exchange's time) and whether "
     "each key index TP_PKI records holds its key there",
     {}, cmd_hsm_status},
    {"db-status", "",
     "show each database server of the settings: up or down, primary or standby, and the "
     "replication the primary reports",
     {}, [](Run &r) { return r.opt.positional.empty() ? (read_settings(r) ? 1 : tvx::db_status(stdout))
                                                    : usage_error(r, "no arguments"); }},
    {"slots", "",
     "list the HSM indexes 0-20 recorded in TP_PKI: which key of which institution holds "
     "each, and which are free",
     {},
     cmd_slots},
    {"error-message", "CODE", "show the text, origin and level of a result code (TP_ERROR)", {},
     cmd_error_message},
    {"init-db", "[--db FILE] [--driver NAME] | --print [--dialect D] | --dialect D",
     "create the SQLite key database (schema, WAL, TP_ERROR texts), or print the schema of a "
     "dialect",
     {{"db", 0, "FILE", "the SQLite file (default: DBName of tolvex.ini)"},
      {"driver", 0, "NAME", "ODBC driver name or library (default: SQLite3 or DBDriver)"},
      {"dialect", 0, "D", "sqlite, postgresql or sqlserver"},
      {"print", 0, nullptr, "print the schema script instead of creating a file"}},
     cmd_init_db},
    {"encipher-password", "[--key-file FILE]",
     "encipher a database password (from standard input, or asked without echo) into the "
     "DBPassword text",
     {{"key-file", 0, "FILE", "password key file (default: the one tolvex.ini names)"}},
     cmd_encipher_password},
    {"new-password-key", "FILE", "create a random password key file (mode 0600, never overwritten)",
     {}, cmd_new_password_key},
    {"provision",
     "--institution CODE --dek CODE --hsm-index N [--auth-file FILE] [--valid-from D "
     "--valid-to D] [--replace] [...]",
     "provision one institution: RSA pair, DEK, authentication text and HSM index (rows "
     "removed again when a step fails)",
     {kInst, kDek, {"hsm-index", 0, "N", "HSM index of the private key, 0-20"},
      {"bits", 0, "N", "RSA modulus length, 512-4096 (default 2048)"},
      {"exponent", 0, "E", "public exponent (default 65537)"},
      {"public-number", 0, "N", "key number of the public key (default 1)"},
      {"private-number", 0, "N", "key number of the private key (default 2)"},
      {"dek-length", 0, "LEN", "single, double or triple (default triple)"},
      {"auth-file", 0, "FILE", "the authentication text (default: standard input)"},
      {"valid-from", 0, "D", "also write TH_ rows valid from D (yyyymmddhhmmss or yyyy-mm-dd)"},
      {"valid-to", 0, "D", "... to D, both ends included"},
      {"replace", 0, nullptr, "retire the active rows of these codes instead of refusing"},
      {"force", 0, nullptr, "overwrite an index that holds a key this database does not record"}},
     cmd_provision},
    // The PKCS #11 module's tokens (pkcs11_cmds.cpp).
    {"pkcs11-set-pin", "--institution CODE [--iterations N] [--pin-file FILE]",
     "set the user PIN of an institution's token (stored as a salted PBKDF2 hash; the "
     "wrong-PIN count starts again)",
     tvx::pkcs11_set_pin_options(), [](Run &r) { return tvx::cmd_pkcs11_set_pin(r); }},
    {"pkcs11-cert", "--institution CODE [--key-number N] [--days N] [--subject CN]",
     "make the self-signed certificate of a key pair, signed by its HSM key, for the token",
     tvx::pkcs11_cert_options(),
     [](Run &r) {
       // The library is started here and its signing function handed over, so the certificate code
       // signs through the HSM without loading anything itself.
       int st = start_library(r);
       return st != 0 ? st : tvx::cmd_pkcs11_cert(r, r.api.generate_rsa_signature);
     }},
};

// Before each command: a library path and --db made absolute (--db kept as
// given for its length check), the start noted, and --ini applied.
int prepare(Run &r) {
  // Only a path with a slash is changed. A bare name such as libtolvex.so has to stay bare, or the
  // loader would not search its directories for it.
  if (r.opt.has("library") && r.opt.get("library").find('/') != std::string::npos)
    r.opt.values["library"] = cli::absolute(r.opt.get("library"));
  if (r.opt.has("db")) {
    // Saved before the value is replaced on the next line: cmd_init_db measures this text, while
    // the file is created at the absolute path.
    r.dbAsGiven = r.opt.get("db");
    r.opt.values["db"] = cli::absolute(r.dbAsGiven);
  }
  const platform::LocalTime t = platform::local_now();
  // The same sum log_reasons makes from an entry's time, so the two can be compared: 15:16:48 is
  // 54000 + 960 + 48 = 55008, and an entry of that second is still included.
  r.startSecond = t.hour * 3600 + t.minute * 60 + t.second;
  // Last, because it may change the working directory, and the paths above have to be resolved
  // against the one the operator is in.
  return choose_ini(r);
}

}  // namespace

int main(int argc, char **argv) {
  // A new option that takes a file name also has to be added to the list at the end of this
  // structure. Left out, its relative path would be looked up in the directory of tolvex.ini
  // whenever --ini is given.
  const cli::ToolInfo info = {
      "tolvexctl",
      "[--ini PATH] [--library PATH]",
      "Runs the operations of libtolvex from the shell. The library is loaded as an\n"
      "application loads it and reads tolvex.ini the same way (current directory,\n"
      "TOLVEX_DIR, /etc, /), or the file --ini names. Exit status: 0 success, 1 the\n"
      "operation failed (one line on standard error with the result code and its\n"
      "meaning), 2 a usage error.",
      {kIni, kLibrary},
      std::string("tolvexctl (tolvex) ") + TOLVEX_VERSION,
      // File names, made absolute before --ini changes the working directory.
      {"in", "out", "key-out", "check-out", "signature-file", "des-key-file", "auth-file",
       "key-file", "pin-file"}};
  return cli::run_tool(info, kCommands, prepare, argc, argv);
}
