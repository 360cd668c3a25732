// The shared library loaded and unloaded again and again, as a plug-in host
// does: every dlclose must really unload it and leave no open database
// file, no log file, no thread, and no crash when the process exits. Each
// case runs in a child process that ends with a normal exit, so the exit
// handlers run too.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "config/ini_env.h"
#include "platform.h"
#include "support/sys.h"
#include "tolvex.h"
#include "tolvex_loaded.h"

namespace {

constexpr const char *kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

// A child process that ends with a normal exit, so the exit handlers run.
int in_child(int (*body)()) { return testsys::isolated(body); }

// Entries of /proc/self/fd whose target contains needle.
int open_files(const char *needle) {
  int n = 0;
  DIR *d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent *e = ::readdir(d)) {
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[4096];
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = '\0';
    if (std::string(target).find(needle) != std::string::npos) ++n;
  }
  ::closedir(d);
  return n;
}

int threads() {
  int n = 0;
  DIR *d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent *e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

bool mapped(const char *needle) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

using loadtest::Library;

// What an unloaded library must not leave behind; 0, or the step number.
int left_behind(int base) {
  if (mapped("libtolvex")) return base + 1;
  if (open_files("k.db") != 0) return base + 2;  // the database, its WAL and shared memory
  if (open_files("tolvsec") != 0) return base + 3;
  if (threads() != 1) return base + 4;
  return 0;
}

// A SQLite key database and a tolvex.ini that connects to it at start-up.
class Unload : public testenv::IniEnv {
 protected:
  void SetUp() override {
    IniEnv::SetUp();
    if (!platform::is_regular_file(kSqliteDriver)) GTEST_SKIP() << "no SQLite ODBC driver";
    char tmpl[] = "/tmp/tvulXXXXXX";  // DBName holds 31 characters
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dbDir_ = tmpl;
    const std::string db = dbDir_ + "/k.db";
    ASSERT_EQ(std::system(("'" TOLVEX_SOURCE_DIR "/scripts/mkdb.sh' " + db + " >/dev/null").c_str()),
              0);
    testenv::Ini ini = testenv::valid_ini();
    testenv::set_key(ini, "Database", "DBConnectAtStartUp", "1");
    testenv::set_key(ini, "Database", "DBName", db);
    testenv::set_key(ini, "Database", "DBDriver", kSqliteDriver);
    testenv::set_key(ini, "Database", "DBDialect", "sqlite");
    write_ini("cwd", ini);
  }
  // The same settings with another HSM host and HSMTimeout.
  void write_hsm(const char *host, const char *timeout) {
    testenv::Ini ini = testenv::valid_ini();
    testenv::set_key(ini, "Database", "DBConnectAtStartUp", "1");
    testenv::set_key(ini, "Database", "DBName", dbDir_ + "/k.db");
    testenv::set_key(ini, "Database", "DBDriver", kSqliteDriver);
    testenv::set_key(ini, "Database", "DBDialect", "sqlite");
    testenv::set_key(ini, "HSM", "HSMHost", host);
    testenv::set_key(ini, "HSM", "HSMTimeout", timeout);
    write_ini("cwd", ini);
  }
  void TearDown() override {
    if (!dbDir_.empty()) testenv::fs::remove_all(dbDir_);
    IniEnv::TearDown();
  }
  std::string dbDir_;
};

TEST_F(Unload, LoopOfInitStopAndDlcloseLeavesNothingBehind) {
  int rc = in_child([] {
    for (int round = 0; round < 5; ++round) {
      const int base = 10 * (round + 1);
      Library lib;
      if (!lib.complete()) return base;
      if (lib.init() != 0) return base + 5;
      if (lib.read_text() != 0) return base + 6;
      // A failing connection leaves diagnostic records on this thread.
      if (lib.connect("localhost", "/nonexistent/k.db", "u", "p") != TOLVEX_ERR_DB_CONNECT)
        return base + 7;
      if (lib.init() != 0) return base + 8;
      // A call from a second thread, which ends before the unload.
      int other = -1;
      std::thread([&] { other = lib.read_text(); }).join();
      if (other != 0) return base + 9;
      if (lib.stop() != 0) return base + 5;
      if (!lib.unload()) return base + 5;
      if (int r = left_behind(base)) return r;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0) << "step that failed in the child (10 x round + step)";
}

// The connection made while the loader runs the library's start-up, and
// the stop left to the unload: the case that used to crash at exit.
TEST_F(Unload, DlcloseWithoutStopUnloadsAndTheProcessExitsCleanly) {
  int rc = in_child([] {
    for (int round = 0; round < 3; ++round) {
      const int base = 10 * (round + 1);
      Library lib;
      if (!lib.complete()) return base;
      if (lib.read_text() != 0) return base + 6;
      int len = -1;
      char sig[16];
      if (lib.sign(6, 4, "data", "NOBANK", 2, &len, sig) != TOLVEX_ERR_NO_ROW_TP_PKI)
        return base + 7;
      if (!lib.unload()) return base + 5;
      if (int r = left_behind(base)) return r;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0) << "step that failed in the child (10 x round + step)";
}

// A call whose HSM host name the resolver never answers gives up at its
// time-out while the look-up goes on, and the library is unloaded meanwhile:
// it stays mapped until that look-up has ended (its thread would otherwise
// run unmapped code), and the process exits cleanly afterwards.
TEST_F(Unload, DlcloseWhileAHostLookupStillRuns) {
  write_hsm("hsm.invalid", "1");
  int rc = in_child([] {
    if (!testsys::silent_name_server(3, 1)) return 77;
    {
      Library lib;
      if (!lib.complete()) return 10;
      auto randomKey = lib.find<decltype(&tolvex_generate_random_key_3des)>(
          "tolvex_generate_random_key_3des");
      if (!randomKey || lib.init() != 0) return 11;
      char key[64], check[17];
      int len = 0;
      if (randomKey(2, 2, &len, key, check) != TOLVEX_ERR_HSM_UNREACHABLE) return 12;
      if (lib.stop() != 0 || !lib.unload()) return 13;
      if (!mapped("libtolvex")) return 14;  // held by the look-up still running
    }
    for (int i = 0; i < 100 && threads() != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (threads() != 1) return 15;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private mount namespace or port 53 here";
  EXPECT_EQ(rc, 0) << "step that failed in the child";
}

}  // namespace
