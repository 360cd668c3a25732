// The shared library as an application meets it: opened with dlopen, its
// load-time start-up and its unload-time stop, in a child process each, so
// the test program keeps no copy of the library.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>

#include "config/ini_env.h"
#include "platform.h"
#include "tolvex.h"

namespace {

// Runs body in a child process; the child's exit status is body's result.
// The child ends with a normal exit, so its exit handlers run too.
int in_child(const std::function<int()> &body) {
  pid_t pid = ::fork();
  if (pid == 0) std::exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Library {
  void *handle = ::dlopen(TOLVEX_SHARED_PATH, RTLD_NOW | RTLD_LOCAL);
  decltype(&tolvex_init) init = find<decltype(&tolvex_init)>("tolvex_init");
  decltype(&tolvex_stop) stop = find<decltype(&tolvex_stop)>("tolvex_stop");
  decltype(&tolvex_db_connect) connect = find<decltype(&tolvex_db_connect)>("tolvex_db_connect");
  decltype(&tolvex_get_error_message) message =
      find<decltype(&tolvex_get_error_message)>("tolvex_get_error_message");
  decltype(&tolvex_generate_rsa_signature) sign =
      find<decltype(&tolvex_generate_rsa_signature)>("tolvex_generate_rsa_signature");

  template <typename F>
  F find(const char *name) {
    return handle ? reinterpret_cast<F>(::dlsym(handle, name)) : nullptr;
  }
  bool complete() const { return handle && init && stop && connect && message && sign; }
};

class Load : public testenv::IniEnv {
 protected:
  void SetUp() override {
    IniEnv::SetUp();
    // The library's own copy searches the real Windows directory and root.
    for (const char *p : {"/etc/tolvex.ini", "/tolvex.ini"})
      if (platform::is_regular_file(p)) GTEST_SKIP() << p << " exists on this machine";
  }
};

TEST_F(Load, WithNoConfigurationAnywhereTheLoadSucceedsAndNothingIsInitialised) {
  int rc = in_child([] {
    Library lib;
    if (!lib.complete()) return 1;
    int len = -1;
    char sig[8] = "u";
    if (lib.sign(6, 4, "data", "INST", 1, &len, sig) != 120) return 2;
    if (len != -1 || sig[0] != 'u') return 3;
    if (lib.connect("s", "d", "u", "p") != 120) return 4;
    if (lib.init() != 100) return 5;
    if (lib.stop() != 0 || lib.stop() != 0) return 6;
    if (lib.sign(6, 4, "data", "INST", 1, &len, sig) != 120) return 7;
    return ::dlclose(lib.handle) == 0 ? 0 : 8;
  });
  EXPECT_EQ(rc, 0) << "step that failed in the child";
}

// Constructing the library's object at load logs its first line into the
// initial log directory, before any configuration is read.
TEST_F(Load, TheLoadLogsItsFirstLineInTheInitialDirectory) {
  int rc = in_child([] {
    Library lib;
    if (!lib.complete()) return 1;
    char day[16];
    std::time_t now = std::time(nullptr);
    std::strftime(day, sizeof day, "%Y%m%d", std::localtime(&now));
    std::ifstream f(std::string(platform::initial_log_dir()) + "/tolvsec" + day + ".log");
    const std::string mark = std::to_string(::getpid()) + "(";
    std::string line, header;
    bool found = false;
    while (std::getline(f, line)) {
      if (line == "===>CTolvexWin32: TOLVEX: Se inicia DLL" &&
          header.find(mark) != std::string::npos && header.find("TolvexWin32.cpp") != std::string::npos)
        found = true;
      header = line;
    }
    if (!found) return 2;
    return ::dlclose(lib.handle) == 0 ? 0 : 3;
  });
  EXPECT_EQ(rc, 0) << "step that failed in the child";
}

TEST_F(Load, LoadStartsFromTheIniAndUnloadStops) {
  write_ini("cwd", testenv::valid_ini());  // no connection at start-up
  int rc = in_child([] {
    Library lib;
    if (!lib.complete()) return 1;
    int len = -1;
    char sig[8] = "u";
    // Initialised at load, without a database.
    if (lib.sign(6, 4, "data", "INST", 1, &len, sig) != 122) return 2;
    return ::dlclose(lib.handle) == 0 ? 0 : 3;
  });
  ASSERT_EQ(rc, 0) << "step that failed in the child";
  std::string log = log_text();
  std::size_t at = 0;
  for (const char *line : {"Libreria Cliente Seguridad TOLVEX (version=0.1.12) se inicio con exito",
                           "Error, no se ha establecido una conexion con la base de datos.",
                           "Deteniendo Libreria Cliente Seguridad TOLVEX (version=0.1.12)..",
                           "Libreria Cliente Seguridad TOLVEX (version=0.1.12) ha sido detenida",
                           "TOLVEX: Se termina DLL"}) {
    std::size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    if (found != std::string::npos) at = found;
  }
}

// The start-up connection made while the loader runs the library's
// initialisation: a real SQLite key database through ODBC.
TEST_F(Load, StartUpConnectionAtLoadReachesTheDatabase) {
  const char *driver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
  if (!platform::is_regular_file(driver)) GTEST_SKIP() << "no SQLite ODBC driver";
  char tmpl[] = "/tmp/tvldXXXXXX";  // DBName holds 31 characters
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string db = std::string(tmpl) + "/k.db";
  ASSERT_EQ(std::system(("'" TOLVEX_SOURCE_DIR "/scripts/mkdb.sh' " + db + " >/dev/null").c_str()),
            0);
  testenv::Ini ini = testenv::valid_ini();
  testenv::set_key(ini, "Database", "DBConnectAtStartUp", "1");
  testenv::set_key(ini, "Database", "DBName", db);
  testenv::set_key(ini, "Database", "DBDriver", driver);
  testenv::set_key(ini, "Database", "DBDialect", "sqlite");
  write_ini("cwd", ini);

  int rc = in_child([] {
    Library lib;
    if (!lib.complete()) return 1;
    int origin = -1, level = -1;
    char text[1024] = "";
    if (lib.message(120, &origin, &level, text) != 0) return 2;
    if (std::string(text) != "Error, la libreria TOLVEX no ha sido inicializada") return 3;
    return ::dlclose(lib.handle) == 0 ? 0 : 4;
  });
  EXPECT_EQ(rc, 0) << "step that failed in the child";
  std::string log = log_text();
  EXPECT_NE(log.find("Conexion a la Base de datos Exitosa.."), std::string::npos) << log;
  EXPECT_NE(log.find("ha sido detenida"), std::string::npos);
  testenv::fs::remove_all(tmpl);
}

}  // namespace
