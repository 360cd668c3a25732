// server.cpp - the connections: a pool of threads waiting on one epoll set,
// deadlines, the connection cap and accept back-off.
//
// Every descriptor is registered one-shot: the thread that takes an event
// owns that connection (reads it, runs a complete request, writes the
// answer) until it hands it back and re-arms it, so no connection is ever
// served by two threads and an idle one holds none. The main thread keeps
// time: it closes connections past their deadline, resumes accepting after
// a back-off, and handles the stop.
#include "server.h"

#include "log.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hsmsim {
namespace {

using Clock = std::chrono::steady_clock;

// epoll tokens below kFirstConnection name the server's own descriptors;
// connections get increasing ids that are never reused, so an event for a
// connection closed meanwhile finds nothing.
constexpr std::uint64_t kListener = 0, kQuit = 1, kFirstConnection = 16;

// How long accepting pauses when the process is out of descriptors (or
// memory), unless a connection closes first.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// How long a stop waits for the commands in progress.
constexpr auto kStopGrace = std::chrono::seconds(30);
// Descriptors the simulator needs besides its connections.
constexpr int kSpareDescriptors = 32;
// Requests answered in a row on one connection before it goes back to the
// pool, so that a peer pipelining without end does not keep a thread.
constexpr int kBurst = 64;

// What a connection waits for after a request.
enum class Next { Read, Write, Close };

struct Conn {
  std::uint64_t id = 0;
  int fd = -1;
  // Guarded by the server's mutex: whether a thread owns the connection,
  // and its place among the deadlines.
  bool owned = false;
  bool has_deadline = false;
  Clock::time_point deadline;
  // Touched only by the owning thread.
  Secret in;              // length prefix and message, as far as read
  std::size_t have = 0;   // bytes of `in` filled
  std::size_t want = 2;   // bytes the current message needs, prefix included
  Secret out;             // prefix and answer not yet written
  std::size_t out_at = 0;
  bool writing = false;
  Clock::time_point last_answer;    // or the accept: the idle time runs from here
  Clock::time_point message_start;  // first byte of the message being read
  Clock::time_point write_start;    // first attempt to write the pending answer
};

// At most one line per second for an event that can repeat at the rate of
// incoming connections; the ones in between are counted.
struct Throttle {
  Clock::time_point last{};
  unsigned long count = 0;
  bool due(Clock::time_point now) {
    ++count;
    if (last != Clock::time_point{} && now - last < std::chrono::seconds(1)) return false;
    last = now;
    return true;
  }
};

class Server {
 public:
  Server(Context &ctx, int listen_fd, int stop_fd, const ServerOptions &options)
      : ctx_(ctx), lfd_(listen_fd), stop_fd_(stop_fd), opt_(options) {}
  int run(const std::function<void()> &ready);

 private:
  void raise_descriptor_limit();
  void start_pollers();
  void poller();
  void handle(std::uint64_t token);
  void accept_some();
  void serve_read(Conn &c);
  void serve_write(Conn &c);
  Next run_request(Conn &c);
  void release(Conn &c, std::uint32_t events);
  void close_owned(Conn &c);

  // With mu_ held.
  bool arm_locked(int fd, std::uint64_t token, std::uint32_t events);
  void set_deadline_locked(Conn &c, Clock::time_point when);
  void close_locked(Conn &c);
  void expire_locked(Clock::time_point now);
  void resume_accepting_locked();
  void begin_stop_locked(Clock::time_point now);
  int wait_timeout_locked(Clock::time_point now) const;
  void tick_locked(Clock::time_point when);

  Context &ctx_;
  int lfd_;
  int stop_fd_;
  ServerOptions opt_;
  int ep_ = -1;
  int quit_fd_ = -1;  // readable: every poller leaves
  int tick_fd_ = -1;  // readable: the main thread looks at the time again

  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
  std::uint64_t next_id_ = kFirstConnection;
  std::size_t owned_ = 0;  // connections a thread is working on
  bool accepting_ = false;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;
  bool stopping_ = false;
  Clock::time_point stop_by_;
  Clock::time_point main_wakes_ = Clock::time_point::max();
  Throttle refused_, accept_failed_;

