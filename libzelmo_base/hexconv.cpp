// hexconv.cpp - hex_to_bin and bin_to_hex with the module's own arithmetic:
// key fields that are not hexadecimal text are converted all the same, and
// keys and MACs stored elsewhere depend on the exact result.
#include "rutdes.h"
#include "zel_log.h"

namespace zelmo {

namespace {

// The value of one (upper-cased) character: c - 0x37 above '9', else
// c - 0x30, modulo 256 (0x00 gives 0xD0).
inline unsigned nibble_of(unsigned char c) {
  return static_cast<unsigned char>(c > 0x39 ? c - 0x37 : c - 0x30);
}

inline unsigned char upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

int hex_to_bin(unsigned char *out, const char *text, int n) {
  if (n < 0) {
    ZLOG('E', "hex_to_bin : Error, el parametro 'n' debe ser >= que '0'");
    return -1;
  }
  bool ended = false;  // past a NUL every character counts as NUL
  for (int i = 0; i < n; i += 2) {
    unsigned char h = 0, l = 0;
    if (!ended) {
      h = static_cast<unsigned char>(text[i]);
      if (h == 0) ended = true;
    }
    if (i + 1 >= n) {
      l = '0';  // odd length: a '0' is appended
    } else if (!ended) {
      l = static_cast<unsigned char>(text[i + 1]);
      if (l == 0) ended = true;
    }
    out[i / 2] = static_cast<unsigned char>((nibble_of(upper(h)) << 4) | nibble_of(upper(l)));
  }
  return 0;
}

int bin_to_hex(char *out, const unsigned char *bytes, int n) {
  if (n < 0) {
    ZLOG('E', "bin_to_hex : Error, el parametro 'n' debe ser >= que '0'");
    return -1;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    unsigned char b = bytes[i / 2];
    out[i] = kDigits[(i % 2 == 0) ? (b >> 4) : (b & 0x0F)];
  }
  return 0;
}

}  // namespace zelmo
