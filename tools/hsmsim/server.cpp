// server.cpp - event loop over all connections (epoll), deadlines, the
// connection cap and the worker pool.
#include "server.h"

#include "log.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// epoll tokens below kFirstConnection name the loop's own descriptors;
// connections get increasing ids that are never reused, so an event for a
// connection closed earlier in the same batch finds nothing.
constexpr std::uint64_t kListener = 0, kStop = 1, kWake = 2, kFirstConnection = 16;

// How long accepting pauses when the process is out of descriptors (or
// memory), unless a connection closes first.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// How long a stop waits for the commands in progress.
constexpr auto kStopGrace = std::chrono::seconds(30);
// Descriptors the simulator needs besides its connections.
constexpr int kSpareDescriptors = 32;

enum class State { Reading, Busy, Writing };
enum class Next { Read, Write, Close };

struct Conn {
  std::uint64_t id = 0;
  int fd = -1;
  State state = State::Reading;
  Secret in;              // length prefix and message, as far as read
  std::size_t have = 0;   // bytes of `in` filled
  std::size_t want = 2;   // bytes the current message needs, prefix included
  Secret out;             // prefix and response not yet written
  std::size_t out_at = 0;
  bool has_deadline = false;
  Clock::time_point deadline;
  Clock::time_point started;  // when the request was complete, for the log
};

// At most one line per second for an event that can repeat at the rate of
// incoming connections; the lines in between are counted.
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
  // Event loop side.
  bool add(int fd, std::uint64_t token, std::uint32_t events);
  void arm(Conn &c, std::uint32_t events);
  void set_deadline(Conn &c, Clock::time_point when);
  void clear_deadline(Conn &c);
  void accept_some(Clock::time_point now);
  void pause_accepting(Clock::time_point now, int err);
  void resume_accepting();
  void on_readable(Conn &c, Clock::time_point now);
  void on_writable(Conn &c, Clock::time_point now);
  void dispatch(Conn &c, Clock::time_point now);
  void finish(Conn &c, Next next, Clock::time_point now);
  void collect_done();
  void expire(Clock::time_point now);
  void begin_stop(Clock::time_point now);
  void close_conn(Conn &c);
  int wait_timeout(Clock::time_point now) const;
  void start_workers();
  void raise_descriptor_limit();

  // Worker side: runs one request of a Busy connection.
  void worker();
  Next run_request(Conn &c);

  Context &ctx_;
  int lfd_;
  int stop_fd_;
  ServerOptions opt_;
  int ep_ = -1;
  int wake_fd_ = -1;

  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
  std::uint64_t next_id_ = kFirstConnection;
  std::size_t busy_ = 0;  // connections whose request is queued or running
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;
  bool stopping_ = false;
  Clock::time_point stop_by_;
  Throttle refused_, accept_failed_;

  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Conn *> jobs_;                  // guarded by mu_
  std::vector<std::pair<Conn *, Next>> done_;  // guarded by mu_
  bool quit_ = false;                          // guarded by mu_
};

bool Server::add(int fd, std::uint64_t token, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = token;
  return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Connections are registered one-shot: an event disarms the descriptor
// until the loop asks for the next one, so a connection whose request is
// running raises no events (nor a hung-up one a stream of them).
void Server::arm(Conn &c, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = c.id;
  if (::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev) != 0) {
    logf(Level::Error, "epoll: %s; closing a connection", std::strerror(errno));
    close_conn(c);
  }
}

void Server::set_deadline(Conn &c, Clock::time_point when) {
  clear_deadline(c);
  c.deadline = when;
  c.has_deadline = true;
  deadlines_.emplace(when, c.id);
}

