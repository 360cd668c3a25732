// run.cpp - the environment of a tolvexctl run: the tolvex.ini it reads,
// the library it loads and starts, and its own connection to the key
// database.
#include "run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "TolvexWin32/config_file.h"
#include "settings/Settings.h"
#include "cli.h"
#include "keydb.h"
#include "platform.h"
#include "values.h"

#ifndef TOLVEX_LIBRARY_NAME
#define TOLVEX_LIBRARY_NAME "libtolvex.so"
#endif
#ifndef TOLVEX_INSTALL_LIBDIR
#define TOLVEX_INSTALL_LIBDIR "lib"
#endif
#ifndef TOLVEX_BUILD_LIBDIR
#define TOLVEX_BUILD_LIBDIR "."
#endif

namespace tvx {
namespace {

using cli::failure;
using cli::usage_error;

// With --ini: the library reads tolvex.ini from the current directory
// first and from TOLVEX_DIR next, so both are pointed at the file's
// directory. Without it the library's own search applies. A missing or
// misnamed file is an option error (2).
int choose_ini(Run &r) {
  if (!r.opt.has("ini")) return 0;
  std::string p = cli::absolute(r.opt.get("ini"));
  struct stat st {};
  std::string dir = p;
  if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::size_t slash = p.find_last_of('/');
    std::string base = p.substr(slash + 1);
    if (base != "tolvex.ini" && stat(p.c_str(), &st) != 0)
      return usage_error(r, "--ini " + r.opt.get("ini") + ": no such file or directory");
    if (base != "tolvex.ini")
      return usage_error(r, "--ini " + r.opt.get("ini") +
                                ": the library reads a file named tolvex.ini; give that file or "
                                "its directory");
    dir = slash == 0 ? "/" : p.substr(0, slash);
  }
  const std::string file = dir + "/tolvex.ini";
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return usage_error(r, "--ini " + r.opt.get("ini") + ": no tolvex.ini at " + file);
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
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::vector<std::string> dirs;
  if (n > 0) {
    exe[n] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.find_last_of('/'));
    dirs.push_back(dir + "/../" TOLVEX_INSTALL_LIBDIR);
  }
  dirs.push_back(TOLVEX_BUILD_LIBDIR);
  for (const std::string &d : dirs) {
    const std::string p = d + "/" TOLVEX_LIBRARY_NAME;
    if (access(p.c_str(), R_OK) == 0) return p;
  }
  return TOLVEX_LIBRARY_NAME;
}

}  // namespace

Run::~Run() {
  if (started) api.stop();
  platform::secure_zero(out, sizeof out);
  platform::secure_zero(keyOut, sizeof keyOut);
}

int prepare(Run &r) {
  if (r.opt.has("library") && r.opt.get("library").find('/') != std::string::npos)
    r.opt.values["library"] = cli::absolute(r.opt.get("library"));
  if (r.opt.has("db")) {
    r.dbAsGiven = r.opt.get("db");
    r.opt.values["db"] = cli::absolute(r.dbAsGiven);
  }
  const platform::LocalTime t = platform::local_now();
  r.startSecond = t.hour * 3600 + t.minute * 60 + t.second;
  return choose_ini(r);
}

int start_library(Run &r) {
  std::string path = r.opt.get("library");
  if (path.empty()) {
    const char *env = std::getenv("TOLVEX_LIBRARY");
    path = env && *env ? env : default_library();
  }
  std::string error;
  if (!load_library(path, &r.api, &error)) return failure(r, error);
  r.started = true;
  int rc = r.api.init();
  if (rc != 0) return result_failure(r, "tolvex_init", rc);
  // The start-up went on past what it logged as errors (a password kept as
  // written, a value cut or replaced by its default): shown, not hidden.
  for (const std::string &w : logged_warnings(r)) cli::warning(r, one_line(w));
  return 0;
}

int read_settings(Run &r) {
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

int open_keydb(Run &r, KeyDb *db) {
  int st = read_settings(r);
  if (st != 0) return st;
  tolvex::db::ConnectSettings s = settings_from_config();
  tolvex::wipe_published_password();
  std::string error;
  const bool opened = db->open(s, &error);
  if (!s.password.empty()) platform::secure_zero(&s.password[0], s.password.size());
  if (opened) return 0;
  std::string log;
  const std::string reasons = logged_reasons(r, &log), note = db_name_note();
  if (!reasons.empty()) error += " (" + reasons + ")";
  if (!note.empty()) error += "; " + note;
  return failure(r, one_line(error));
}

}  // namespace tvx
