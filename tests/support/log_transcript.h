// log_transcript.h - trace-file entries as one line each, for tests that pin
// every log line of a function: the level, the source file and the entry's
// own line ("===>function: message"), without the time, process and source
// line of its header, which change from build to build and run to run.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testlog {

// The entries of a trace file's text. Each (from, to) of replace is applied
// to the messages first (a temporary directory, a platform's path
// separator); bytes outside printable ASCII and backslashes then read \xNN.
inline std::string transcript(
    const std::string &log, const std::vector<std::pair<std::string, std::string>> &replace = {}) {
  std::istringstream in(log);
  std::string header, line, out;
  while (std::getline(in, header) && std::getline(in, line)) {
    // "... <file>  <source line> [<level>]"
    std::size_t lv = header.rfind(" [");
    if (lv == std::string::npos || lv == 0) continue;
    std::size_t num = header.find_last_not_of(' ', header.find_last_not_of("0123456789", lv - 1));
    std::size_t file = header.rfind(' ', num) + 1;
    out += header.substr(lv + 1) + " " + header.substr(file, num + 1 - file) + " ";
    for (const auto &r : replace)
      for (std::size_t at = line.find(r.first); !r.first.empty() && at != std::string::npos;
           at = line.find(r.first, at + r.second.size()))
        line.replace(at, r.first.size(), r.second);
    for (unsigned char c : line) {
      char b[8];
      std::snprintf(b, sizeof b, c < 0x20 || c > 0x7E || c == '\\' ? "\\x%02X" : "%c", c);
      out += b;
    }
    out += '\n';
  }
  return out;
}

// The lines of an expected transcript kept as a C array of strings (an
// .inc file the test includes), joined.
template <std::size_t N>
std::string joined(const char *const (&lines)[N]) {
  std::string all;
  for (const char *l : lines) all += std::string(l) + "\n";
  return all;
}

// Writes text as such an .inc file (what a test writes when asked to, so
// that a deliberate change of its log lines is one copy).
inline void write_inc(const std::string &path, const std::string &about, const std::string &text) {
  std::ofstream inc(path, std::ios::binary);
  inc << "// " << about << "\n";
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    inc << '"';
    for (char c : l) inc << (c == '\\' || c == '"' ? "\\" : "") << c;
    inc << "\",\n";
  }
}

}  // namespace testlog
