// side.h - what each side of the platform layer (posix/, win32/) gives the
// code both sides share.
#pragma once

#include <cstddef>
#include <string>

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

// A time-out in seconds as milliseconds, capped at one day; 0 for none.
int to_ms(int timeoutSec);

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
