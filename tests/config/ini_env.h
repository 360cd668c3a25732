// ini_env.h - a throw-away configuration world for tests: a temp tree with a
// current directory, a TOLVEX_DIR directory, a "Windows" directory and a
// root, the log written into the tree, and helpers to write tolvex.ini and
// read the log back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "platform.h"
#include "support/sys.h"

namespace testenv {

namespace fs = std::filesystem;

// Sections and keys in file order.
using Ini = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

// A complete, valid configuration (no password, no explicit LMK).
inline Ini valid_ini() {
  return {
      {"General", {{"Directorio", ""}, {"NivelLog", "DEB"}}},
      {"HSM", {{"HSMHost", "127.0.0.1"}, {"HSMPort", "1500"}}},
      {"Database",
       {{"DBConnectAtStartUp", "0"},
        {"DBConnectionType", "0"},
        {"DBServer", "dbhost"},
        {"DBName", "keys"},
        {"DBUser", "tolvex"}}},
      {"Operacion", {{"UseExplicitLMK", "0"}}},
  };
}

// Sets (or with erase, removes) one key of an Ini.
inline void set_key(Ini &ini, const std::string &section, const std::string &key,
                    const std::string &value, bool erase = false) {
  for (auto &s : ini) {
    if (s.first != section) continue;
    for (auto it = s.second.begin(); it != s.second.end(); ++it) {
      if (it->first == key) {
        if (erase) s.second.erase(it);
        else it->second = value;
        return;
      }
    }
    if (!erase) s.second.emplace_back(key, value);
    return;
  }
  if (!erase) ini.push_back({section, {{key, value}}});
}

class IniEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmp = testsys::make_temp_dir("tolvex_cfg_");
    ASSERT_FALSE(tmp.empty());
    root_ = tmp;
    for (const char *d : {"cwd", "env", "win", "root", "logs"}) fs::create_directory(root_ / d);
    old_cwd_ = fs::current_path();
    fs::current_path(root_ / "cwd");
    testsys::set_env("TOLVEX_DIR", nullptr);
    platform::set_windows_dir_override(dir("win").c_str());
    platform::set_root_dir_override(dir("root").c_str());
    log_set_work_dir(dir("logs").c_str());
    log_set_level('D');
    log_reset_file();
  }
  void TearDown() override {
    log_reset_file();
    log_set_work_dir(platform::initial_log_dir());
    platform::set_windows_dir_override(nullptr);
    platform::set_root_dir_override(nullptr);
    testsys::set_env("TOLVEX_DIR", nullptr);
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string dir(const char *name) const { return (root_ / name).string(); }
  // A file name in directory `where`, joined as the library joins it.
  std::string in(const char *where, const std::string &name) const {
    return dir(where) + platform::kPathSep + name;
  }

  // Writes tolvex.ini into directory `where`; an empty Directorio value is
  // replaced by the tree's log directory.
  void write_ini(const std::string &where, Ini ini) {
    for (auto &s : ini)
      for (auto &kv : s.second)
        if (s.first == "General" && kv.first == "Directorio" && kv.second.empty())
          kv.second = dir("logs");
    std::ofstream f(fs::path(dir(where.c_str())) / "tolvex.ini", std::ios::binary);
    for (auto &s : ini) {
      f << "[" << s.first << "]\r\n";
      for (auto &kv : s.second) f << kv.first << " = " << kv.second << "\r\n";
    }
  }

  // Everything logged so far into the tree's log directory.
  std::string log_text() {
    log_reset_file();
    std::string all;
    for (auto &e : fs::directory_iterator(dir("logs"))) {
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      all += ss.str();
    }
    return all;
  }
  void clear_log() {
    log_reset_file();
    for (auto &e : fs::directory_iterator(dir("logs"))) fs::remove(e.path());
  }

  fs::path root_;
  fs::path old_cwd_;
};

}  // namespace testenv