  std::vector<std::thread> pollers_;
};

bool Server::arm_locked(int fd, std::uint64_t token, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = token;
  return ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Server::set_deadline_locked(Conn &c, Clock::time_point when) {
  if (c.has_deadline && c.deadline == when) return;
  if (c.has_deadline) deadlines_.erase({c.deadline, c.id});
  c.deadline = when;
  c.has_deadline = true;
  deadlines_.emplace(when, c.id);
  tick_locked(when);
}

// tick_locked wakes the main thread when it would sleep past `when`.
void Server::tick_locked(Clock::time_point when) {
  if (when >= main_wakes_) return;
  main_wakes_ = when;
  std::uint64_t one = 1;
  ssize_t r = ::write(tick_fd_, &one, sizeof one);
  (void)r;
}

void Server::raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = static_cast<rlim_t>(opt_.max_connections) + kSpareDescriptors;
  if (lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= want ? want : lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur < want) {
    logf(Level::Warning,
         "descriptor limit %llu is below --max-connections %d plus %d; accepting pauses "
         "whenever descriptors run out",
         static_cast<unsigned long long>(lim.rlim_cur), opt_.max_connections,
         kSpareDescriptors);
  }
}

// Threads are made here only. One that cannot be made (a limit on processes
// or memory) leaves fewer; with none at all, the main thread serves the
// connections itself, one request at a time, rather than stop serving.
void Server::start_pollers() {
  int n = opt_.threads;
  if (n <= 0) {
    unsigned hw = std::thread::hardware_concurrency();
    n = hw < 2 ? 2 : hw > 64 ? 64 : static_cast<int>(hw);
  }
  for (int i = 0; i < n; ++i) {
    try {
      pollers_.emplace_back(&Server::poller, this);
    } catch (const std::system_error &e) {
      logf(Level::Warning, "cannot start worker thread %d of %d: %s", i + 1, n, e.what());
      break;
    }
  }
  if (pollers_.empty()) {
    logf(Level::Warning, "no worker thread: requests are run one at a time by the main thread");
  }
}

int Server::run(const std::function<void()> &ready) {
  raise_descriptor_limit();
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  quit_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  tick_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event lev{}, qev{};
  lev.events = EPOLLIN | EPOLLONESHOT;
  lev.data.u64 = kListener;
  qev.events = EPOLLIN;  // level-triggered: every poller sees it
  qev.data.u64 = kQuit;
  if (ep_ < 0 || quit_fd_ < 0 || tick_fd_ < 0 ||
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, lfd_, &lev) != 0 ||
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, quit_fd_, &qev) != 0) {
    logf(Level::Error, "event set: %s", std::strerror(errno));
    return 1;
  }
  start_pollers();
  const bool inline_serving = pollers_.empty();
  if (ready) ready();

  for (;;) {
    int timeout;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Clock::time_point now = Clock::now();
      timeout = wait_timeout_locked(now);
      main_wakes_ =
          timeout < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(timeout);
    }
    // Once stopping, the stop pipe (never drained) is left out of the wait.
    pollfd p[3] = {
        {stopping_ ? -1 : stop_fd_, POLLIN, 0}, {tick_fd_, POLLIN, 0}, {ep_, POLLIN, 0}};
    int r = ::poll(p, inline_serving ? 3 : 2, timeout);
    if (r < 0 && errno != EINTR) {
      logf(Level::Error, "poll: %s", std::strerror(errno));
      break;
    }
    if (r > 0 && (p[1].revents & POLLIN)) {
      std::uint64_t count;
      ssize_t n = ::read(tick_fd_, &count, sizeof count);
      (void)n;
    }
    if (inline_serving && r > 0 && (p[2].revents & POLLIN)) {
      epoll_event ev{};
      if (::epoll_wait(ep_, &ev, 1, 0) == 1 && ev.data.u64 != kQuit) handle(ev.data.u64);
    }
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point now = Clock::now();
    if (r > 0 && (p[0].revents & POLLIN) && !stopping_) begin_stop_locked(now);
    if (accept_paused_ && !stopping_ && now >= accept_resume_) resume_accepting_locked();
    expire_locked(now);
    if (stopping_ && (owned_ == 0 || now >= stop_by_)) break;
  }

  std::uint64_t one = 1;
  ssize_t w = ::write(quit_fd_, &one, sizeof one);
  (void)w;
  bool busy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy = owned_ > 0;
  }
  if (busy) {
    // A command still running (a large key generation) would hold the exit.
    logf(Level::Warning, "connections still busy at exit");
    std::fflush(stderr);
    _exit(0);
  }
  for (auto &t : pollers_) t.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!conns_.empty()) close_locked(*conns_.begin()->second);
    if (lfd_ >= 0) ::close(lfd_);
  }
  ::close(quit_fd_);
  ::close(tick_fd_);
  ::close(ep_);
  return stopping_ ? 0 : 1;
}

