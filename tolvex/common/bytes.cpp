// bytes.cpp - the formatted appends of ByteWriter.
#include "common/bytes.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tolvex {

bool ByteWriter::putf(const char *fmt, ...) {
  if (overflow_) return false;
  std::size_t room = cap_ - len_;
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  // vsnprintf needs one byte for its terminator beyond the text.
  int n = std::vsnprintf(b_ + len_, room, fmt, ap);
  va_end(ap);
  if (n >= 0 && static_cast<std::size_t>(n) == room && room > 0) {
    // The text fills the rest exactly: format it aside, without terminator.
    std::vector<char> tmp(room + 1);
    std::vsnprintf(tmp.data(), tmp.size(), fmt, again);
    std::memcpy(b_ + len_, tmp.data(), room);
    va_end(again);
    len_ += room;
    return true;
  }
  va_end(again);
  if (n < 0 || static_cast<std::size_t>(n) >= room) {
    if (room) b_[len_] = '\0';
    overflow_ = true;
    return false;
  }
  len_ += static_cast<std::size_t>(n);
  return true;
}

bool ByteWriter::put_hex(const void *data, std::size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (overflow_ || n > (cap_ - len_) / 2) {
    overflow_ = true;
    return false;
  }
  const unsigned char *p = static_cast<const unsigned char *>(data);
  for (std::size_t i = 0; i < n; ++i) {
    b_[len_++] = kDigits[p[i] >> 4];
    b_[len_++] = kDigits[p[i] & 0x0F];
  }
  return true;
}

}  // namespace tolvex