void Server::clear_deadline(Conn &c) {
  if (c.has_deadline) deadlines_.erase({c.deadline, c.id});
  c.has_deadline = false;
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
// or memory) leaves fewer workers; with none at all, the loop runs each
// request itself, one at a time, rather than stop serving.
void Server::start_workers() {
  int n = opt_.threads;
  if (n <= 0) {
    unsigned hw = std::thread::hardware_concurrency();
    n = hw < 2 ? 2 : hw > 64 ? 64 : static_cast<int>(hw);
  }
  for (int i = 0; i < n; ++i) {
    try {
      workers_.emplace_back(&Server::worker, this);
    } catch (const std::system_error &e) {
      logf(Level::Warning, "cannot start worker thread %d of %d: %s", i + 1, n, e.what());
      break;
    }
  }
  if (workers_.empty()) {
    logf(Level::Warning, "no worker thread: requests are run one at a time by the main thread");
  }
}

int Server::run(const std::function<void()> &ready) {
  raise_descriptor_limit();
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ep_ < 0 || wake_fd_ < 0 || !add(lfd_, kListener, EPOLLIN) ||
      !add(stop_fd_, kStop, EPOLLIN) || !add(wake_fd_, kWake, EPOLLIN)) {
    logf(Level::Error, "event loop: %s", std::strerror(errno));
    return 1;
  }
  start_workers();
  if (ready) ready();

  std::vector<epoll_event> events(256);
  for (;;) {
    Clock::time_point now = Clock::now();
    int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), wait_timeout(now));
    if (n < 0 && errno != EINTR) {
      logf(Level::Error, "epoll_wait: %s", std::strerror(errno));
      break;
    }
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::uint64_t token = events[i].data.u64;
      if (token == kListener) {
        if (!stopping_) accept_some(now);
      } else if (token == kStop) {
        if (!stopping_) begin_stop(now);
      } else if (token == kWake) {
        collect_done();
      } else {
        auto it = conns_.find(token);
        if (it == conns_.end()) continue;
        Conn &c = *it->second;
        if (c.state == State::Reading) on_readable(c, now);
        else if (c.state == State::Writing) on_writable(c, now);
      }
    }
    now = Clock::now();
    if (accept_paused_ && !stopping_ && now >= accept_resume_) resume_accepting();
    expire(now);
    if (stopping_ && (busy_ == 0 || now >= stop_by_)) break;
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (busy_ > 0) {
    // A command still running (a large key generation) would hold the exit.
    logf(Level::Warning, "connections still busy at exit");
    std::fflush(stderr);
    _exit(0);
  }
  for (auto &t : workers_) t.join();
  while (!conns_.empty()) close_conn(*conns_.begin()->second);
  ::close(wake_fd_);
  ::close(ep_);
  return stopping_ ? 0 : 1;
}

int Server::wait_timeout(Clock::time_point now) const {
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
  // Rounded up, so that the loop does not wake just before the deadline.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now +
                                                                  std::chrono::microseconds(999));
  return ms.count() > 60000 ? 60000 : static_cast<int>(ms.count());
}

void Server::accept_some(Clock::time_point now) {
  // A bounded batch per wake-up keeps a flood of connections from starving
  // the requests of those already open.
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      // Out of descriptors or memory: the listener stays readable, so
      // retrying at once would spin. Pause until a connection closes or
      // the back-off passes.
      pause_accepting(now, err);
      return;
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
    if (!add(fd, c->id, EPOLLIN | EPOLLONESHOT)) {
      logf(Level::Error, "epoll: %s; closing a new connection", std::strerror(errno));
      ::close(fd);
      continue;
    }
    Conn &ref = *c;
    conns_.emplace(ref.id, std::move(c));
    set_deadline(ref, now + std::chrono::seconds(opt_.idle_timeout));
    logf(Level::Debug, "connection %llu accepted, %zu open",
         static_cast<unsigned long long>(ref.id), conns_.size());
  }
}

void Server::pause_accepting(Clock::time_point now, int err) {
  if (accept_failed_.due(now)) {
    logf(Level::Warning, "accept failed %lu time(s): %s; %zu connections open, pausing",
         accept_failed_.count, std::strerror(err), conns_.size());
    accept_failed_.count = 0;
  }
  epoll_event ev{};
  ev.data.u64 = kListener;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, lfd_, &ev);
  accept_paused_ = true;
  accept_resume_ = now + kAcceptBackoff;
}

void Server::resume_accepting() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListener;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, lfd_, &ev);
  accept_paused_ = false;
}

void Server::on_readable(Conn &c, Clock::time_point now) {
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
      close_conn(c);
      return;
    }
    if (c.have == 0) {
      // The first byte of a message starts its deadline.
      set_deadline(c, now + std::chrono::seconds(opt_.message_deadline));
    }
    c.have += static_cast<std::size_t>(r);
    if (c.have == 2 && c.want == 2) {
      std::size_t n = (static_cast<std::size_t>(c.in[0]) << 8) | c.in[1];
      // The prefix can announce up to 65535 bytes; a message above the
      // limit is read whole and refused, which keeps the stream in step.
      c.want = 2 + n;
      if (c.in.size() < c.want) c.in.resize(c.want);
    }
    if (c.have == c.want) {
      dispatch(c, now);
      return;
    }
  }
  arm(c, EPOLLIN);
}

void Server::dispatch(Conn &c, Clock::time_point now) {
  clear_deadline(c);
  c.state = State::Busy;
  c.started = now;
  ++busy_;
  if (workers_.empty()) {
    finish(c, run_request(c), Clock::now());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(&c);
  }
  cv_.notify_one();
}

void Server::collect_done() {
  std::uint64_t count;
  ssize_t r = ::read(wake_fd_, &count, sizeof count);
  (void)r;
  std::vector<std::pair<Conn *, Next>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done.swap(done_);
  }
  Clock::time_point now = Clock::now();
  for (auto &d : done) finish(*d.first, d.second, now);
}

