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
#include "support/sys.h"

namespace drvtest {

namespace fs = std::filesystem;

const std::string &log_dir() {
  static std::string dir = testsys::make_temp_dir("tolvex-driver-");
  return dir;
}

std::string read_logs() {
  std::string all;
  std::error_code ec;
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
const auto *kEnv = ::testing::AddGlobalTestEnvironment(new DriverEnv);
}  // namespace

}  // namespace drvtest
