// request.cpp - the request record's bounded access and the text helpers.
#include "request.h"

#include <cstring>

#include "platform.h"

namespace zelmo_intstd {

// Implements a bounds-checked record over a fixed byte array, plus the text and hex helpers used
// to fill it. The put and get methods and the status methods all reach the bytes through view(),
// which checks the range and has touch() zero whatever lies between the high-water mark and the
// end of the field. Fields can therefore be filled in any order, and the destructor needs to wipe
// only the bytes below that mark.
Request::Request() = default;

Request::~Request() { platform::secure_zero(b_, used_); }

void Request::touch(std::size_t end) const {
  if (end > used_) {
    std::memset(b_ + used_, 0, end - used_);
    used_ = end;
  }
}

const unsigned char *Request::view(std::size_t off, std::size_t n) const {
  // Subtracting off from the size, rather than adding n to off, keeps a huge n from wrapping
  // around and passing the check.
  if (off > sizeof b_ || n > sizeof b_ - off) return nullptr;
  touch(off + n);
  return b_ + off;
}

unsigned char *Request::view(std::size_t off, std::size_t n) {
  if (off > sizeof b_ || n > sizeof b_ - off) return nullptr;
  touch(off + n);
  return b_ + off;
}

bool Request::put(std::size_t off, const void *src, std::size_t n) {
  unsigned char *p = view(off, n);
  if (!p) return false;
  if (n) std::memcpy(p, src, n);
  return true;
}

bool Request::get(std::size_t off, void *dst, std::size_t n) const {
  const unsigned char *p = view(off, n);
  if (!p) return false;
  if (n) std::memcpy(dst, p, n);
  return true;
}

bool Request::put_decimal(std::size_t off, std::size_t width, long value) {
  unsigned char *p = view(off, width);
  if (!p || value < 0 || width == 0 || width > 9) return false;
  // Digits are built aside, so a value that does not fit leaves the field as it was: 123 in width
  // 2 gives "23" with 1 left over, and false is returned.
  unsigned char digits[9];
  for (std::size_t i = width; i-- > 0;) {
    digits[i] = static_cast<unsigned char>('0' + value % 10);
    value /= 10;
  }
  if (value != 0) return false;
  std::memcpy(p, digits, width);
  return true;
}

bool Request::put_signed(std::size_t off, std::size_t width, long value) {
  if (value >= 0) return put_decimal(off, width, value);
  // With at most eight digits after the sign, the text fits the nine-byte buffer.
  if (width < 2 || value < -99999999) return false;
  unsigned char *p = view(off, width);
  if (!p) return false;
  unsigned char digits[9];
  unsigned long m = static_cast<unsigned long>(-value);
  for (std::size_t i = width; i-- > 1;) {
    digits[i] = static_cast<unsigned char>('0' + m % 10);
    m /= 10;
  }
  if (m != 0) return false;
  digits[0] = '-';
  std::memcpy(p, digits, width);
  return true;
}

long Request::decimal(std::size_t off, std::size_t width) const {
  const unsigned char *p = view(off, width);
  // Nine digits at most keep v within a 32-bit long. An untouched field holds zero bytes, which
  // are not digits, so it also reads as -1.
  if (!p || width == 0 || width > 9) return -1;
  long v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

bool Request::put_text(std::size_t off, std::size_t width, const char *src, std::size_t n) {
  unsigned char *p = view(off, width);
  if (!p || n > width) return false;
  normalise_text(p, width, reinterpret_cast<const unsigned char *>(src), n);
  return true;
}

bool Request::status_ok() const {
  const unsigned char *p = view(rq::kStatus, 2);
  return p[0] == '0' && p[1] == '0';
}

void Request::set_result(const char status[2], int code) {
  put(rq::kStatus, status, 2);
  put_decimal(rq::kCode, 3, code >= 0 && code <= 999 ? code : 999);
}

void normalise_text(unsigned char *field, std::size_t width, const unsigned char *src,
                    std::size_t n) {
  if (n > width) n = width;
  std::memset(field, 0, width);
  if (n) std::memcpy(field, src, n);
  // Only the tail is trimmed: "AB" followed by a space and a NUL in width 6 stops at end 2 and
  // gets four spaces, while a NUL between letters stays.
  std::size_t end = width;
  while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == '\0')) field[--end] = '\0';
  for (std::size_t i = end; i < width; ++i) field[i] = ' ';
}

std::size_t bounded_length(const char *s, std::size_t max) {
  std::size_t n = 0;
  while (n <= max && s[n] != '\0') ++n;
  // Testing n first limits the read to max + 1 bytes, so s needs no terminator within a longer
  // buffer.
  return n;
}

void hex_to_bin(unsigned char *out, const char *text, std::size_t n) {
  auto nibble = [](unsigned char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    return static_cast<unsigned char>(c > 0x39 ? c - 0x37 : c - 0x30);
  };
  bool ended = false;
  for (std::size_t i = 0; i < n; i += 2) {
    unsigned char h = 0, l = 0;
    // Once a NUL is seen, text is not read again, though the output is still filled for all n
    // characters.
    if (!ended) {
      h = static_cast<unsigned char>(text[i]);
      if (h == 0) ended = true;
    }
    if (i + 1 >= n) {
      l = '0';
    } else if (!ended) {
      l = static_cast<unsigned char>(text[i + 1]);
      if (l == 0) ended = true;
    }
    out[i / 2] = static_cast<unsigned char>((nibble(h) << 4) | nibble(l));
  }
}

}  // namespace zelmo_intstd
