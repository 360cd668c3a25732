// hsm_helpers.h - what the driver and the simulator tests share: number and
// hexadecimal text, HSM messages, and the simulator as a child process.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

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

// Runs args (the program first) as a child whose standard output is a pipe
// and reads the port it prints on its first line, waiting 30 seconds at
// most. The child's pid goes to *pid (-1 when none started); returns the
// port, 0 when none came.
inline int start_child(const std::vector<std::string> &args, pid_t *pid) {
  *pid = -1;
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return 0;
  pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return 0;
  }
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  *pid = child;
  close(out[1]);
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (poll(&p, 1, 30000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  return std::atoi(line.c_str());
}

}  // namespace hsmtest
