// hsm_proxy.h - a peer between the library and the HSM simulator that
// passes each request on and spoils the response as told: garbage, a close
// in the middle of the frame, a trickle of one byte at a time, silence, or
// a refusal with the HSM error code 99. Given a command code and an error
// code, it also answers the first request of that command with that error
// (one step of a composed operation refused by a real exchange).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "stack.h"
#include "support/sys.h"

namespace e2e {

enum class Fault { kNone, kGarbage, kCloseMidFrame, kTrickle, kSilent, kRefuse99 };

class FaultProxy {
 public:
  explicit FaultProxy(int simPort, std::string refuseCommand = "", std::string refuseError = "")
      : simPort_(simPort),
        refuseCommand_(std::move(refuseCommand)),
        refuseError_(std::move(refuseError)) {
    for (int attempt = 0; attempt < 20 && fd_ == testsys::kNoSock; ++attempt) {
      int port = e2e::closed_port();
      fd_ = testsys::listen_on(port);
      if (fd_ != testsys::kNoSock) port_ = port;
    }
    if (fd_ != testsys::kNoSock) thread_ = std::thread([this] { run(); });
  }
  ~FaultProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    testsys::close_sock(fd_);
  }
  int port() const { return port_; }
  void set(Fault f, int trickleMs = 0) {
    trickleMs_ = trickleMs;
    fault_ = f;
  }
  // Responses spoiled so far.
  int injected() const { return injected_; }
  // Whether the first request of the command given was refused.
  bool refused() const { return refused_; }

 private:
  using Sock = testsys::Sock;
  static bool send_all(Sock s, const std::string &data) {
    return testsys::send_some(s, data.data(), data.size()) == static_cast<long>(data.size());
  }
  bool read_n(Sock fd, char *buf, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      if (stop_ || !testsys::wait_readable(fd, 10000)) return false;
      long r = testsys::recv_some(fd, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  bool read_msg(Sock fd, std::string *out) {
    unsigned char pre[2];
    if (!read_n(fd, reinterpret_cast<char *>(pre), 2)) return false;
    std::string body((pre[0] << 8) | pre[1], '\0');
    if (!body.empty() && !read_n(fd, &body[0], body.size())) return false;
    *out = std::string(reinterpret_cast<char *>(pre), 2) + body;
    return true;
  }
  // The response to msg (prefix included) with error code error: the
  // request's header and trace, its response code.
  static std::string refusal(const std::string &msg, const std::string &error) {
    const std::string body = msg.substr(2);
    std::string code = body.substr(4, 2);
    code[1] = static_cast<char>(code[1] + 1);
    std::string rsp = body.substr(0, 4) + code + error + "\x19" +
                      body.substr(body.size() - 7, 6) + std::string(1, '\0');
    return std::string(1, static_cast<char>(rsp.size() >> 8)) +
           static_cast<char>(rsp.size() & 0xFF) + rsp;
  }
  std::string forward(const std::string &msg) {
    Sock s = testsys::connect_loopback(simPort_);
    std::string rsp;
    if (s != testsys::kNoSock && send_all(s, msg)) read_msg(s, &rsp);
    testsys::close_sock(s);
    return rsp;
  }
  void serve(Sock c) {
    std::string msg;
    if (!read_msg(c, &msg)) return;
    Fault f = fault_;
    if (f == Fault::kSilent) {
      ++injected_;
      return;  // the caller closes after its time-out
    }
    if (msg.size() >= 2 + 6 + 8) {
      const bool first = !refuseCommand_.empty() && !refused_ &&
                         msg.compare(2 + 4, 2, refuseCommand_) == 0;
      if (first || f == Fault::kRefuse99) {
        if (first) refused_ = true;
        ++injected_;
        send_all(c, refusal(msg, first ? refuseError_ : "99"));
        return;
      }
    }
    std::string rsp = forward(msg);
    if (rsp.size() < 3) return;
    switch (f) {
      case Fault::kNone:
        break;
      case Fault::kGarbage:
        // A well-formed length prefix over bytes that are no HSM response.
        for (std::size_t i = 2; i < rsp.size(); ++i)
          rsp[i] = static_cast<char>((i * 37 + 11) & 0xFF);
        ++injected_;
        break;
      case Fault::kCloseMidFrame:
        rsp.resize(2 + (rsp.size() - 2) / 2);
        ++injected_;
        break;
      case Fault::kTrickle:
        ++injected_;
        for (char ch : rsp) {
          if (stop_ || testsys::send_some(c, &ch, 1) != 1) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(trickleMs_.load()));
        }
        return;
      case Fault::kSilent:
      case Fault::kRefuse99:
        return;
    }
    send_all(c, rsp);
  }
  void run() {
    while (!stop_) {
      if (!testsys::wait_readable(fd_, 50)) continue;
      Sock c = testsys::accept_conn(fd_);
      if (c == testsys::kNoSock) continue;
      serve(c);
      // Hold the connection until the driver closes its end (after its one
      // exchange, or after its time-out when nothing came).
      char sink[64];
      while (!stop_) {
        if (!testsys::wait_readable(c, 100)) continue;
        if (testsys::recv_some(c, sink, sizeof sink) <= 0) break;
      }
      testsys::close_sock(c);
    }
  }

  int simPort_;
  const std::string refuseCommand_, refuseError_;
  Sock fd_ = testsys::kNoSock;
  int port_ = 0;
  std::atomic<Fault> fault_{Fault::kNone};
  std::atomic<int> trickleMs_{0};
  std::atomic<int> injected_{0};
  std::atomic<bool> refused_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace e2e
