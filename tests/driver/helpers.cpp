// helpers.cpp - the test environment of the driver tests.
#include "helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "hsm_helpers.h"
#include "support/sys.h"

namespace drvtest {

namespace fs = std::filesystem;

// Gives the driver tests a private log directory and a way to set the driver's connection
// settings. The directory is made on the first log_dir() call; the environment sends the log there
// before the first test and deletes the tree after the last.
const std::string &log_dir() {
  static std::string dir = testsys::make_temp_dir("tolvex-driver-");
  return dir;
}

std::string read_logs() {
  std::string all;
  std::error_code ec;
  // With the error_code overload, a directory that cannot be opened yields no entries, so the
  // result is an empty string, not an exception.
  for (const auto &e : fs::directory_iterator(log_dir(), ec)) {
    if (e.path().filename().string().compare(0, 7, "tolvsec") != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

void clear_logs() {
  // A test before may have pointed the log elsewhere (a start-up reads its
  // Directorio): where it goes from now on is log_dir() again.
  log_set_work_dir(log_dir().c_str());
  log_reset_file();
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(log_dir(), ec)) {
    if (e.path().filename().string().compare(0, 7, "tolvsec") == 0) fs::remove(e.path(), ec);
  }
}

void point_at(const char *host, int port, int timeoutSec) {
  tolvex::edit_config([&](TolvexConfig &c) {
    std::snprintf(c.hsmHost, sizeof c.hsmHost, "%s", host);
    c.hsmPort = static_cast<std::int16_t>(port);
    c.hsmTimeoutSec = timeoutSec;
    c.useExplicitLMK = 0;
    std::snprintf(c.lmk, sizeof c.lmk, "00");
  });
}

namespace {
class DriverEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    log_set_work_dir(log_dir().c_str());
    log_set_level('E');
  }
  void TearDown() override {
    clear_logs();
    testsys::remove_tree(log_dir());
  }
};
// The initializer registers the environment during static initialization, ahead of RUN_ALL_TESTS.
// GoogleTest owns the object and deletes it.
const auto *kEnv = ::testing::AddGlobalTestEnvironment(new DriverEnv);
}  // namespace

// The request fields stay grouped as the driver reads them.
// clang-format off
void data_block_round(const DriverCall &call, const std::function<std::string()> &seq,
                      const std::string &keyA, const std::string &keyB, const std::string &clear) {
  using hsmtest::dec4;
  const std::string iv = "0123456789ABCDEF";
  ASSERT_EQ(32u, clear.size());
  std::string m1 = call("M0", "01" "2" "1" + keyA + iv + dec4(clear.size()) + clear);
  ASSERT_EQ("M1" + seq() + "00", m1.substr(0, 10));
  std::string cipherHex = m1.substr(30);
  EXPECT_EQ(dec4(cipherHex.size()), m1.substr(26, 4));
  ASSERT_EQ(64u, cipherHex.size());
  // The IV that continues the chain is the last cipher block.
  EXPECT_EQ(cipherHex.substr(48), m1.substr(10, 16));

  // M2 back to the clear text (output format "2", raw).
  std::string m3 = call("M2", "01" "1" "2" "1" + keyA + iv + dec4(cipherHex.size()) + cipherHex);
  ASSERT_EQ("M3" + seq() + "00", m3.substr(0, 10));
  EXPECT_EQ(clear, m3.substr(30));

  // M4 from key A to key B, then M2 under B.
  std::string m5 = call("M4", "01" "1" + keyA + "1" + keyB + iv + iv + dec4(cipherHex.size()) +
                                  cipherHex);
  ASSERT_EQ("M5" + seq() + "00", m5.substr(0, 10));
  std::string underB = m5.substr(46);
  EXPECT_EQ(dec4(underB.size()), m5.substr(42, 4));
  std::string back = call("M2", "01" "1" "2" "1" + keyB + iv + dec4(underB.size()) + underB);
  ASSERT_EQ("M3" + seq() + "00", back.substr(0, 10));
  EXPECT_EQ(clear, back.substr(30));
}
// clang-format on

}  // namespace drvtest
