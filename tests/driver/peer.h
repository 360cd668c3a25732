// peer.h - a scripted HSM peer for the exchange tests: listens on a loopback
// port, takes one connection, reads the request message and plays its
// script of replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hsm_helpers.h"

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
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ok_ = ok_ && ::listen(fd_, 4) == 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
      port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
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
  bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    while (ms > 0 && !stop_) {
      int rc = ::poll(&p, 1, 50);
      if (rc > 0) return true;
      ms -= 50;
    }
    return false;
  }
  bool read_n(int c, char *buf, std::size_t n, bool first) {
    std::size_t got = 0;
    while (got < n) {
      if (!wait_readable(c, 5000)) return false;
      ssize_t r = ::recv(c, buf + got, n - got, 0);
      if (r <= 0) return false;
      if (first && got == 0) firstRead_ = static_cast<std::size_t>(r);
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  void run() {
    if (!wait_readable(fd_, 10000)) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // Peek so that the size of the first segment can be seen.
    char peekBuf[9000];
    if (wait_readable(c, 5000)) {
      ssize_t n = ::recv(c, peekBuf, sizeof peekBuf, MSG_PEEK);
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
      ::close(c);
      return;
    }
    for (const Step &s : script_) {
      if (stop_) break;
      if (s.kind == Step::kSleepMs) {
        for (int t = 0; t < s.ms && !stop_; t += 20)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else if (s.kind == Step::kClose) {
        ::close(c);
        return;
      } else {
        std::string out = s.bytes(req);
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
    // Hold the connection until the driver closes it (or the test ends).
    char sink[256];
    while (!stop_ && wait_readable(c, 100000)) {
      if (::recv(c, sink, sizeof sink, 0) <= 0) break;
    }
    ::close(c);
  }

  std::vector<Step> script_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Request> received_;
  std::size_t firstRead_ = 0;
};

}  // namespace drvtest
