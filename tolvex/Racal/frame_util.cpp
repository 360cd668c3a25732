// frame_util.cpp - bounds-checked field reading and frame closing.
#include "Racal/frame_util.h"

#include <cstring>

#include "common/log.h"

namespace racal {

namespace {

// One hexadecimal digit as the conversion reads it, unvalidated: a
// character above '9' (upper-cased) stands for its code minus 55, any other
// for its code minus 48, so that a non-hex character gives a meaningless
// nibble and the HSM answers for it.
int loose_nibble(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
  return c > '9' ? c - 55 : c - 48;
}

}  // namespace

// The first failure sticks: once err_ is set, later reads return false without moving the reader,
// so error() keeps naming the original cause. A negative n is refused before the cast, which would
// turn it into a huge unsigned count.
bool FieldReader::take(int n, const char **out) {
  if (err_) return false;
  if (n < 0 || !r_.take(static_cast<std::size_t>(n), out)) return fail(tolvex::kDrvLengthOutOfRange);
  return true;
}

bool FieldReader::text(int n, char *out) {
  const char *p = nullptr;
  if (!take(n, &p)) return false;
  std::memcpy(out, p, static_cast<std::size_t>(n));
  out[n] = '\0';
  return true;
}

bool FieldReader::decimal(int n, int *out) {
  const char *p = nullptr;
  if (!take(n, &p)) return false;
  // Decimal parsing of the n characters: leading blanks, a sign, the digits
  // up to the first other character (none: 0). What is not a number is the
  // HSM's to judge; a negative length fails the bound of the next take().
  int i = 0;
  while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < n && (p[i] == '-' || p[i] == '+')) negative = p[i++] == '-';
  int v = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (p[i] - '0');
  *out = negative ? -v : v;
  return true;
}

bool FieldReader::hex_into(int n, tolvex::ByteWriter &w) {
  const char *p = nullptr;
  if (!take(n, &p)) return false;
  for (int i = 0; i + 1 < n; i += 2) {
    // A nibble of a character below '0' is negative: computed in int and
    // kept modulo 256, as the conversion keeps its byte.
    int v = loose_nibble(p[i]) * 16 + loose_nibble(p[i + 1]);
    char b = static_cast<char>(static_cast<unsigned char>(v & 0xFF));
    if (!w.put_char(b)) return fail(tolvex::kDrvFrameTooLong);
  }
  return true;
}

int close_frame(CallContext &call, tolvex::ByteWriter &w, const char *lmkPrefix,
                const char *sequence, int *frameLen) {
  const TolvexConfig &cfg = call.config();
  if (lmkPrefix && cfg.useExplicitLMK) {
    w.put(lmkPrefix);
    std::size_t n = 0;
    while (n < 2 && cfg.lmk[n]) ++n;
    w.put(cfg.lmk, n);
  }
  w.put_char('\x19');
  w.put(sequence, 6);
  if (!w.ok() || w.size() > static_cast<std::size_t>(kMaxFrameLen)) return tolvex::kDrvFrameTooLong;
  *frameLen = static_cast<int>(w.size());
  return 0;
}

bool put_key_selector(FieldReader &f, tolvex::ByteWriter &w, const char *selector,
                      const char *func) {
  w.put_char(';');
  w.put(selector, 2);
  if (std::memcmp(selector, "99", 2) != 0) return true;
  int keyHexLen = 0;
  if (!f.decimal(4, &keyHexLen)) return false;
  LOGF('D', func, "iPKIKeyHexLen[%d]", keyHexLen);
  // The request counts hexadecimal digits, the frame counts bytes: "0512" is written as "0256",
  // followed by 256 bytes. This count goes out before the digits are checked, so after a false
  // return the writer holds a partial field.
  w.putf("%04d", keyHexLen / 2);
  if (!f.hex_into(keyHexLen, w)) return false;
  LOGF('D', func, "nLenPKIKeyBin[%d]", keyHexLen / 2);
  return true;
}

void log_frame(const char *func, const char *command, const char *frame, int frameLen, bool dump) {
  LOGF('D', func, "Longitud comando %s: [%d]", command, frameLen);
  if (dump) muestra_hex_log(frame, frameLen, "DEB");
}

int finish_frame(CallContext &call, tolvex::ByteWriter &w, const char *lmkPrefix,
                 const char *sequence, int *frameLen, const char *func, const char *command,
                 bool dump) {
  int rc = close_frame(call, w, lmkPrefix, sequence, frameLen);
  if (rc != 0) return rc;
  log_frame(func, command, w.data(), *frameLen, dump);
  return 0;
}

}  // namespace racal
