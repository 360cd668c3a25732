// net.h - the socket seam: stream sockets, name resolution, readiness waits
// and the local host name, over BSD sockets or Winsock 2.2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A connected or unconnected stream socket. 0 stands for none on every
// platform (the POSIX side never hands out descriptor 0).
using Socket = std::intptr_t;
constexpr Socket kNoSocket = 0;

// Initialises the socket library once per process (Winsock 2.2; nothing on
// POSIX, where it only makes sure a broken connection cannot raise SIGPIPE).
// 0 on success, else the library's error number; *badVersion is set when the
// library does not offer version 2.2.
int sock_startup(bool *badVersion);

// One resolved address of a host and port.
struct SockAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::vector<unsigned char> raw;  // the sockaddr bytes
};

// Resolves host and port (decimal text) for a stream connection, IPv4 and
// IPv6 (AF_UNSPEC), in the resolver's order. 0, or the resolver's error.
int sock_resolve(const char *host, const char *port, std::vector<SockAddress> *out);
// Results of sock_resolve_within: its time ran out; the name's look-up
// outlived a wait a moment ago, so it is not waited for again yet; too many
// look-ups are running to start another.
constexpr int kResolveTimedOut = -1000;
constexpr int kResolveFailedRecently = -1001;
constexpr int kResolveTooMany = -1002;
// Look-ups that run at once at most (one per host and port).
constexpr int kMaxLookups = 16;
// sock_resolve within timeoutMs milliseconds. A numeric address is read at
// once; a name is looked up on a thread of its own, one per host and port
// at a time, which every caller asking for that name meanwhile waits for.
// A caller stops waiting when its time is up; the look-up then runs to its
// end unobserved, its result dropped unless another caller still waits, and
// keeps the library loaded meanwhile (on POSIX until the process ends).
// With holdFailedMs > 0, a look-up that has run failAfterMs or longer when
// a caller stops waiting marks its name: for holdFailedMs the name gives
// kResolveFailedRecently at once (until a look-up of it succeeds). A new
// look-up while kMaxLookups run gives kResolveTooMany at once. 0, the
// resolver's error, -1 when no thread could be started, or one of the
// results above.
int sock_resolve_within(const char *host, const char *port, int timeoutMs,
                        std::vector<SockAddress> *out, int failAfterMs = 0,
                        int holdFailedMs = 0);
// Numeric text of an address ("127.0.0.1", "::1"); empty on failure.
std::string sock_address_text(const SockAddress &a);

// Creates a stream socket for the address's family; kNoSocket and *err set on
// failure.
Socket sock_create(const SockAddress &a, int *err);
// Connects within timeoutSec seconds. 0, or -1 with *err set (a time-out
// gives the error for which sock_is_timeout is true).
int sock_connect(Socket s, const SockAddress &a, int timeoutSec, int *err);
// The same within timeoutMs milliseconds (0 or less: no wait).
int sock_connect_ms(Socket s, const SockAddress &a, int timeoutMs, int *err);
// Disables Nagle's algorithm so each message leaves in one segment at once.
int sock_set_nodelay(Socket s);
// Waits until the socket is readable (direction 1) or writable (2).
// 1 ready, 0 time-out, -1 error with *err set.
int sock_wait(Socket s, int direction, int timeoutSec, int *err);
// The same within timeoutMs milliseconds (0 or less: no wait).
int sock_wait_ms(Socket s, int direction, int timeoutMs, int *err);
// One send / receive call, retried when interrupted by a signal.
// send: bytes written or -1; recv: bytes read, 0 when the peer closed, -1.
long sock_send(Socket s, const void *data, std::size_t len, int *err);
long sock_recv(Socket s, void *buf, std::size_t cap, int *err);
// Closes the socket; 0 or -1.
int sock_close(Socket s);

// Error number of the last failed socket call, its text, and its kind.
int sock_last_error();
std::string sock_error_text(int err);
bool sock_is_timeout(int err);
bool sock_is_interrupted(int err);

// Local host name (at most cap - 1 characters). 0, or -1 with *err set.
int sock_hostname(char *out, std::size_t cap, int *err);

}  // namespace platform
