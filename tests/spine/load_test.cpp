// The shared library as an application meets it: opened at run time (dlopen,
// LoadLibrary), its load-time start-up and its unload-time stop, each where
// the test program keeps no copy of the library (testsys::isolated).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "config/ini_env.h"
#include "platform.h"
#include "support/sys.h"
#include "tolvex.h"
#include "tolvex_loaded.h"

namespace {

int in_child(int (*body)()) { return testsys::isolated(body); }

using loadtest::Library;

class Load : public testenv::IniEnv {
 protected:
  void SetUp() override {
    // The library's own copy searches the real Windows directory and root.
    const std::string real[] = {platform::windows_dir() + platform::kPathSep + "tolvex.ini",
                                platform::root_dir() + platform::kPathSep + "tolvex.ini"};
    IniEnv::SetUp();
    for (const std::string &p : real)
      if (platform::is_regular_file(p.c_str())) GTEST_SKIP() << p << " exists on this machine";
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
    return lib.unload() ? 0 : 8;
  });
  EXPECT_EQ(rc, 0) << "step that failed in the child";
}

// Constructing the library's object at load logs its first line into the
// initial log directory, before any configuration is read.
TEST_F(Load, TheLoadLogsItsFirstLineInTheInitialDirectory) {
  // /tmp exists everywhere; C:\Temp not in every Wine prefix.
  std::error_code ec;
  testenv::fs::create_directories(platform::initial_log_dir(), ec);
  int rc = in_child([] {
    Library lib;
    if (!lib.complete()) return 1;
    char day[16];
    std::time_t now = std::time(nullptr);
    std::strftime(day, sizeof day, "%Y%m%d", std::localtime(&now));
    std::ifstream f(std::string(platform::initial_log_dir()) + platform::kPathSep + "tolvsec" +
                    day + ".log");
    const std::string mark = std::to_string(testsys::pid()) + "(";
    std::string line, header;
    bool found = false;
    while (std::getline(f, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows: CRLF
      if (line == "===>CTolvexWin32: TOLVEX: Se inicia DLL" &&
          header.find(mark) != std::string::npos && header.find("TolvexWin32.cpp") != std::string::npos)
        found = true;
      header = line;
    }
    if (!found) return 2;
    return lib.unload() ? 0 : 3;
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
    return lib.unload() ? 0 : 3;
  });
  ASSERT_EQ(rc, 0) << "step that failed in the child";
  std::string log = log_text();
  std::size_t at = 0;
  for (const char *line : {"Libreria Cliente Seguridad TOLVEX (version=0.2.0) se inicio con exito",
                           "Error, no se ha establecido una conexion con la base de datos.",
                           "Deteniendo Libreria Cliente Seguridad TOLVEX (version=0.2.0)..",
                           "Libreria Cliente Seguridad TOLVEX (version=0.2.0) ha sido detenida",
                           "TOLVEX: Se termina DLL"}) {
    std::size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    if (found != std::string::npos) at = found;
  }
}

// The start-up connection made while the loader runs the library's
// initialisation: a real SQLite key database through ODBC.
TEST_F(Load, StartUpConnectionAtLoadReachesTheDatabase) {
  const char *driver = testsys::sqlite_driver();
  if (driver[0] == '/' && !platform::is_regular_file(driver))
    GTEST_SKIP() << "no SQLite ODBC driver";
  const std::string tmpl = testsys::make_temp_dir("tvld");  // DBName holds 31 characters
  ASSERT_FALSE(tmpl.empty());
  ASSERT_TRUE(testsys::make_key_db(testsys::join(tmpl, "k.db")));
  const std::string db = testsys::driver_path(testsys::join(tmpl, "k.db"));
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
    return lib.unload() ? 0 : 4;
  });
  EXPECT_EQ(rc, 0) << "step that failed in the child";
  std::string log = log_text();
  EXPECT_NE(log.find("Conexion a la Base de datos Exitosa.."), std::string::npos) << log;
  EXPECT_NE(log.find("ha sido detenida"), std::string::npos) << log;
  testenv::fs::remove_all(tmpl);
}

}  // namespace
