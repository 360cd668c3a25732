// main.cpp - hsmsim: a host security module simulator serving host commands
// over TCP, one thread per connection.
#include "crypto.h"
#include "keystore.h"
#include "log.h"
#include "protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace hsmsim;

namespace {

int g_stop_pipe[2] = {-1, -1};

void on_signal(int) {
  char c = 1;
  ssize_t r = ::write(g_stop_pipe[1], &c, 1);
  (void)r;
}

// Live connections, so that a stop can wake their threads, and the threads
// themselves: each is joined once it has finished (OpenSSL frees its
// per-thread state only as the thread ends).
struct Connections {
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> fds;
  std::map<unsigned long, std::thread> threads;
  std::vector<unsigned long> finished;
  unsigned long next_id = 0;

  // join_finished joins the threads that have ended their connection.
  void join_finished() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (unsigned long id : finished) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      finished.clear();
    }
    for (auto &t : done) t.join();
  }
};

void usage() {
  std::fprintf(stderr,
               "usage: hsmsim --listen HOST:PORT [--lmk FILE] [--state FILE] "
               "[--log-level E|W|I|D]\n"
               "  PORT 0 picks a free port, printed on the first line of standard output.\n"
               "  An IPv6 host is written in brackets: [::1]:0\n");
}

bool split_host_port(const std::string &s, std::string *host, std::string *port) {
  if (!s.empty() && s[0] == '[') {
    std::size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
  } else {
    std::size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    *host = s.substr(0, colon);
    *port = s.substr(colon + 1);
  }
  return !port->empty() && port->find_first_not_of("0123456789") == std::string::npos;
}

int open_listener(const std::string &host, const std::string &port, int *bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    logf(Level::Error, "cannot resolve %s: %s", host.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  for (addrinfo *ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) {
    logf(Level::Error, "cannot listen on %s:%s: %s", host.c_str(), port.c_str(),
         std::strerror(errno));
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  *bound_port = ss.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return fd;
}

// Reads exactly n bytes; false at end of stream, on a timeout or an error.
bool read_exact(int fd, unsigned char *p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const char *p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void serve(Context &ctx, int fd, unsigned long id, Connections &conns) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that stops in the middle of a message, or stays silent for long,
  // loses its connection instead of holding a thread for ever.
  timeval tv{300, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  // The prefix can announce up to 65535 bytes; a message above the limit is
  // read whole and refused, which keeps the stream in step.
  Secret buf(65535);
  std::string response, out;
  for (;;) {
    unsigned char prefix[2];
    if (!read_exact(fd, prefix, 2)) break;
    std::size_t n = (static_cast<std::size_t>(prefix[0]) << 8) | prefix[1];
    if (!read_exact(fd, buf.data(), n)) {
      logf(Level::Warning, "connection closed in the middle of a message (%zu bytes announced)",
           n);
      break;
    }
    auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    if (!handle_message(ctx, buf.data(), n, &response, &outcome)) {
      logf(Level::Warning, "message of %zu bytes without header and command; closing", n);
      break;
    }
    out.clear();
    out.push_back(static_cast<char>(response.size() >> 8));
    out.push_back(static_cast<char>(response.size() & 0xff));
    out += response;
    OPENSSL_cleanse(&response[0], response.size());
    OPENSSL_cleanse(buf.data(), n);
    bool sent = write_all(fd, out.data(), out.size());
    OPENSSL_cleanse(&out[0], out.size());
    long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    bool good = std::strcmp(outcome.error, "00") == 0;
    logf(good ? Level::Info : Level::Warning, "command %c%c error %s request %zu bytes %ld us",
         std::isprint(static_cast<unsigned char>(outcome.code[0])) ? outcome.code[0] : '?',
         std::isprint(static_cast<unsigned char>(outcome.code[1])) ? outcome.code[1] : '?',
         outcome.error, n, us);
    if (!sent) break;
  }
  std::lock_guard<std::mutex> lock(conns.mu);
  conns.fds.erase(fd);
  conns.finished.push_back(id);
  ::close(fd);
  conns.cv.notify_all();
}

}  // namespace

int main(int argc, char **argv) {
  std::string listen_at, lmk_path, state_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--listen") {
      listen_at = v;
    } else if (a == "--lmk") {
      lmk_path = v;
    } else if (a == "--state") {
      state_path = v;
    } else if (a == "--log-level") {
      if (!set_log_level(v.c_str())) {
        usage();
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }
  std::string host, port;
  if (!split_host_port(listen_at, &host, &port)) {
    usage();
    return 2;
  }
  if (!crypto_init()) {
    logf(Level::Error, "OpenSSL lacks triple DES or a SHA digest");
    return 1;
  }
  Lmk lmk;
  std::string error;
  if (!lmk.load_or_create(lmk_path, &error)) {
    logf(Level::Error, "LMK: %s", error.c_str());
    return 1;
  }
  if (lmk_path.empty()) logf(Level::Warning, "no --lmk file: keys of this run die with it");
  KeyStore keys(lmk);
  if (!keys.load(state_path, &error)) {
    logf(Level::Error, "state: %s", error.c_str());
    return 1;
  }

  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  int bound = 0;
  int lfd = open_listener(host, port, &bound);
  if (lfd < 0) return 1;
  std::printf("%d\n", bound);
  std::fflush(stdout);
  logf(Level::Info, "listening on %s port %d, LMK check %s", host.c_str(), bound,
       lmk.check().substr(0, 6).c_str());

  Context ctx{lmk, keys};
  Connections conns;
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {g_stop_pipe[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) break;
    if (!(p[0].revents & POLLIN)) continue;
    conns.join_finished();
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(conns.mu);
    conns.fds.insert(fd);
    unsigned long id = conns.next_id++;
    conns.threads.emplace(id, std::thread(serve, std::ref(ctx), fd, id, std::ref(conns)));
  }
  ::close(lfd);
  logf(Level::Info, "stopping");
  std::unique_lock<std::mutex> lock(conns.mu);
  for (int fd : conns.fds) ::shutdown(fd, SHUT_RDWR);
  // Commands in progress finish (a large key generation takes seconds).
  conns.cv.wait_for(lock, std::chrono::seconds(30), [&] { return conns.fds.empty(); });
  bool clean = conns.fds.empty();
  lock.unlock();
  if (!clean) {
    logf(Level::Warning, "connections still busy at exit");
    std::fflush(stderr);
    _exit(0);
  }
  conns.join_finished();
  return 0;
}
