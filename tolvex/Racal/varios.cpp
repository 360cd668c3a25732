// varios.cpp - fixed-width text and hexadecimal helpers, and the thread's
// result latches of the database layer.
#include "Racal/varios.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/latches.h"
#include "common/log.h"

namespace {

bool is_hex_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Expects a character that is_hex_char accepts, which hex_to_int makes sure of first. 'b' gives
// 11; anything outside the first two ranges is taken as A to F.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ASCII letters only: bytes above X'7F' pass unchanged, whatever the locale.
unsigned char ascii_upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

// Writes exactly n + 1 bytes, so dst needs that room: the text up to its NUL or n characters, NULs
// up to n, then the terminator. With n = 4, "AB" gives A, B and three NULs. A null src gives NULs
// only, and a negative n counts as 0.
int copy_n(char *dst, const char *src, int n) {
  if (n < 0) n = 0;
  int i = 0;
  if (src)
    for (; i < n && src[i]; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = '\0';
  dst[n] = '\0';
  return 0;
}

// The padding of copy_n applies here too: dst needs n + 1 bytes from its current terminator on,
// however short src is.
int append_n(char *dst, const char *src, int n) {
  return copy_n(dst + std::strlen(dst), src, n);
}

int ltrim(char *text) {
  std::size_t skip = 0;
  while (text[skip] == ' ') ++skip;
  // The two regions overlap, hence memmove. The + 1 takes the terminator along, which is all that
  // moves when the text is nothing but spaces.
  if (skip) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
  return 0;
}

int rtrim(char *text) {
  std::size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  text[n] = '\0';
  return 0;
}

int trim(char *text) {
  ltrim(text);
  rtrim(text);
  return 0;
}

int upper_str(char *text) {
  for (; *text; ++text) *text = static_cast<char>(ascii_upper(static_cast<unsigned char>(*text)));
  return 0;
}

// Goes by count, not by terminator: NULs within the n bytes are passed over and none is added.
int upper_n(char *buf, int n) {
  for (int i = n - 1; i >= 0; --i)
    buf[i] = static_cast<char>(ascii_upper(static_cast<unsigned char>(buf[i])));
  return 0;
}

int fill_n(char *buf, char c, int n) {
  if (n < 0) n = 0;
  std::memset(buf, c, static_cast<std::size_t>(n));
  buf[n] = '\0';
  return 0;
}

// 0 means yes and -1 no, so callers compare with 0. An empty text counts as hexadecimal, a null
// one does not.
int is_hex_text(const char *text) {
  if (!text) return -1;
  for (; *text; ++text)
    if (!is_hex_char(static_cast<unsigned char>(*text))) return -1;
  return 0;
}

int get_envi_file(const char *var, const char *file, char *dst, std::size_t size) {
  const char *value = var ? std::getenv(var) : nullptr;
  if (!value) {
    LOG('E', "getenv error - envar [%s],errno %d", var ? var : "", errno);
    return -1;
  }
  std::size_t vlen = std::strlen(value);
  std::size_t flen = file ? std::strlen(file) : 0;
  // Counts the slash and the terminator: "/etc" and "a.cfg" need 4 + 1 + 5 + 1 = 11. Tested before
  // the first write, which keeps dst unchanged on failure.
  if (vlen + 1 + flen + 1 > size) {
    LOG('E', "getenv error - envar [%s], la ruta no cabe en %u caracteres", var,
        static_cast<unsigned>(size));
    return -1;
  }
  std::memcpy(dst, value, vlen);
  dst[vlen] = '/';
  if (flen) std::memcpy(dst + vlen + 1, file, flen);
  dst[vlen + 1 + flen] = '\0';
  return 0;
}

int get_envi_file(const char *var, const char *file, char *dst) {
  return get_envi_file(var, file, dst, kEnviFileSize);
}

// dst needs 2 * length + 1 bytes; the count returned leaves out the terminator. X'4F' becomes
// "4F".
int bin_to_hex2(const void *bytes, int length, char *dst) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (length < 0) length = 0;
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  for (int i = 0; i < length; ++i) {
    dst[2 * i] = kDigits[p[i] >> 4];
    dst[2 * i + 1] = kDigits[p[i] & 0x0F];
  }
  dst[2 * length] = '\0';
  return 2 * length;
}

int hex2_to_bin(void *dst, const char *text, int n) {
  unsigned char *out = static_cast<unsigned char *>(dst);
  LOG('D', "n=%d", n);
  // Written before n is looked at, so dst needs one byte even when n is 0 or negative.
  out[0] = 0;
  if (n == 0) return 0;
  if (n < 0) {
    LOG('E', "hex_to_bin : Error, el parametro 'n' debe ser >= que '0'");
    return -1;
  }
  LOG('D', "Gestionando memoria");
  // Two spare bytes: one for the pad digit of an odd n, one for a terminator.
  char *work = new (std::nothrow) char[static_cast<std::size_t>(n) + 2]();
  if (!work) {
    LOG('E', "hex_to_bin : Error en la gestion de memoria");
    return -1;
  }
  copy_n(work, text, n);
  upper_n(work, n);
  int len = n;
  // The pad replaces the terminator copy_n put at n: "ABC" becomes "ABC0" and gives the bytes
  // X'AB' and X'C0'.
  if (len % 2) work[len++] = '0';
  // Every character gives a nibble (a character that is no hexadecimal
  // digit, the NUL of a text shorter than n included, a meaningless one),
  // so each of the n / 2 bytes, rounded up, is always written.
  auto nibble = [](unsigned char c) { return c > '9' ? c - 55 : c - 48; };
  for (int i = 0; i < len; i += 2)
    out[i / 2] = static_cast<unsigned char>(
        (nibble(static_cast<unsigned char>(work[i])) * 16 +
         nibble(static_cast<unsigned char>(work[i + 1]))) & 0xFF);
  delete[] work;
  return 0;
}

long hex_to_int(const char *text) {
  LOG('D', "Numero hexadecimal [%s]", text ? text : "");
  if (is_hex_text(text) != 0) {
    LOG('E', "Numero hexadecimal invalido[%s]", text ? text : "");
    return 0;
  }
  // Kept modulo 2^32 as it goes, so that long texts wrap instead of
  // overflowing; the result is the low 32 bits as a signed number.
  std::uint32_t v = 0;
  for (const char *p = text; *p; ++p)
    v = v * 16u + static_cast<std::uint32_t>(hex_value(static_cast<unsigned char>(*p)));
  // "1F" gives 31 and "FFFFFFFF" gives -1. A refused text also gives 0, so a caller that must tell
  // it from a real zero checks with is_hex_text first.
  long result = static_cast<long>(static_cast<std::int32_t>(v));
  LOG('D', "Numero decimal [%ld]", result);
  return result;
}

bool is_date14(const char *text) {
  if (!text) return false;
  int v[14];
  for (int i = 0; i < 14; ++i) {
    // A NUL fails this test too, so a text shorter than 14 characters is not read past its
    // terminator. Whatever follows the 14 digits is ignored.
    if (text[i] < '0' || text[i] > '9') return false;
    v[i] = text[i] - '0';
  }
  auto num = [&](int at, int n) {
    int r = 0;
    for (int i = 0; i < n; ++i) r = r * 10 + v[at + i];
    return r;
  };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1753 is the first year SQL Server's datetime holds: a date this check
  // passes is one every dialect of the key database can compare.
  if (year < 1753 || month < 1 || month > 12) return false;
  // Century years are leap only when 400 divides them: 2000 has a 29 February, 1900 has not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day >= 1 && day <= days && num(8, 2) <= 23 && num(10, 2) <= 59 && num(12, 2) <= 59;
}

namespace {

// Of callers outside any call only (see varios.h).
thread_local tolvex::Latches t_latches;

}  // namespace

void putDBError(long code) { t_latches.put_db_error(code); }
void putRACALError(int code) { t_latches.put_racal_error(code); }
bool takeLatchedError(int *code) { return t_latches.take(code); }
bool dbErrorLatched() { return t_latches.db_error(); }
void clearLatches() { t_latches.clear(); }

// into must be another object than the one threadLatches() returns, or the clear would empty it as
// well.
void takeThreadLatches(tolvex::Latches &into) {
  into.merge(t_latches);
  t_latches.clear();
}

void giveThreadLatches(tolvex::Latches &from) {
  t_latches.merge(from);
  from.clear();
}

tolvex::Latches &threadLatches() { return t_latches; }
