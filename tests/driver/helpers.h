// helpers.h - shared setup of the driver tests: a private log directory,
// settings pointing at a test peer, and request builders.
#pragma once

#include <functional>
#include <string>

#include "settings/Settings.h"

namespace drvtest {

// Directory of this test program's log files.
const std::string &log_dir();
// Everything the log files of log_dir() hold.
std::string read_logs();
// Removes the log files; the log goes to log_dir() from then on.
void clear_logs();

// Points the driver at host:port with a short time-out and no LMK id.
void point_at(const char *host, int port, int timeoutSec = 1);

inline std::string bytes(const char *p, std::size_t n) { return std::string(p, n); }

// An EW request with sequence seq: SHA-256, 20 bytes of data, key index 03.
inline std::string sign_request(const std::string &seq) {
  return "EW" + seq + "060020" + std::string(20, 'm') + "03";
}

// Sends one driver request (code, fields) under a fresh sequence; the answer.
using DriverCall = std::function<std::string(const std::string &, const std::string &)>;

// The data-block round with the IV "0123456789ABCDEF": clear (32 bytes) by M0
// (text in, hexadecimal out) under keyA, M2 back to clear, M4 from keyA to
// keyB and M2 under keyB; keyA and keyB are key fields of a data-block
// request. Each answer is checked: code, the sequence seq() gives after the
// call, status 00, lengths and the IV that continues the chain.
void data_block_round(const DriverCall &call, const std::function<std::string()> &seq,
                      const std::string &keyA, const std::string &keyB, const std::string &clear);

}  // namespace drvtest
