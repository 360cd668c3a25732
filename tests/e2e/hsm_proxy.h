// hsm_proxy.h - peers between the library and the HSM simulator.
//
// FaultProxy passes each request on and spoils the response as told:
// garbage, a close in the middle of the frame, a trickle of one byte at a
// time, silence, a refusal with the HSM error code 99, or a scripted
// response (its code, error code and fields given, the request's header and
// trace around them). Given a command
// code and an error code, it also answers the first request of that command
// with that error (one step of a composed operation refused by a real
// exchange).
//
// MixingProxy serves kept connections, each on a thread of its own, and
// mixes their answers up as a confused HSM or link would: an answer sent
// twice, a replay of the connection's previous answer, a copy sent to
// another connection, an answer delivered to another connection only, or a
// late error answer without a trace before the answer.
//
// PeerServer listens on a free loopback port and serves each connection it
// accepts on a thread of its own, with the function it was given.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stack.h"
#include "support/sys.h"

namespace e2e {

// Reads n bytes, each piece within 10 s, until stop is set (looked at every
// 100 ms). False when the peer closed, went silent or stop was set.
inline bool read_exact(testsys::Sock fd, char *buf, std::size_t n, const std::atomic<bool> &stop) {
  for (std::size_t got = 0; got < n;) {
    int waited = 0;
    while (!stop && waited < 10000 && !testsys::wait_readable(fd, 100)) waited += 100;
    if (stop || waited >= 10000) return false;
    long r = testsys::recv_some(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// One message as the wire carries it, its 2-byte length prefix included.
inline bool read_message(testsys::Sock fd, std::string *out, const std::atomic<bool> &stop) {
  unsigned char pre[2];
  if (!read_exact(fd, reinterpret_cast<char *>(pre), 2, stop)) return false;
  std::string body((pre[0] << 8) | pre[1], '\0');
  if (!body.empty() && !read_exact(fd, &body[0], body.size(), stop)) return false;
  *out = std::string(reinterpret_cast<char *>(pre), 2) + body;
  return true;
}

inline bool send_all(testsys::Sock s, const std::string &data) {
  return testsys::send_some(s, data.data(), data.size()) == static_cast<long>(data.size());
}

enum class Fault { kNone, kGarbage, kCloseMidFrame, kTrickle, kSilent, kRefuse99, kScripted };

// A loopback listener on a free port below 32768, its port in *port;
// kNoSock when none.
inline testsys::Sock listen_free(int *port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int p = closed_port();
    testsys::Sock fd = testsys::listen_on(p);
    if (fd != testsys::kNoSock) {
      *port = p;
      return fd;
    }
  }
  return testsys::kNoSock;
}

// A listener on a free loopback port whose connections are each served on
// a thread of their own by serve (given the connection and the stop flag,
// set when the server is destroyed; the connection is serve's to close).
class PeerServer {
 public:
  using Serve = std::function<void(testsys::Sock, const std::atomic<bool> &stop)>;
  explicit PeerServer(Serve serve) : serve_(std::move(serve)) {
    fd_ = listen_free(&port_);
    if (fd_ != testsys::kNoSock) acceptor_ = std::thread([this] { run(); });
  }
  ~PeerServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto &w : workers_) w.join();
    testsys::close_sock(fd_);
  }
  PeerServer(const PeerServer &) = delete;
  PeerServer &operator=(const PeerServer &) = delete;
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      if (!testsys::wait_readable(fd_, 50)) continue;
      testsys::Sock c = testsys::accept_conn(fd_);
      if (c != testsys::kNoSock) workers_.emplace_back([this, c] { serve_(c, stop_); });
    }
  }
  const Serve serve_;
  testsys::Sock fd_ = testsys::kNoSock;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