int Server::wait_timeout_locked(Clock::time_point now) const {
  bool any = false;
  Clock::time_point next{};
  auto consider = [&](Clock::time_point t) {
    if (!any || t < next) next = t;
    any = true;
  };
  if (!deadlines_.empty()) consider(deadlines_.begin()->first);
  if (accept_paused_ && !stopping_) consider(accept_resume_);
  if (stopping_) consider(stop_by_);
  if (!any) return -1;
  if (next <= now) return 0;
  // Rounded up, so that the wait does not end just before the deadline.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now +
                                                                  std::chrono::microseconds(999));
  return ms.count() > 60000 ? 60000 : static_cast<int>(ms.count());
}

void Server::poller() {
  for (;;) {
    epoll_event ev{};
    // One event at a time: a thread busy with a long command holds no
    // events that another thread could serve.
    int n = ::epoll_wait(ep_, &ev, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logf(Level::Error, "epoll_wait: %s", std::strerror(errno));
      return;
    }
    if (n == 0) continue;
    if (ev.data.u64 == kQuit) return;
    handle(ev.data.u64);
  }
}

void Server::handle(std::uint64_t token) {
  if (token == kListener) {
    accept_some();
    return;
  }
  Conn *c = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(token);
    if (it == conns_.end() || it->second->owned) return;
    c = it->second.get();
    c->owned = true;
    ++owned_;
    // An owned connection has no deadline (a long command must not leave a
    // past one behind for the main thread); release sets it anew.
    if (c->has_deadline) deadlines_.erase({c->deadline, c->id});
    c->has_deadline = false;
  }
  if (c->writing) {
    serve_write(*c);
  } else {
    serve_read(*c);
  }
}

void Server::accept_some() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    accepting_ = true;
  }
  // A bounded batch per event keeps a flood of connections from starving
  // the requests of those already open.
  bool pause = false;
  int err = 0;
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      // Out of descriptors or memory: the listener stays readable, so
      // retrying at once would spin. Pause until a connection closes or
      // the back-off passes.
      pause = true;
      break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point now = Clock::now();
    if (stopping_) {
      ::close(fd);
      break;
    }
    if (conns_.size() >= static_cast<std::size_t>(opt_.max_connections)) {
      // Closed at once rather than left in the backlog: the peer learns
      // now instead of after its own time-out.
      if (refused_.due(now)) {
        logf(Level::Warning, "refused %lu connection(s): %zu open, the --max-connections limit",
             refused_.count, conns_.size());
        refused_.count = 0;
      }
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->id = next_id_++;
    c->fd = fd;
    c->in.resize(2);
    c->last_answer = now;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = c->id;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      logf(Level::Error, "epoll: %s; closing a new connection", std::strerror(errno));
      ::close(fd);
      continue;
    }
    Conn &ref = *c;
    conns_.emplace(ref.id, std::move(c));
    set_deadline_locked(ref, now + std::chrono::seconds(opt_.idle_timeout));
    logf(Level::Debug, "connection %llu accepted, %zu open",
         static_cast<unsigned long long>(ref.id), conns_.size());
  }
  std::lock_guard<std::mutex> lock(mu_);
  accepting_ = false;
  Clock::time_point now = Clock::now();
  if (stopping_) {
    // The stop came during the batch and left the listener to us.
    ::close(lfd_);
    lfd_ = -1;
  } else if (pause) {
    if (accept_failed_.due(now)) {
      logf(Level::Warning, "accept failed %lu time(s): %s; %zu connections open, pausing",
           accept_failed_.count, std::strerror(err), conns_.size());
      accept_failed_.count = 0;
    }
    accept_paused_ = true;
    accept_resume_ = now + kAcceptBackoff;
    tick_locked(accept_resume_);
  } else {
    arm_locked(lfd_, kListener, EPOLLIN);
  }
}