void Server::finish(Conn &c, Next next, Clock::time_point now) {
  --busy_;
  if (next == Next::Close || (stopping_ && next == Next::Read)) {
    close_conn(c);
  } else if (next == Next::Write) {
    c.state = State::Writing;
    set_deadline(c, now + std::chrono::seconds(opt_.message_deadline));
    arm(c, EPOLLOUT);
  } else {
    c.state = State::Reading;
    set_deadline(c, now + std::chrono::seconds(opt_.idle_timeout));
    arm(c, EPOLLIN);
  }
}

void Server::on_writable(Conn &c, Clock::time_point now) {
  while (c.out_at < c.out.size()) {
    ssize_t w = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm(c, EPOLLOUT);
      return;
    }
    if (w <= 0) {
      close_conn(c);
      return;
    }
    c.out_at += static_cast<std::size_t>(w);
  }
  OPENSSL_cleanse(c.out.data(), c.out.size());
  c.out.clear();
  c.out_at = 0;
  if (stopping_) {
    close_conn(c);
    return;
  }
  c.state = State::Reading;
  set_deadline(c, now + std::chrono::seconds(opt_.idle_timeout));
  arm(c, EPOLLIN);
}

void Server::expire(Clock::time_point now) {
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    auto it = conns_.find(deadlines_.begin()->second);
    if (it == conns_.end()) {
      deadlines_.erase(deadlines_.begin());
      continue;
    }
    Conn &c = *it->second;
    if (c.state == State::Writing) {
      logf(Level::Warning, "answer not taken within %d s; closing the connection",
           opt_.message_deadline);
    } else if (c.have > 0) {
      logf(Level::Warning,
           "message not complete within %d s (%zu of %zu bytes); closing the connection",
           opt_.message_deadline, c.have, c.want);
    } else {
      logf(Level::Info, "connection idle for %d s; closing it", opt_.idle_timeout);
    }
    close_conn(c);
  }
}

void Server::begin_stop(Clock::time_point now) {
  logf(Level::Info, "stopping");
  stopping_ = true;
  stop_by_ = now + kStopGrace;
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, lfd_, nullptr);
  ::close(lfd_);
  lfd_ = -1;
  // Requests not started yet are dropped with their connections; those
  // running finish and send their answers.
  std::deque<Conn *> queued;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued.swap(jobs_);
  }
  for (Conn *c : queued) {
    --busy_;
    close_conn(*c);
  }
  std::vector<Conn *> idle;
  for (auto &kv : conns_) {
    if (kv.second->state != State::Busy) idle.push_back(kv.second.get());
  }
  for (Conn *c : idle) close_conn(*c);
}

void Server::close_conn(Conn &c) {
  clear_deadline(c);
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  std::uint64_t id = c.id;
  conns_.erase(id);  // the buffers wipe themselves as they are freed
  // A descriptor came free: accepting may go on.
  if (accept_paused_ && !stopping_) resume_accepting();
}

void Server::worker() {
  for (;;) {
    Conn *c = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      c = jobs_.front();
      jobs_.pop_front();
    }
    Next next = run_request(*c);
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_.emplace_back(c, next);
    }
    std::uint64_t one = 1;
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;
  }
}

// run_request answers the complete message of c and writes as much of the
// answer as the socket takes at once; the rest is left for the loop.
Next Server::run_request(Conn &c) {
  std::size_t n = c.want - 2;
  std::string response;
  Outcome outcome;
  bool answered = handle_message(ctx_, c.in.data() + 2, n, &response, &outcome);
  OPENSSL_cleanse(c.in.data(), c.have);
  c.have = 0;
  c.want = 2;
  // A buffer grown for an oversized message is not kept for an idle peer.
  if (c.in.capacity() > 2 + kMaxMessage) Secret().swap(c.in);
  if (c.in.size() < 2) c.in.resize(2);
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
  long us = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.started).count());
  bool good = std::strcmp(outcome.error, "00") == 0;
  logf(good ? Level::Info : Level::Warning, "command %c%c error %s request %zu bytes %ld us",
       std::isprint(static_cast<unsigned char>(outcome.code[0])) ? outcome.code[0] : '?',
       std::isprint(static_cast<unsigned char>(outcome.code[1])) ? outcome.code[1] : '?',
       outcome.error, n, us);
  if (failed) return Next::Close;
  if (c.out_at < c.out.size()) return Next::Write;
  OPENSSL_cleanse(c.out.data(), c.out.size());
  c.out.clear();
  return Next::Read;
}

}  // namespace

int serve(Context &ctx, int listen_fd, int stop_fd, const ServerOptions &options,
          const std::function<void()> &ready) {
  Server server(ctx, listen_fd, stop_fd, options);
  return server.run(ready);
}

}  // namespace hsmsim
