// helpers.cpp - the test environment of the driver tests.
#include "helpers.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/log.h"

namespace drvtest {

const std::string &log_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/tolvex-driver-XXXXXX";
    const char *d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

std::string read_logs() {
  std::string all;
  DIR *d = opendir(log_dir().c_str());
  if (!d) return all;
  while (dirent *e = readdir(d)) {
    if (std::strncmp(e->d_name, "tolvsec", 7) != 0) continue;
    std::ifstream in(log_dir() + "/" + e->d_name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  closedir(d);
  return all;
}

void clear_logs() {
  log_reset_file();
  DIR *d = opendir(log_dir().c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    if (std::strncmp(e->d_name, "tolvsec", 7) == 0) std::remove((log_dir() + "/" + e->d_name).c_str());
  }
  closedir(d);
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
    rmdir(log_dir().c_str());
  }
};
const auto *kEnv = ::testing::AddGlobalTestEnvironment(new DriverEnv);
}  // namespace

}  // namespace drvtest
