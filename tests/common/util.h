// util.h - small helpers of the common tests: hex text, temporary
// directories, reading files back and running a command.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sys.h"

namespace testutil {

inline std::vector<unsigned char> unhex(const std::string &h) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(const unsigned char *p, std::size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const std::vector<unsigned char> &v) { return hex(v.data(), v.size()); }

// A fresh temporary directory, removed with its files on destruction.
class TempDir {
 public:
  TempDir() : path_(testsys::make_temp_dir("tolvex-test-")) {}
  ~TempDir() { testsys::remove_tree(path_); }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return testsys::join(path_, name); }
  // The names in the directory, sorted: what a test expects to be there and
  // nothing else (no temporary left behind).
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(path_, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every file of dir whose name begins with prefix, one after the other.
inline std::string read_files(const std::string &dir, const std::string &prefix) {
  std::string all;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().compare(0, prefix.size(), prefix) == 0)
      all += read_file(e.path().string());
  return all;
}

// Text with CRLF line ends (a log written on Windows) as LF.
inline std::string lf(std::string s) {
  std::size_t at = 0;
  while ((at = s.find("\r\n", at)) != std::string::npos) s.erase(at, 1);
  return s;
}

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace testutil
