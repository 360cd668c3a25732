// bytes.h - a bounds-checked cursor over a byte string. Every parser of
// frames (service requests, HSM responses, DER keys) reads through it, so a
// field that runs past the end fails instead of reading past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvex {

class ByteReader {
 public:
  ByteReader(const void *data, std::size_t len)
      : p_(static_cast<const unsigned char *>(data)), left_(len) {}

  std::size_t remaining() const { return left_; }
  const char *ptr() const { return reinterpret_cast<const char *>(p_); }
  bool empty() const { return left_ == 0; }

  // Skips n bytes; false (and no move) when fewer remain.
  bool skip(std::size_t n) {
    if (n > left_) return false;
    p_ += n;
    left_ -= n;
    return true;
  }
  // Points *out at the next n bytes and moves past them.
  bool take(std::size_t n, const char **out) {
    if (n > left_) return false;
    *out = reinterpret_cast<const char *>(p_);
    p_ += n;
    left_ -= n;
    return true;
  }
  // Copies the next n bytes into out (capacity cap, n + 1 needed for the
  // terminator) and terminates them.
  bool take_text(std::size_t n, char *out, std::size_t cap) {
    if (n > left_ || n + 1 > cap) return false;
    std::memcpy(out, p_, n);
    out[n] = '\0';
    p_ += n;
    left_ -= n;
    return true;
  }
  bool u8(std::uint8_t *out) {
    if (left_ < 1) return false;
    *out = *p_++;
    --left_;
    return true;
  }
  // Reads exactly n decimal digits (n <= 9); false on any other character.
  bool decimal(std::size_t n, int *out) {
    if (n == 0 || n > 9 || n > left_) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      unsigned char c = p_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    p_ += n;
    left_ -= n;
    return true;
  }
  // Reads exactly n hexadecimal digits (n <= 7) as a number.
  bool hex_number(std::size_t n, int *out) {
    if (n == 0 || n > 7 || n > left_) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      int d = hex_digit(p_[i]);
      if (d < 0) return false;
      v = v * 16 + d;
    }
    *out = v;
    p_ += n;
    left_ -= n;
    return true;
  }

  static int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

 private:
  const unsigned char *p_;
  std::size_t left_;
};

// A bounded writer over a caller's buffer: appends fail (and set a sticky
// overflow flag) instead of writing past the capacity.
class ByteWriter {
 public:
  ByteWriter(void *buf, std::size_t cap) : b_(static_cast<char *>(buf)), cap_(cap) {}

  bool put(const void *data, std::size_t n) {
    if (overflow_ || n > cap_ - len_) {
      overflow_ = true;
      return false;
    }
    if (n) std::memcpy(b_ + len_, data, n);
    len_ += n;
    return true;
  }
  bool put(const char *text) { return put(text, std::strlen(text)); }
  bool put_char(char c) { return put(&c, 1); }
  // Appends printf-style text (without its terminator).
  bool putf(const char *fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // Appends n bytes as upper-case hexadecimal text.
  bool put_hex(const void *data, std::size_t n);

  std::size_t size() const { return len_; }
  bool ok() const { return !overflow_; }
  char *data() { return b_; }
  // Writes a terminator after the content when there is room.
  bool terminate() {
    if (len_ >= cap_) {
      overflow_ = true;
      return false;
    }
    b_[len_] = '\0';
    return true;
  }

 private:
  char *b_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool overflow_ = false;
};

}  // namespace tolvex
