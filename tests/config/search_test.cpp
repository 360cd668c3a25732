// The four places where tolvex.ini is searched, in order, with the log lines
// that tell an operator where it looked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "TolvexWin32/config_file.h"
#include "TolvexWin32/ini_entry.h"
#include "codes.h"
#include "config/ini_env.h"

namespace {

using testenv::IniEnv;

// Adds nothing to IniEnv beyond a suite name; gtest builds a new fixture object for each test, so
// no test relies on another's files.
class Search : public IniEnv {};

TEST_F(Search, EachPlaceIsFoundAfterTheEarlierOnesWereTried) {
  struct Case {
    const char *where;
    bool setEnv;
    // Substrings of the log, so other text may stand between them.
    std::vector<std::string> logged;  // in this order
  };
  // Each later place also expects the miss logged for a place before it. The fourth case unsets
  // the variable, so its log goes from the missing variable straight to the Windows directory.
  const std::vector<Case> cases = {
      {"cwd", true, {"Obteniendo la ruta del archivo de configuracion", "Archivo de configuracion ["}},
      {"env", true,
       {"No existe el archivo de configuracion [" + in("cwd", "tolvex.ini") + "]",
        "Se buscara el valor de la variable de entorno [TOLVEX_DIR]",
        "Se buscara en el directorio Quorvantel [" + dir("env") + "]",
        "Archivo de configuracion [" + in("env", "tolvex.ini") + "]"}},
      {"win", true,
       {"Se buscara en el directorio Quorvantel [" + dir("env") + "]",
        "No existe el archivo de configuracion [" + in("env", "tolvex.ini") + "]",
        "Se buscara en el directorio Windows",
        "Archivo de configuracion [" + in("win", "tolvex.ini") + "]"}},
      {"win", false,
       {"No existe variable de entorno [TOLVEX_DIR]", "Se buscara en el directorio Windows",
        "Archivo de configuracion [" + in("win", "tolvex.ini") + "]"}},
      {"root", true,
       {"No existe el archivo de configuracion [" + in("win", "tolvex.ini") + "]",
        "Se buscara en el directorio [" + dir("root") + platform::kPathSep + "]",
        "Archivo de configuracion [" + in("root", "tolvex.ini") + "]"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.where) + (c.setEnv ? " with TOLVEX_DIR" : " without TOLVEX_DIR"));
    // A file left by the previous case would win: the one in env from the second case would be
    // found before the one in win that the third expects.
    for (const char *d : {"cwd", "env", "win", "root"}) testenv::fs::remove(in(d, "tolvex.ini"));
    clear_log();
    if (c.setEnv) testsys::set_env("TOLVEX_DIR", dir("env").c_str());
    else testsys::set_env("TOLVEX_DIR", nullptr);
    write_ini(c.where, testenv::valid_ini());

    ASSERT_EQ(getConfigFilePath(), 0);
    EXPECT_EQ(std::string(tolvex::published_config()->configPath), in(c.where, "tolvex.ini"));
    EXPECT_EQ(std::string(tolvex::published_config()->configDir), dir(c.where));
    std::string log = log_text();
    // The search resumes just past the last match, so a line that appears only earlier in the log
    // counts as missing. After a miss the position stays put, and the remaining lines are still
    // checked.
    std::size_t at = 0;
    for (const std::string &line : c.logged) {
      std::size_t found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
      if (found != std::string::npos) at = found + line.size();
    }
  }
}

TEST_F(Search, EarlierPlaceWinsAndADirectoryNamedLikeTheFileDoesNotCount) {
  testsys::set_env("TOLVEX_DIR", dir("env").c_str());
  write_ini("env", testenv::valid_ini());
  write_ini("win", testenv::valid_ini());
  // A test for mere existence would stop here; the search has to pass over the directory and take
  // env, which also comes before win.
  testenv::fs::create_directory(in("cwd", "tolvex.ini"));
  ASSERT_EQ(getConfigFilePath(), 0);
  EXPECT_EQ(std::string(tolvex::published_config()->configPath), in("env", "tolvex.ini"));
}

TEST_F(Search, NothingAnywhereGives100AndSaysSo) {
  testsys::set_env("TOLVEX_DIR", dir("env").c_str());
  EXPECT_EQ(getConfigFilePath(), tolvex::kConfigNotFound);
  EXPECT_EQ(tolvex::published_config()->configPath[0], '\0');
  std::string log = log_text();
  // The miss at root, the last place, shows that the search ran to its end before giving up.
  EXPECT_NE(log.find("No existe el archivo de configuracion [" + in("root", "tolvex.ini") + "]"),
            std::string::npos);
  EXPECT_NE(log.find("Error, no se encontro el archivo de configuracion"), std::string::npos);
}

TEST_F(Search, OverLongTolvexDirIsNotFoundInsteadOfOverflowing) {
  // More than 1100 characters, and nothing is created there: the search must go on to win and
  // still return 0.
  std::string longDir = dir("env") + "/" + std::string(1100, 'd');
  testsys::set_env("TOLVEX_DIR", longDir.c_str());
  write_ini("win", testenv::valid_ini());
  ASSERT_EQ(getConfigFilePath(), 0);
  EXPECT_EQ(std::string(tolvex::published_config()->configPath), in("win", "tolvex.ini"));
}

// The real Windows directory and drive C: (Windows only: on POSIX they
// stand for /etc and /, which a test must not write).
TEST_F(Search, RealWindowsDirectoryAndDriveC) {
  if (platform::kPathSep != '\\') GTEST_SKIP() << "Windows only";
  // The overrides must go before places is filled, or it would hold the test directories.
  platform::set_windows_dir_override(nullptr);
  platform::set_root_dir_override(nullptr);
  const std::string places[] = {platform::windows_dir(), platform::root_dir()};
  // Checked for both places before anything is written, because the loop below truncates and then
  // deletes the file at these paths.
  for (const std::string &place : places) {
    if (platform::is_regular_file((place + "\\tolvex.ini").c_str()))
      GTEST_SKIP() << place << "\\tolvex.ini exists on this machine";
  }
  // The Windows file is removed before the drive root's turn; otherwise it would be found first.
  for (const std::string &place : places) {
    SCOPED_TRACE(place);
    const std::string ini = place + "\\tolvex.ini";
    clear_log();
    {
      // Binary mode keeps \r\n as written, and the block closes the stream so that the text is on
      // disk before the search.
      std::ofstream f(ini, std::ios::binary);
      f << "[HSM]\r\nHSMHost=10.0.0.9\r\n";
      if (!f) GTEST_SKIP() << "no right to write " << ini;
    }
    EXPECT_EQ(getConfigFilePath(), 0);
    EXPECT_EQ(std::string(tolvex::published_config()->configPath), ini);
    char host[512] = "";
    EXPECT_EQ(getConfigParam("hsm", "hsmhost", host), 8);
    EXPECT_STREQ(host, "10.0.0.9");
    // Holds for the drive root too, as the Windows directory is searched before it.
    EXPECT_NE(log_text().find("Se buscara en el directorio Windows"), std::string::npos);
    testenv::fs::remove(ini);
  }
}

}  // namespace
