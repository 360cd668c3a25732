// net.cpp - the socket seam over BSD sockets.
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <new>

#include "shared/side.h"

namespace platform {

namespace {

#ifdef MSG_NOSIGNAL
// Sending on a connection the peer has closed then fails with EPIPE instead of raising SIGPIPE,
// whose default action ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

int poll_one(int fd, short events, int timeoutMs) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  for (;;) {
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    // Errors and hang-ups count as ready too: 1 means the next call will not block, not that it
    // will succeed.
    return 1;
  }
}

}  // namespace

using side::to_ms;

int sock_startup(bool *badVersion) {
  if (badVersion) *badVersion = false;
#ifndef MSG_NOSIGNAL
  static std::once_flag once;
  // Without the send flag the signal has to be ignored for the whole process, which once is enough
  // to do.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
#endif
  return 0;
}

namespace {

// The stream addresses of host and port that getaddrinfo gives with flags.
int lookup(const char *host, const char *port, int flags, std::vector<SockAddress> *out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo *res = nullptr;
  int rc = ::getaddrinfo(host, port, &hints, &res);
  if (rc != 0) return rc;
  side::copy_addresses(res, out);
  ::freeaddrinfo(res);
  // An empty list counts as a failure, so a result of 0 promises at least one address.
  return out->empty() ? EAI_NONAME : 0;
}

}  // namespace

int sock_resolve(const char *host, const char *port, std::vector<SockAddress> *out) {
  out->clear();
  // A numeric address needs no look-up: AI_ADDRCONFIG would ask the kernel
  // for the interface list at every connection.
  int rc = lookup(host, port, AI_NUMERICHOST, out);
  if (rc != 0) rc = lookup(host, port, AI_ADDRCONFIG, out);
  if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY || rc == EAI_FAMILY) {
    // Without a configured address of a family (a container with loopback
    // only), AI_ADDRCONFIG hides even "::1"; ask again without it.
    rc = lookup(host, port, 0, out);
  }
  return rc;
}

// With AI_NUMERICHOST a host name fails at once instead of reaching a name server, so
// sock_resolve_within can try this on the caller's own thread before it takes a lock or starts a
// look-up.
int side::resolve_numeric(const char *host, const char *port, std::vector<SockAddress> *out) {
  return lookup(host, port, AI_NUMERICHOST, out);
}

namespace {

// Lives on the heap because start_pinned may have returned before the new thread reads it; the
// thread frees it.
struct PinnedStart {
  bool (*body)(void *);
  void *arg;
};

void *pinned_entry(void *p) {
  PinnedStart start = *static_cast<PinnedStart *>(p);
  delete static_cast<PinnedStart *>(p);
  // Given up on (true): the hold on the library is kept, since dropping it
  // here could unmap the code this thread returns into.
  start.body(start.arg);
  return nullptr;
}

}  // namespace

// On true, body runs on the new thread and the caller ends with join_pinned or detach_pinned. On
// false, body never runs and arg still belongs to the caller.
bool side::start_pinned(bool (*body)(void *), void *arg, PinnedThread *out) {
  *out = PinnedThread();
  // A reference to the object that holds this code (the shared library, or
  // the program it is linked into), so that a dlclose meanwhile cannot
  // unmap it.
  Dl_info info{};
  // RTLD_NOLOAD maps nothing new; it only adds a reference to an object already loaded, which one
  // dlclose gives back.
  if (::dladdr(reinterpret_cast<void *>(&pinned_entry), &info) && info.dli_fname)
    out->pin = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  auto *start = new (std::nothrow) PinnedStart{body, arg};
  pthread_t id;
  if (!start || ::pthread_create(&id, nullptr, pinned_entry, start) != 0) {
    // No thread took the start block over, so it is freed here; it is null when the allocation was
    // what failed.
    delete start;
    if (out->pin) ::dlclose(out->pin);
    out->pin = nullptr;
    return false;
  }
  // pthread_t has no portable "none" value, so the id is kept behind a pointer and null means
  // there is nothing to join.
  out->thread = new (std::nothrow) pthread_t(id);
  if (!out->thread) ::pthread_detach(id);  // cannot be joined: it keeps its hold
  return true;
}

// The order matters: only once the thread has ended can its reference go, since dropping it
// earlier could unmap code still running.
void side::join_pinned(PinnedThread *t) {
  if (!t->thread) return;
  pthread_t *id = static_cast<pthread_t *>(t->thread);
  ::pthread_join(*id, nullptr);
  delete id;
  t->thread = nullptr;
  if (t->pin) ::dlclose(t->pin);
  t->pin = nullptr;
}

