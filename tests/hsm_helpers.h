// hsm_helpers.h - what the driver and the simulator tests share: number and
// hexadecimal text, and HSM messages.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace hsmtest {

// Bytes as upper-case hexadecimal text, and back (a trailing odd digit is
// dropped).
inline std::string hex(const std::string &bytes) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline std::string unhex(const std::string &h) {
  std::string b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// A length as four decimal digits, or four hexadecimal ones.
inline std::string dec4(std::size_t n) {
  char b[24];
  std::snprintf(b, sizeof b, "%04zu", n);
  return b;
}

inline std::string hex4(std::size_t n) {
  char b[24];
  std::snprintf(b, sizeof b, "%04zX", n);
  return b;
}

// An HSM message: its content (header, code, fields), X'19', the trace and
// a zero byte.
inline std::string message(const std::string &content, const std::string &trace) {
  return content + '\x19' + trace + std::string(1, '\0');
}

// A message behind its 2-byte big-endian length prefix.
inline std::string framed(const std::string &msg) {
  std::string out;
  out += static_cast<char>((msg.size() >> 8) & 0xFF);
  out += static_cast<char>(msg.size() & 0xFF);
  return out + msg;
}

}  // namespace hsmtest
