// log_names.h - the pieces of a log line that tolvex's trace and the
// zelmo module's log share: English day and month abbreviations, the base
// name of a source path, and the escaping of control bytes in messages.
#pragma once

#include <cstddef>

namespace log_names {

// "Sun".."Sat" for 0..6 and "Jan".."Dec" for 1..12; out-of-range values wrap.
inline const char *weekday(int wday) {
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return kDays[(wday % 7 + 7) % 7];
}
inline const char *month(int month1) {
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return kMonths[((month1 - 1) % 12 + 12) % 12];
}

// The part of path after its last backslash or slash ("" for nullptr).
inline const char *base_name(const char *path) {
  if (!path) return "";
  const char *b = path;
  for (const char *p = path; *p; ++p)
    if (*p == '\\' || *p == '/') b = p + 1;
  return b;
}

// Control bytes (below 0x20, and 0x7F) in a message come from outside (a
// file name with a newline, bytes of a frame): they are written as "\xHH",
// so that such text can neither end a log line nor begin one of its own.
// Other bytes, backslashes and Latin-1 letters included, stay as they are.
inline bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Copies n bytes of in to out (room for cap bytes, no terminator) with
// their control bytes escaped, never cutting an escape. Returns the bytes
// written; *taken gets the bytes of in they cover.
inline std::size_t escape_controls(char *out, std::size_t cap, const char *in, std::size_t n,
                                   std::size_t *taken) {
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t w = 0, i = 0;
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (!is_control(c)) {
      if (w + 1 > cap) break;
      out[w++] = static_cast<char>(c);
    } else {
      if (w + 4 > cap) break;
      out[w++] = '\\';
      out[w++] = 'x';
      out[w++] = kHex[c >> 4];
      out[w++] = kHex[c & 0x0F];
    }
  }
  *taken = i;
  return w;
}

// The length of n bytes of in once escaped.
inline std::size_t escaped_length(const char *in, std::size_t n) {
  std::size_t len = 0;
  for (std::size_t i = 0; i < n; ++i) len += is_control(static_cast<unsigned char>(in[i])) ? 4 : 1;
  return len;
}

// The newlines a format ends with: the line ends its own texts carry
// (kept as they are, unlike any newline its arguments bring).
inline std::size_t trailing_newlines(const char *fmt) {
  std::size_t n = 0;
  for (const char *p = fmt; *p; ++p) n = *p == '\n' ? n + 1 : 0;
  return n;
}

}  // namespace log_names
