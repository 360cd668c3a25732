// common.cpp - the parts of sys.h both platforms share.
#include <filesystem>
#include <random>
#include <system_error>

#include "support/sys.h"

namespace testsys {

namespace fs = std::filesystem;

// Builds, joins and removes paths with std::filesystem, creating randomly named directories under
// the platform's temp_base().
std::string make_temp_dir(const char *prefix) {
  std::error_code ec;
  fs::path base = temp_base();
  if (base.empty()) return std::string();
  std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(pid()));
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kChars[rng() % 36];
    fs::path p = base / name;
    // create_directory returns false without an error when the directory exists, so a collision
    // just leads to another name; after 100 attempts the caller gets an empty string.
    if (fs::create_directory(p, ec) && !ec) return p.make_preferred().string();
  }
  return std::string();
}

void remove_tree(const std::string &path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string join(const std::string &dir, const std::string &name) {
  return (fs::path(dir) / name).make_preferred().string();
}

}  // namespace testsys