class FaultProxy {
 public:
  explicit FaultProxy(int simPort, std::string refuseCommand = "", std::string refuseError = "")
      : simPort_(simPort),
        refuseCommand_(std::move(refuseCommand)),
        refuseError_(std::move(refuseError)) {
    fd_ = listen_free(&port_);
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
  // Answers every request with the response code, error code and fields
  // given (as "EX000000"), between the request's header and its trailer.
  void script(const std::string &body) {
    {
      std::lock_guard<std::mutex> g(scriptLock_);
      script_ = body;
    }
    fault_ = Fault::kScripted;
  }
  // Responses spoiled so far.
  int injected() const { return injected_; }
  // Whether the first request of the command given was refused.
  bool refused() const { return refused_; }

 private:
  using Sock = testsys::Sock;
  bool read_msg(Sock fd, std::string *out) { return read_message(fd, out, stop_); }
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
  // The response to msg (prefix included) with the scripted body.
  static std::string scripted(const std::string &msg, const std::string &body) {
    const std::string req = msg.substr(2);
    std::string rsp =
        req.substr(0, 4) + body + "\x19" + req.substr(req.size() - 7, 6) + std::string(1, '\0');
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
      if (f == Fault::kScripted) {
        std::string body;
        {
          std::lock_guard<std::mutex> g(scriptLock_);
          body = script_;
        }
        ++injected_;
        send_all(c, scripted(msg, body));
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
      case Fault::kScripted:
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
  std::mutex scriptLock_;
  std::string script_;
  std::atomic<int> trickleMs_{0};
  std::atomic<int> injected_{0};
  std::atomic<bool> refused_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How MixingProxy treats one answer, in percent of the answers: the rest
// pass unchanged.
struct Mixing {
  int duplicate = 15;   // sent, and sent again 0 to 3 ms later
  int replay = 15;      // the connection's previous answer first, then this one
  int copy = 15;        // sent, and a copy sent to another connection
  int misdeliver = 5;   // sent to another connection only
  // Of the answers after a connection's first: a late HSM error answer
  // without a trace first ("15", header and code of the connection's
  // previous answer), then this one.
  int staleError = 0;
};

class MixingProxy {
 public:
  MixingProxy(int simPort, unsigned seed, Mixing mix = Mixing())
      : simPort_(simPort), mix_(mix), rng_(seed) {
    fd_ = listen_free(&port_);
    if (fd_ != testsys::kNoSock) acceptor_ = std::thread([this] { run(); });
  }
  ~MixingProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> g(lock_);
      workers.swap(workers_);
    }
    for (auto &w : workers) w.join();
    testsys::close_sock(fd_);
  }
  int port() const { return port_; }
  // Answers spoiled so far (duplicated, replayed, copied or misdelivered).
  int spoiled() const { return spoiled_; }
  int accepted() const { return accepted_; }

 private:
  using Sock = testsys::Sock;
  struct Client {
    Sock sock;
    std::mutex writing;  // one message at a time, and none after the close
    bool open = true;
    explicit Client(Sock s) : sock(s) {}
    void send(const std::string &msg) {
      std::lock_guard<std::mutex> g(writing);
      if (open) send_all(sock, msg);
    }
    void close() {
      std::lock_guard<std::mutex> g(writing);
      open = false;
      testsys::close_sock(sock);
    }
  };

  int draw(int n) {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(rng_() % static_cast<unsigned>(n));
  }
  // Another open connection than me, or null when there is none.
  std::shared_ptr<Client> other(const Client *me) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::shared_ptr<Client>> others;
    for (auto &c : clients_)
      if (c.get() != me) others.push_back(c);
    if (others.empty()) return nullptr;
    return others[rng_() % others.size()];
  }

  void serve(std::shared_ptr<Client> me) {
    Sock up = testsys::connect_loopback(simPort_);
    std::string previous;
    std::string msg, rsp;
    while (up != testsys::kNoSock && read_message(me->sock, &msg, stop_)) {
      if (!send_all(up, msg) || !read_message(up, &rsp, stop_)) break;
      if (mix_.staleError > 0 && !previous.empty() && draw(100) < mix_.staleError) {
        ++spoiled_;
        const std::string body = previous.substr(2, 6) + "15";
        me->send(std::string(1, '\0') + static_cast<char>(body.size()) + body);
        me->send(rsp);
        previous = rsp;
        continue;
      }
      int r = draw(100);
      std::shared_ptr<Client> to;
      if (r < mix_.duplicate) {
        ++spoiled_;
        me->send(rsp);
        std::this_thread::sleep_for(std::chrono::microseconds(draw(3000)));
        me->send(rsp);
      } else if ((r -= mix_.duplicate) < mix_.replay && !previous.empty()) {
        ++spoiled_;
        me->send(previous);
        me->send(rsp);
      } else if ((r -= mix_.replay) < mix_.copy && (to = other(me.get()))) {
        ++spoiled_;
        me->send(rsp);
        to->send(rsp);
      } else if ((r -= mix_.copy) < mix_.misdeliver && (to = other(me.get()))) {
        ++spoiled_;
        to->send(rsp);
      } else {
        me->send(rsp);
      }
      previous = rsp;
    }
    testsys::close_sock(up);
    {
      std::lock_guard<std::mutex> g(lock_);
      for (auto it = clients_.begin(); it != clients_.end(); ++it)
        if (it->get() == me.get()) {
          clients_.erase(it);
          break;
        }
    }
    me->close();
  }
  void run() {
    while (!stop_) {
      if (!testsys::wait_readable(fd_, 50)) continue;
      Sock c = testsys::accept_conn(fd_);
      if (c == testsys::kNoSock) continue;
      ++accepted_;
      auto client = std::make_shared<Client>(c);
      std::lock_guard<std::mutex> g(lock_);
      clients_.push_back(client);
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  const int simPort_;
  const Mixing mix_;
  Sock fd_ = testsys::kNoSock;
  int port_ = 0;
  std::mutex lock_;  // clients_, workers_, rng_
  std::mt19937 rng_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  std::atomic<int> spoiled_{0};
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace e2e
