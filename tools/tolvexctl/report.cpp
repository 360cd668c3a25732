// report.cpp - the failure lines of tolvexctl: a result code with its
// meaning, and what the library logged about it during this run.
#include <sys/stat.h>

#include <cstring>

#include "TolvexWin32/config_file.h"
#include "TolvexWin32/ini_entry.h"
#include "settings/Settings.h"
#include "cli.h"
#include "keydb.h"
#include "logscan.h"
#include "platform.h"
#include "run.h"
#include "values.h"

namespace tvx {
namespace {

// The directory of the library's log: Directorio of tolvex.ini as this
// program reads it, else where the library logs before it has read one.
std::string library_log_dir() {
  if (getConfigFilePath() == 0) initialization();
  tolvex::ConfigPtr c = tolvex::published_config();
  tolvex::wipe_published_password();
  return c->workDir[0] ? std::string(c->workDir) : std::string(platform::initial_log_dir());
}

// Today's log of the library.
std::string today_log() {
  const platform::LocalTime t = platform::local_now();
  return log_path(library_log_dir(), t.year, t.month, t.day);
}

}  // namespace

std::string logged_reasons(const Run &r, std::string *logPath) {
  *logPath = today_log();
  // The entries of this run are at the end of the day's file.
  const std::vector<std::string> reasons =
      log_reasons(read_tail(*logPath, 1u << 20), platform::process_id(), r.startSecond);
  // The last six of all and the last four that name an HSM (which one
  // failed, and how), in their order.
  std::vector<bool> keep(reasons.size(), false);
  int named = 0;
  for (std::size_t i = reasons.size(); i-- > 0;) {
    if (reasons[i].find("HSM [") != std::string::npos && named < 4) {
      keep[i] = true;
      ++named;
    }
    if (i + 6 >= reasons.size()) keep[i] = true;
  }
  std::string out;
  for (std::size_t i = 0; i < reasons.size(); ++i)
    if (keep[i]) out += (out.empty() ? "" : "; ") + reasons[i];
  return out;
}

std::vector<std::string> logged_warnings(const Run &r) {
  return log_reasons(read_tail(today_log(), 1u << 20), platform::process_id(), r.startSecond,
                     "Config.cpp");
}

std::string db_name_note() {
  if (getConfigFilePath() != 0 || initialization() != 0) return "";
  tolvex::db::ConnectSettings s = settings_from_config();
  if (!s.password.empty()) platform::secure_zero(&s.password[0], s.password.size());
  tolvex::wipe_published_password();
  std::string note;
  char raw[512] = {0};
  const std::size_t nameMax = sizeof(TolvexConfig{}.dbName) - 1;
  if (read_ini_entry("Database", "DBName", raw) == 0 && std::strlen(raw) > nameMax)
    note = "DBName of tolvex.ini has " + std::to_string(std::strlen(raw)) +
           " characters and is read as '" + s.database + "' (at most " + std::to_string(nameMax) +
           ")";
  if (s.dialect == tolvex::db::Dialect::kSqlite && !s.database.empty()) {
    const std::string path = cli::absolute(s.database);
    struct stat st {};
    const std::string state = stat(path.c_str(), &st) != 0 ? "does not exist"
                              : S_ISREG(st.st_mode)        ? "exists"
                                                           : "is not a file";
    note += (note.empty() ? "" : "; ") + std::string("the SQLite file of DBName, ") + path + ", " +
            state;
  }
  return note;
}

std::string one_line(std::string s) {
  for (char &c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

int result_failure(Run &r, const char *call, int rc, const std::string &more,
                   const std::string *reasonsThen) {
  std::string meaning = cli::result_meaning(rc);
  if (rc >= 1 && rc <= 95 && r.started) {
    int origin = 0, level = 0;
    char text[1024] = "";
    if (r.api.get_error_message(rc, &origin, &level, text) == 0 && text[0]) {
      meaning += ": ";
      meaning += text;
    }
  }
  std::string log;
  std::string reasons = logged_reasons(r, &log);
  if (reasonsThen) reasons = *reasonsThen;
  if (rc == 121) {
    const std::string note = db_name_note();
    if (!note.empty()) reasons += (reasons.empty() ? "" : "; ") + note;
  }
  if (!reasons.empty()) meaning += " (" + reasons + ")";
  // A key under another LMK: a DES key that comes out of the HSM with bad
  // parity did not open under its LMK; a stored RSA key that does not is
  // invalid input data to it.
  if (reasons.find("key parity error") != std::string::npos)
    meaning +=
        "; a stored key does not open under the LMK of this HSM: the keys of this "
        "database were made under another LMK (tolvexctl hsm-status shows each HSM's "
        "LMK check)";
  else if (reasons.find("Invalid input data") != std::string::npos)
    meaning +=
        "; a stored key made under another LMK gives this answer too (tolvexctl "
        "hsm-status shows each HSM's LMK check)";
  if (rc >= 96) meaning += "; log: " + log;
  return cli::failure(
      r, one_line(std::string(call) + " returned " + std::to_string(rc) + ": " + meaning + more));
}

}  // namespace tvx