void side::detach_pinned(PinnedThread *t) {
  if (!t->thread) return;
  pthread_t *id = static_cast<pthread_t *>(t->thread);
  ::pthread_detach(*id);
  delete id;
  t->thread = nullptr;
  t->pin = nullptr;  // kept by the running thread's library
}

std::string sock_address_text(const SockAddress &a) {
  char text[INET6_ADDRSTRLEN] = {0};
  // The size is checked before the copy, and the copy into a local gives the structure the
  // alignment that the raw bytes do not promise.
  if (a.family == AF_INET && a.raw.size() >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, a.raw.data(), sizeof sin);
    if (::inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text)) return text;
  } else if (a.family == AF_INET6 && a.raw.size() >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, a.raw.data(), sizeof sin6);
    if (::inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text)) return text;
  }
  return std::string();
}

Socket sock_create(const SockAddress &a, int *err) {
  int fd = ::socket(a.family, a.socktype | SOCK_CLOEXEC, a.protocol);
  if (fd < 0) {
    if (err) *err = errno;
    return kNoSocket;
  }
  // The system hands out the lowest free number, so 0 turns up when standard input has been
  // closed.
  if (fd == 0) {
    // Descriptor 0 means "no connection" to the callers: move it.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    // Saved before close, which may overwrite errno.
    int saved = errno;
    ::close(fd);
    if (moved < 0) {
      if (err) *err = saved;
      return kNoSocket;
    }
    fd = moved;
  }
  return static_cast<Socket>(fd);
}

int sock_connect(Socket s, const SockAddress &a, int timeoutSec, int *err) {
  return sock_connect_ms(s, a, to_ms(timeoutSec), err);
}

// Switches the socket to non-blocking, starts the connection, polls for its end and puts the old
// flags back. After -1 the attempt may still be pending and the socket non-blocking.
int sock_connect_ms(Socket s, const SockAddress &a, int timeoutMs, int *err) {
  int fd = static_cast<int>(s);
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    if (err) *err = errno;
    return -1;
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(a.raw.data()),
                     static_cast<socklen_t>(a.raw.size()));
  // An interrupted connect goes on in the background just like EINPROGRESS, so both are waited for
  // rather than called again.
  if (rc < 0 && errno != EINPROGRESS && errno != EINTR) {
    if (err) *err = errno;
    return -1;
  }
  if (rc < 0) {
    int ready = poll_one(fd, POLLOUT, side::clamp_ms(timeoutMs));
    if (ready == 0) {
      if (err) *err = ETIMEDOUT;
      return -1;
    }
    if (ready < 0) {
      if (err) *err = errno;
      return -1;
    }
    // Writable only says that the attempt has ended. SO_ERROR holds how: 0 when connected, or for
    // instance ECONNREFUSED.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
    if (soerr != 0) {
      if (err) *err = soerr;
      return -1;
    }
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) {
    if (err) *err = errno;
    return -1;
  }
  return 0;
}

int sock_set_nodelay(Socket s) {
  int one = 1;
  return ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0
             ? 0
             : -1;
}

int sock_wait(Socket s, int direction, int timeoutSec, int *err) {
  return sock_wait_ms(s, direction, to_ms(timeoutSec), err);
}

int sock_wait_ms(Socket s, int direction, int timeoutMs, int *err) {
  // A direction other than 1 waits for writability.
  int rc = poll_one(static_cast<int>(s), direction == 1 ? POLLIN : POLLOUT,
                    side::clamp_ms(timeoutMs));
  if (rc < 0 && err) *err = errno;
  return rc;
}

// May take fewer than len bytes; the count returned tells the caller where to continue.
long sock_send(Socket s, const void *data, std::size_t len, int *err) {
  return side::retry_interrupted(
      [&] { return static_cast<long>(::send(static_cast<int>(s), data, len, kSendFlags)); }, err);
}

long sock_recv(Socket s, void *buf, std::size_t cap, int *err) {
  return side::retry_interrupted(
      [&] { return static_cast<long>(::recv(static_cast<int>(s), buf, cap, 0)); }, err);
}

// Not retried on EINTR: Linux has released the descriptor by then, and another thread may already
// own the same number.
int sock_close(Socket s) { return ::close(static_cast<int>(s)) == 0 ? 0 : -1; }

int sock_last_error() { return errno; }

bool sock_is_timeout(int err) { return err == ETIMEDOUT; }

bool sock_is_interrupted(int err) { return err == EINTR; }

int side::host_name(char *name, std::size_t size) { return ::gethostname(name, size); }

}  // namespace platform
