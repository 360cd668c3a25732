// net.cpp - the part of the socket seam both sides share.
#include "net.h"

#include <cstring>

#include "platform.h"
#include "shared/side.h"

namespace platform {

namespace side {

int to_ms(int timeoutSec) {
  if (timeoutSec <= 0) return 0;
  // One day at most, which keeps the product within int: 3000000 seconds would give 3000000000,
  // above 2147483647.
  if (timeoutSec > 86400) timeoutSec = 86400;
  return timeoutSec * 1000;
}

int clamp_ms(int timeoutMs) {
  // Negative values become 0 because poll would take them as waiting without end.
  if (timeoutMs <= 0) return 0;
  return timeoutMs > 86400000 ? 86400000 : timeoutMs;
}

}  // namespace side

std::string sock_error_text(int err) { return error_text(err); }

int sock_hostname(char *out, std::size_t cap, int *err) {
  if (cap == 0) return -1;
  char name[256] = {0};
  // The last byte stays zero, so a name cut to fit is still terminated for strlen.
  if (side::host_name(name, sizeof name - 1) != 0) {
    if (err) *err = sock_last_error();
    return -1;
  }
  std::size_t n = std::strlen(name);
  if (n >= cap) n = cap - 1;
  std::memcpy(out, name, n);
  out[n] = '\0';
  return 0;
}

}  // namespace platform
