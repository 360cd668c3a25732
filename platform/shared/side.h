// side.h - what each side of the platform layer (posix/, win32/) gives the
// code both sides share.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "net.h"

namespace platform {
namespace side {

// The system's "Windows directory" ("/etc" on POSIX); empty when unknown.
std::string system_windows_dir();
// The system's root of drive C: ("C:" on Windows, "" on POSIX).
std::string system_root_dir();
// The socket library's gethostname into name (size bytes): 0, or non-zero
// with the error in sock_last_error().
int host_name(char *name, std::size_t size);

// Appends the addresses of a resolver's list (addrinfo on either side).
template <typename AddrInfo>
void copy_addresses(const AddrInfo *res, std::vector<SockAddress> *out) {
  for (const AddrInfo *ai = res; ai; ai = ai->ai_next) {
    SockAddress a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(ai->ai_addr);
    a.raw.assign(p, p + ai->ai_addrlen);
    out->push_back(std::move(a));
  }
}

// Reads host as a numeric address (no look-up). 0, or non-zero when it is a
// name.
int resolve_numeric(const char *host, const char *port, std::vector<SockAddress> *out);

// A thread that keeps the library's code loaded while it runs (a caller may
// unload the library before it ends). body(arg) returns whether its caller
// gave up waiting: false, the caller joins the thread (join_pinned), which
// also drops the hold; true, nobody waits (detach_pinned) and the thread
// drops the hold itself where the platform can do so safely on its way out
// (Windows); elsewhere the library stays loaded.
struct PinnedThread {
  void *thread = nullptr;
  void *pin = nullptr;
};
// false when no thread could be started (body was not run).
bool start_pinned(bool (*body)(void *), void *arg, PinnedThread *out);
void join_pinned(PinnedThread *t);
void detach_pinned(PinnedThread *t);

// A time-out in seconds as milliseconds, capped at one day; 0 for none.
int to_ms(int timeoutSec);
// A time-out in milliseconds kept within 0 and one day.
int clamp_ms(int timeoutMs);

// Runs one send or receive call again while a signal interrupts it. Its
// result, or -1 with *err set.
template <typename Call>
long retry_interrupted(Call call, int *err) {
  for (;;) {
    long n = call();
    if (n >= 0) return n;
    int e = sock_last_error();
    if (sock_is_interrupted(e)) continue;
    if (err) *err = e;
    return -1;
  }
}

}  // namespace side
}  // namespace platform