void Server::resume_accepting_locked() {
  accept_paused_ = false;
  if (lfd_ >= 0 && !accepting_) arm_locked(lfd_, kListener, EPOLLIN);
}

void Server::serve_read(Conn &c) {
  int answered = 0;
  for (;;) {
    ssize_t r = ::recv(c.fd, c.in.data() + c.have, c.want - c.have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (r <= 0) {
      if (c.have > 2) {
        logf(Level::Warning,
             "connection closed in the middle of a message (%zu bytes announced, %zu came)",
             c.want - 2, c.have - 2);
      }
      close_owned(c);
      return;
    }
    if (c.have == 0) c.message_start = Clock::now();  // starts the message deadline
    c.have += static_cast<std::size_t>(r);
    if (c.have == 2 && c.want == 2) {
      std::size_t n = (static_cast<std::size_t>(c.in[0]) << 8) | c.in[1];
      // The prefix can announce up to 65535 bytes; a message above the
      // limit is read whole and refused, which keeps the stream in step.
      c.want = 2 + n;
      if (c.in.size() < c.want) c.in.resize(c.want);
    }
    if (c.have < c.want) continue;
    Next next = run_request(c);
    if (next == Next::Close) {
      close_owned(c);
      return;
    }
    if (next == Next::Write) {
      release(c, EPOLLOUT);
      return;
    }
    if (++answered == kBurst) break;
  }
  release(c, EPOLLIN);
}

void Server::serve_write(Conn &c) {
  while (c.out_at < c.out.size()) {
    ssize_t w = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      release(c, EPOLLOUT);
      return;
    }
    if (w <= 0) {
      close_owned(c);
      return;
    }
    c.out_at += static_cast<std::size_t>(w);
  }
  OPENSSL_cleanse(c.out.data(), c.out.size());
  c.out.clear();
  c.out_at = 0;
  c.writing = false;
  c.last_answer = Clock::now();
  release(c, EPOLLIN);
}

// release hands a connection back: its deadline follows from what it waits
// for, and it is re-armed for the next event. During a stop it is closed
// instead.
void Server::release(Conn &c, std::uint32_t events) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) {
    close_locked(c);
    return;
  }
  Clock::time_point when =
      c.writing      ? c.write_start + std::chrono::seconds(opt_.message_deadline)
      : c.have > 0   ? c.message_start + std::chrono::seconds(opt_.message_deadline)
                     : c.last_answer + std::chrono::seconds(opt_.idle_timeout);
  set_deadline_locked(c, when);
  c.owned = false;
  --owned_;
  if (!arm_locked(c.fd, c.id, events)) {
    logf(Level::Error, "epoll: %s; closing a connection", std::strerror(errno));
    close_locked(c);
  }
}

void Server::close_owned(Conn &c) {
  std::lock_guard<std::mutex> lock(mu_);
  close_locked(c);
}

void Server::close_locked(Conn &c) {
  if (c.has_deadline) deadlines_.erase({c.deadline, c.id});
  if (c.owned) --owned_;
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  std::uint64_t id = c.id;
  conns_.erase(id);  // the buffers wipe themselves as they are freed
  // A descriptor came free: accepting may go on.
  if (accept_paused_ && !stopping_) resume_accepting_locked();
  if (stopping_ && owned_ == 0) tick_locked(Clock::time_point::min());
}

