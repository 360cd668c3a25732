// peer.h - a scripted HSM peer for the exchange tests: listens on a loopback
// port, takes one connection, reads the request message and plays its
// script of replies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hsm_helpers.h"
#include "support/sys.h"

namespace drvtest {

// The request message as the peer received it (frame + zero byte).
struct Request {
  std::string message;
  std::string header() const { return message.substr(0, 4); }
  std::string command() const { return message.substr(4, 2); }
  // The 6-character trace before the zero byte.
  std::string trace() const {
    return message.size() >= 7 ? message.substr(message.size() - 7, 6) : std::string();
  }
};

inline std::string response_code(const std::string &cmd) {
  std::string r = cmd;
  r[1] = static_cast<char>(r[1] + 1);
  return r;
}

// A well-formed response to req: header, paired code, error code, fields,
// X'19', trace (or the given one), zero byte.
inline std::string reply(const Request &req, const std::string &fields,
                         const std::string &error = "00", const std::string &trace = "") {
  return hsmtest::message(req.header() + response_code(req.command()) + error + fields,
                          trace.empty() ? req.trace() : trace);
}

using hsmtest::framed;

// One step of the script: bytes to send (already framed or raw), a pause,
// or closing the connection.
struct Step {
  enum Kind { kSend, kSleepMs, kClose } kind;
  std::function<std::string(const Request &)> bytes;
  int ms = 0;
};

inline Step send_msg(std::function<std::string(const Request &)> build) {
  return Step{Step::kSend, [build](const Request &r) { return framed(build(r)); }, 0};
}
inline Step send_raw(std::string raw) {
  return Step{Step::kSend, [raw](const Request &) { return raw; }, 0};
}
inline Step pause_ms(int ms) { return Step{Step::kSleepMs, nullptr, ms}; }
inline Step close_conn() { return Step{Step::kClose, nullptr, 0}; }

class ScriptedPeer {
 public:
  // Listens on 127.0.0.1 (or ::1 when ipv6) at an ephemeral port.
  explicit ScriptedPeer(std::vector<Step> script, bool ipv6 = false)
      : script_(std::move(script)) {
    fd_ = testsys::listen_loopback(ipv6, &port_);
    ok_ = fd_ != testsys::kNoSock;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    testsys::close_sock(fd_);
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Requests received (valid after the driver call returned).
  std::vector<Request> requests() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  // Bytes the first recv() call of the peer saw: the whole message when the
  // driver wrote prefix and data at once.
  std::size_t first_read() const { return firstRead_; }

 private:
  bool wait_readable(testsys::Sock fd, int ms) {
    while (ms > 0 && !stop_) {
      if (testsys::wait_readable(fd, 50)) return true;
      ms -= 50;
    }
    return false;
  }
  bool read_n(testsys::Sock c, char *buf, std::size_t n, bool first) {
    std::size_t got = 0;
    while (got < n) {
      if (!wait_readable(c, 5000)) return false;
      long r = testsys::recv_some(c, buf + got, n - got);
      if (r <= 0) return false;
      if (first && got == 0) firstRead_ = static_cast<std::size_t>(r);
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  void run() {
    if (!wait_readable(fd_, 10000)) return;
    testsys::Sock c = testsys::accept_conn(fd_);
    if (c == testsys::kNoSock) return;
    // Peek so that the size of the first segment can be seen.
    char peekBuf[9000];
    if (wait_readable(c, 5000)) {
      long n = testsys::recv_some(c, peekBuf, sizeof peekBuf, true);
      if (n > 0) firstRead_ = static_cast<std::size_t>(n);
    }
    unsigned char prefix[2];
    Request req;
    if (read_n(c, reinterpret_cast<char *>(prefix), 2, false)) {
      std::size_t len = (prefix[0] << 8) | prefix[1];
      std::string body(len, '\0');
      if (read_n(c, &body[0], len, false)) req.message = body;
      received_.push_back(req);
    }
    // The script answers a request: a driver that sent none (a refused
    // request) gets nothing.
    if (req.message.size() < 6) {
      testsys::close_sock(c);
      return;
    }
    for (const Step &s : script_) {
      if (stop_) break;
      if (s.kind == Step::kSleepMs) {
        for (int t = 0; t < s.ms && !stop_; t += 20)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else if (s.kind == Step::kClose) {
        testsys::close_sock(c);
        return;
      } else {
        std::string out = s.bytes(req);
        testsys::send_some(c, out.data(), out.size());
      }
    }
    // Hold the connection until the driver closes it (or the test ends).
    char sink[256];
    while (!stop_ && wait_readable(c, 100000)) {
      if (testsys::recv_some(c, sink, sizeof sink) <= 0) break;
    }
    testsys::close_sock(c);
  }

  std::vector<Step> script_;
  testsys::Sock fd_ = testsys::kNoSock;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Request> received_;
  std::size_t firstRead_ = 0;
};

}  // namespace drvtest
