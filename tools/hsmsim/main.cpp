// main.cpp - hsmsim: a host security module simulator serving host commands
// over TCP. Reads the command line, the LMK and the state file, opens the
// listener and hands it to the server.
#include "crypto.h"
#include "keystore.h"
#include "log.h"
#include "notify.h"
#include "options.h"
#include "protocol.h"
#include "server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace hsmsim;

namespace {

// Read end and write end. The pair is global because a signal handler gets no argument through
// which to reach it.
int g_stop_pipe[2] = {-1, -1};

// Only write is called here, since it is async-signal-safe; logging or locking in a handler could
// deadlock.
void on_signal(int) {
  char c = 1;
  ssize_t r = ::write(g_stop_pipe[1], &c, 1);
  (void)r;
}

int open_listener(const std::string &host, const std::string &port, int *bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host AI_PASSIVE yields the wildcard addresses, and AI_NUMERICSERV keeps the port
  // from being looked up as a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    logf(Level::Error, "cannot resolve %s: %s", host.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  for (addrinfo *ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The first address that both binds and listens wins and the rest are not tried. A failed
    // socket is closed and fd reset, so fd is negative after the loop only if none worked.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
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
  // With port 0 the system picks the port, so it is read back from the socket rather than taken
  // from the option. It is in network byte order, hence ntohs below.
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  *bound_port = ss.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  std::string message;
  switch (parse_options(argc, argv, &opt, &message)) {
    case Command::Help:
    case Command::Version:
      std::fputs(message.c_str(), stdout);
      return 0;
    case Command::Error:
      std::fprintf(stderr, "hsmsim: %s\nTry 'hsmsim --help' for more information.\n",
                   message.c_str());
      return 2;
    case Command::Run:
      break;
  }
  set_log_level(opt.log_level.c_str());
  // This comes before the LMK and the state file, since loading them already needs random bytes
  // and ciphers.
  if (!crypto_init()) {
    logf(Level::Error, "OpenSSL lacks triple DES or a SHA digest");
    return 1;
  }
  Lmk lmk;
  std::string error;
  if (!lmk.load_or_create(opt.lmk_path, &error)) {
    logf(Level::Error, "LMK: %s", error.c_str());
    return 1;
  }
  if (opt.lmk_path.empty()) logf(Level::Warning, "no --lmk file: keys of this run die with it");
  // The store keeps a reference to lmk, so lmk must be declared first and thus be destroyed last.
  KeyStore keys(lmk);
  if (!keys.load(opt.state_path, &error)) {
    logf(Level::Error, "state: %s", error.c_str());
    return 1;
  }

  // The pipe must exist before the handlers are installed, or an early signal would write to
  // descriptor -1.
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  int bound = 0;
  int lfd = open_listener(opt.host, opt.port, &bound);
  if (lfd < 0) return 1;
  Context ctx{lmk, keys};
  // The port goes out once requests can be served.
  return serve(ctx, lfd, g_stop_pipe[0], opt.server, [&] {
    std::printf("%d\n", bound);
    // Standard output is fully buffered when it is a pipe, so without the flush a parent waiting
    // for the port would not see it.
    std::fflush(stdout);
    logf(Level::Info, "listening on %s port %d, LMK check %s", opt.host.c_str(), bound,
         lmk.check().substr(0, 6).c_str());
    // A Type=notify unit counts as started from here, not from the exec.
    std::string notify_error;
    if (!notify_service_manager("READY=1\nSTATUS=listening on port " + std::to_string(bound),
                                &notify_error))
      logf(Level::Warning, "readiness not reported: %s", notify_error.c_str());
  });
}