void Server::expire_locked(Clock::time_point now) {
  std::vector<Conn *> due;
  for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) {
    auto c = conns_.find(it->second);
    if (c != conns_.end() && !c->second->owned) due.push_back(c->second.get());
  }
  for (Conn *c : due) {
    if (c->writing) {
      logf(Level::Warning, "answer not taken within %d s; closing the connection",
           opt_.message_deadline);
    } else if (c->have > 0) {
      logf(Level::Warning,
           "message not complete within %d s (%zu of %zu bytes); closing the connection",
           opt_.message_deadline, c->have, c->want);
    } else {
      logf(Level::Info, "connection idle for %d s; closing it", opt_.idle_timeout);
    }
    close_locked(*c);
  }
}

void Server::begin_stop_locked(Clock::time_point now) {
  logf(Level::Info, "stopping");
  stopping_ = true;
  stop_by_ = now + kStopGrace;
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, lfd_, nullptr);
  if (!accepting_) {
    ::close(lfd_);
    lfd_ = -1;
  }
  // Connections waiting for a request or an answer to be taken are closed;
  // those whose command is running finish it and send the answer.
  std::vector<Conn *> idle;
  for (auto &kv : conns_) {
    if (!kv.second->owned) idle.push_back(kv.second.get());
  }
  for (Conn *c : idle) close_locked(*c);
}

// run_request answers the complete message of c and writes as much of the
// answer as the socket takes at once; Write leaves the rest pending.
Next Server::run_request(Conn &c) {
  Clock::time_point started = Clock::now();
  std::size_t n = c.want - 2;
  std::string response;
  Outcome outcome;
  bool answered = handle_message(ctx_, c.in.data() + 2, n, &response, &outcome);
  OPENSSL_cleanse(c.in.data(), c.have);
  c.have = 0;
  c.want = 2;
  // A buffer grown for an oversized message is not kept for an idle peer.
  if (c.in.capacity() > 2 + kMaxMessage) {
    Secret small(2);
    c.in.swap(small);
  }
  if (!answered) {
    logf(Level::Warning, "message of %zu bytes without header and command; closing", n);
    return Next::Close;
  }
  c.out.resize(2 + response.size());
  c.out[0] = static_cast<unsigned char>(response.size() >> 8);
  c.out[1] = static_cast<unsigned char>(response.size() & 0xff);
  std::memcpy(c.out.data() + 2, response.data(), response.size());
  OPENSSL_cleanse(&response[0], response.size());
  c.out_at = 0;
  bool failed = false;
  while (c.out_at < c.out.size()) {
    ssize_t w = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (w <= 0) {
      failed = true;
      break;
    }
    c.out_at += static_cast<std::size_t>(w);
  }
  Clock::time_point now = Clock::now();
  long us = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - started).count());
  bool good = std::strcmp(outcome.error, "00") == 0;
  logf(good ? Level::Info : Level::Warning, "command %c%c error %s request %zu bytes %ld us",
       std::isprint(static_cast<unsigned char>(outcome.code[0])) ? outcome.code[0] : '?',
       std::isprint(static_cast<unsigned char>(outcome.code[1])) ? outcome.code[1] : '?',
       outcome.error, n, us);
  if (failed) return Next::Close;
  if (c.out_at < c.out.size()) {
    c.writing = true;
    c.write_start = now;
    return Next::Write;
  }
  OPENSSL_cleanse(c.out.data(), c.out.size());
  c.out.clear();
  c.last_answer = now;
  return Next::Read;
}

}  // namespace

int serve(Context &ctx, int listen_fd, int stop_fd, const ServerOptions &options,
          const std::function<void()> &ready) {
  Server server(ctx, listen_fd, stop_fd, options);
  return server.run(ready);
}

}  // namespace hsmsim
