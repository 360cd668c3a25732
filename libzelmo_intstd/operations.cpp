// operations.cpp - argument checks, request records and results of the
// exports.
#include "operations.h"

#include <cstring>

#include "platform.h"

namespace zelmo_intstd {

namespace {

// The numbers of the request's header are written as "%02d" (extension,
// method) and "%05d" (data length): a negative value that still fits its
// field ("-1", "-0005") is written so, and the conversion then refuses the
// header as not digits (211). A value that cannot be written in its field
// at all (three digits of extension, "-10") is an argument error (116).
bool fits(i32 v, std::size_t width) {
  long lo = width == 2 ? -9 : -9999, hi = width == 2 ? 99 : 99999;
  return v >= lo && v <= hi;
}
bool two_digits(i32 v) { return fits(v, 2); }

// A domain goes into one character: its digit, or '-' for a negative one
// (which no key row has: 299). Ten or more cannot be written there.
bool digit(i32 v) { return v <= 9; }

// Header of a request: function, extension, method, data length.
bool put_header(Request &r, int function, i32 ext, i32 method, long length) {
  return length >= -9999 && r.put_decimal(rq::kFunction, 2, function) &&
         r.put_signed(rq::kExt, 2, ext) && r.put_signed(rq::kMethod, 2, method) &&
         r.put_signed(rq::kLength, 5, length);
}

bool put_digit(Request &r, std::size_t off, i32 d) {
  return d < 0 ? r.put(off, "-", 1) : r.put_decimal(off, 1, d);
}

// True when the password buffer holds fewer than 8 characters; it is read
// no further than its 8 bytes.
bool short_password(const char *p) { return std::memchr(p, '\0', 8) != nullptr; }

// A domain record: absent when src is NULL; src_len outside 0..max is
// refused.
bool src_ok(i32 src_len, const char *src, std::size_t max) {
  // A NULL src makes src_len irrelevant. The sign is tested before the cast, because a negative
  // length would turn into a huge std::size_t.
  return !src || (src_len >= 0 && static_cast<std::size_t>(src_len) <= max);
}

bool put_src(Request &r, std::size_t off, i32 src_len, const char *src) {
  return !src || r.put(off, src, static_cast<std::size_t>(src_len));
}

// Checks shared by functions 1 to 3. Functions 1 and 2 with extension 1
// write domain '0' whatever the caller passes (domain_used false).
bool password_args_ok(const Target &t, i32 ext, i32 method, i32 domain, bool domain_used,
                      i32 src_len, const char *src) {
  return t.present() && two_digits(ext) && two_digits(method) && (!domain_used || digit(domain)) &&
         !(ext == 2 && !src) && src_ok(src_len, src, rq::kPassSrcMax);
}

// Copies a result of up to cap bytes out; 118 when it is longer (the
// first cap bytes are copied). *out_len gets the full length.
i32 copy_out(const unsigned char *result, std::size_t len, i32 *out_len, char *out, i32 cap) {
  std::size_t n = len < static_cast<std::size_t>(cap) ? len : static_cast<std::size_t>(cap);
  if (n) std::memcpy(out, result, n);
  *out_len = static_cast<i32>(len);
  return len > static_cast<std::size_t>(cap) ? ZELMO_ERR_BUFFER_TOO_SMALL : ZELMO_OK;
}

// Functions 4 and 5 share everything but the MAC slot and the copy-back.
i32 record_mac(int function, const Target &t, i32 ext, i32 method, i32 domain,
               const char *record, i32 n, i32 position, const char *mac_in, char *record_out,
               char *mac_out) {
  if (!t.present() || !record || n > kRecordMax || position < -1 || position > kPositionMax ||
      !two_digits(ext) || !two_digits(method) || !digit(domain))
    return ZELMO_ERR_ARGUMENT;
  Request r;
  // A length whose header field (n + 19) is negative is the header's 211;
  // one that leaves it positive cannot be copied (116).
  if (n < 0)
    return n + 19 < 0 && put_header(r, function, ext, method, n + 19) ? execute(r, t)
                                                                      : ZELMO_ERR_ARGUMENT;
  bool ok = put_header(r, function, ext, method, n + 19) && put_digit(r, rq::kRecDomain, domain);
  ok = ok && (position < 0 ? r.put(rq::kRecPosition, "XXXXX", 5)
                           : r.put_decimal(rq::kRecPosition, 5, position));
  // Function 4 sends a blank slot; function 5 the MAC to check when one
  // is given (the record's own slot counts when there is a position), else
  // the slot stays zero bytes.
  ok = ok && (function == 4 ? r.put(rq::kRecMac, "        ", 8)
                            : (!mac_in || r.put(rq::kRecMac, mac_in, 8)));
  ok = ok && r.put_decimal(rq::kRecLength, 5, n) &&
       r.put(rq::kRecord, record, static_cast<std::size_t>(n));
  if (!ok) return ZELMO_ERR_ARGUMENT;
  i32 rc = execute(r, t);
  if (rc == ZELMO_OK && function == 4) {
    if (position >= 0)
      r.get(rq::kRecord, record_out, static_cast<std::size_t>(n));
    else
      r.get(rq::kRecMac, mac_out, 8);
  }
  return rc;
}

// Functions 6 and 7.
i32 file_mac(int function, const Target &t, i32 ext, i32 domain, const char *path,
             const char *name, i32 position, const char *mac_in, char *mac_out) {
  if (!t.present() || !path || !name || position < -1 || position > kPositionMax ||
      !two_digits(ext) || !digit(domain))
    return ZELMO_ERR_ARGUMENT;
  std::size_t pl = bounded_length(path, rq::kPathLen);
  std::size_t nl = bounded_length(name, rq::kNameLen);
  if (pl > rq::kPathLen || nl > rq::kNameLen) return ZELMO_ERR_ARGUMENT;
  Request r;
  bool ok = put_header(r, function, ext, 2, 94) && put_digit(r, rq::kFileDomain, domain) &&
            r.put_text(rq::kFilePath, rq::kPathLen, path, pl) &&
            r.put_text(rq::kFileName, rq::kNameLen, name, nl);
  ok = ok && (position < 0 ? r.put(rq::kFilePosition, "-0001", 5)
                           : r.put_decimal(rq::kFilePosition, 5, position));
  ok = ok && (!mac_in || r.put(rq::kFileMac, mac_in, 8));
  if (!ok) return ZELMO_ERR_ARGUMENT;
  i32 rc = execute(r, t);
  if (rc == ZELMO_OK && function == 6 && position < 0) r.get(rq::kFileMac, mac_out, 8);
  return rc;
}

// The bytes of an answer: their count in the 5-digit field at len_at, the
// bytes at at. Null when the count is no number or the bytes overrun the
// request.
const unsigned char *answer(const Request &r, std::size_t len_at, std::size_t at, std::size_t *n) {
  long count = r.decimal(len_at, 5);
  if (count < 0) return nullptr;
  *n = static_cast<std::size_t>(count);
  return r.view(at, *n);
}

// Functions 8 and 9: the result and its length in the request.
i32 data_call(int function, const Target &t, i32 ext, i32 len, const char *data, i32 *out_len,
              char *out) {
  if (!t.present() || !data || !out || !out_len || len > kDataMax || *out_len < 0 ||
      !two_digits(ext))
    return ZELMO_ERR_ARGUMENT;
  Request r;
  if (len < 0)
    return len + 10 < 0 && put_header(r, function, ext, 1, len + 10) ? execute(r, t)
                                                                     : ZELMO_ERR_ARGUMENT;
  bool ok = put_header(r, function, ext, 1, len + 10) && r.put_decimal(rq::kDataLen, 5, len) &&
            r.put(rq::kDataBytes, data, static_cast<std::size_t>(len));
  if (!ok) return ZELMO_ERR_ARGUMENT;
  i32 rc = execute(r, t);
  if (rc != ZELMO_OK) return rc;
  std::size_t rlen = 0;
  const unsigned char *result =
      answer(r, rq::kResultLen, rq::kDataBytes + static_cast<std::size_t>(len), &rlen);
  if (!result) return ZELMO_ERR_NOT_DIGITS;
  return copy_out(result, rlen, out_len, out, *out_len);
}

// Functions 14 and 15: the buffer in, the base data back.
i32 record_crypt(int function, const Target &t, i32 ext, i32 method, i32 domain, i32 *len,
                 char *buffer, i32 src_len, const char *src) {
  const i32 max = function == 14 ? kMacEncMax : kDecMacMax;
  if (!t.present() || !buffer || !len || *len > max || !two_digits(ext) ||
      !two_digits(method) || !digit(domain) || (ext == 2 && !src) ||
      !src_ok(src_len, src, rq::kMeSrcMax))
    return ZELMO_ERR_ARGUMENT;
  const i32 n = *len;
  Request r;
  if (n < 0)
    return n + 6 < 0 && put_header(r, function, ext, method, n + 6) ? execute(r, t)
                                                                    : ZELMO_ERR_ARGUMENT;
  bool ok = put_header(r, function, ext, method, n + 6) && put_digit(r, rq::kMeDomain, domain) &&
            r.put_decimal(rq::kMeLen, 5, n) &&
            r.put(rq::kMeBytes, buffer, static_cast<std::size_t>(n)) &&
            put_src(r, rq::kMeSrc, src_len, src);
  if (!ok) return ZELMO_ERR_ARGUMENT;
  i32 rc = execute(r, t);
  if (rc != ZELMO_OK) return rc;
  std::size_t m = 0;
  const unsigned char *result = answer(r, rq::kMeLen, rq::kMeBytes, &m);
  if (!result) return ZELMO_ERR_NOT_DIGITS;
  // Function 14's caller sized the buffer for the enciphered record; the
  // record of function 15 must fit the ciphertext's room.
  i32 cap = function == 14 ? static_cast<i32>(m) : n;
  return copy_out(result, m, len, buffer, cap);
}

}  // namespace

i32 generar_cryppass(const Target &t, i32 ext, i32 method, char *password, i32 domain,
                     i32 src_len, const char *src) noexcept {
  if (!password || !password_args_ok(t, ext, method, domain, ext != 1, src_len, src) ||
      short_password(password))
    return ZELMO_ERR_ARGUMENT;
  Request r;
  bool ok = put_header(r, 1, ext, method, 16) && r.put_text(rq::kPassword, 8, password, 8) &&
            put_digit(r, rq::kPassDomain, ext == 1 ? 0 : domain) &&
            put_src(r, rq::kPassSrc, src_len, src);
  if (!ok) return ZELMO_ERR_ARGUMENT;
  i32 rc = execute(r, t);
  if (rc == ZELMO_OK) r.get(rq::kStored, password, 8);
  return rc;
}

i32 validar_cryppass(const Target &t, i32 ext, i32 method, const char *password,
                     const char *stored, i32 domain, i32 src_len, const char *src) noexcept {
  // A clear password (extension 1) is text of at least 8 characters; the
  // input-key value (extension 2) and the stored value are 8 binary bytes.
  if (!password || !stored || !password_args_ok(t, ext, method, domain, ext != 1, src_len, src) ||
      (ext != 2 && short_password(password)))
    return ZELMO_ERR_ARGUMENT;
  Request r;
  bool ok = put_header(r, 2, ext, method, 16) &&
            (ext == 2 ? r.put(rq::kPassword, password, 8)
                      : r.put_text(rq::kPassword, 8, password, 8)) &&
            r.put(rq::kStored, stored, 8) &&
            put_digit(r, rq::kPassDomain, ext == 1 ? 0 : domain) &&
            put_src(r, rq::kPassSrc, src_len, src);
  if (!ok) return ZELMO_ERR_ARGUMENT;
  return execute(r, t);
}

i32 cambiar_basepass(const Target &t, i32 ext, i32 method, const char *value, char *out,
                     i32 domain, i32 src_len, const char *src) noexcept {
  if (!value || !out || !password_args_ok(t, ext, method, domain, true, src_len, src))
    return ZELMO_ERR_ARGUMENT;
  Request r;
  bool ok = put_header(r, 3, ext, method, 16) && r.put(rq::kPassword, value, 8) &&
            put_digit(r, rq::kPassDomain, domain) && put_src(r, rq::kPassSrc, src_len, src);
  if (!ok) return ZELMO_ERR_ARGUMENT;
  i32 rc = execute(r, t);
  if (rc == ZELMO_OK) r.get(rq::kStored, out, 8);
  return rc;
}

i32 gen_mac_registro(const Target &t, i32 ext, i32 method, i32 domain, char *record, i32 n,
                     i32 position, char *mac_out) noexcept {
  if (position == -1 && !mac_out) return ZELMO_ERR_ARGUMENT;
  return record_mac(4, t, ext, method, domain, record, n, position, nullptr, record, mac_out);
}

i32 val_mac_registro(const Target &t, i32 ext, i32 method, i32 domain, const char *record,
                     i32 n, i32 position, const char *mac) noexcept {
  if (position == -1 && !mac) return ZELMO_ERR_ARGUMENT;
  return record_mac(5, t, ext, method, domain, record, n, position, mac, nullptr, nullptr);
}

i32 gen_mac_reg_dominio(const Target &t, char *record, i32 n) noexcept {
  if (n < 41) return ZELMO_ERR_ARGUMENT;
  return record_mac(4, t, 1, 2, 0, record, n, n - 41, nullptr, record, nullptr);
}

i32 val_mac_reg_dominio(const Target &t, const char *record, i32 n) noexcept {
  if (n < 41) return ZELMO_ERR_ARGUMENT;
  return record_mac(5, t, 1, 2, 0, record, n, n - 41, nullptr, nullptr, nullptr);
}

i32 gen_mac_archivo(const Target &t, i32 ext, i32 domain, const char *path, const char *name,
                    i32 position, char *mac_out) noexcept {
  if (position == -1 && !mac_out) return ZELMO_ERR_ARGUMENT;
  return file_mac(6, t, ext, domain, path, name, position, nullptr, mac_out);
}

i32 val_mac_archivo(const Target &t, i32 ext, i32 domain, const char *path, const char *name,
                    i32 position, const char *mac) noexcept {
  if (position == -1 && !mac) return ZELMO_ERR_ARGUMENT;
  return file_mac(7, t, ext, domain, path, name, position, mac, nullptr);
}

i32 encriptar_data(const Target &t, i32 ext, i32 len, const char *data, i32 *out_len,
                   char *out) noexcept {
  return data_call(8, t, ext, len, data, out_len, out);
}

i32 descifrar_data(const Target &t, i32 ext, i32 len, const char *data, i32 *out_len,
                   char *out) noexcept {
  return data_call(9, t, ext, len, data, out_len, out);
}

i32 descifrar_data2(const Target &t, i32 ext, i32 hex_len, const char *hex, i32 *out_len,
                    char *out) noexcept {
  if (!t.present() || !hex || !out || !out_len) return ZELMO_ERR_ARGUMENT;
  // A negative length is no multiple of 16 characters of text.
  if (hex_len < 0 || hex_len % 16 != 0) return ZELMO_HEX_LENGTH;
  if (hex_len > kHexMax) return ZELMO_HEX_TOO_LONG;
  unsigned char bin[kHexMax / 2];
  hex_to_bin(bin, hex, static_cast<std::size_t>(hex_len));
  i32 rc = data_call(9, t, ext, hex_len / 2, reinterpret_cast<const char *>(bin), out_len, out);
  platform::secure_zero(bin, sizeof bin);
  return rc;
}

i32 cambiar_basedata(const Target &t, i32 ext, i32 len, const char *data, i32 *out_len,
                     char *out) noexcept {
  if (!t.present() || !data || !out || !out_len || len > kReDataMax || !two_digits(ext))
    return ZELMO_ERR_ARGUMENT;
  Request r;
  if (len < 0)
    return len + 5 < 0 && put_header(r, 10, ext, 1, len + 5) ? execute(r, t) : ZELMO_ERR_ARGUMENT;
  bool ok = put_header(r, 10, ext, 1, len + 5) && r.put_decimal(rq::kReLen, 5, len) &&
            r.put(rq::kReBytes, data, static_cast<std::size_t>(len));
  if (!ok) return ZELMO_ERR_ARGUMENT;
  i32 rc = execute(r, t);
  if (rc != ZELMO_OK) return rc;
  std::size_t p = 0;
  const unsigned char *result =
      answer(r, rq::kReLen, rq::kReBytes + static_cast<std::size_t>(len), &p);
  if (!result) return ZELMO_ERR_NOT_DIGITS;
  std::memcpy(out, result, p);
  *out_len = static_cast<i32>(p);
  return ZELMO_OK;
}

i32 mac_y_encriptar(const Target &t, i32 ext, i32 method, i32 domain, i32 *len, char *buffer,
                    i32 src_len, const char *src) noexcept {
  // buffer must have room for the enciphered record, which is longer than the *len bytes passed
  // in.
  return record_crypt(14, t, ext, method, domain, len, buffer, src_len, src);
}

i32 descifra_y_mac(const Target &t, i32 ext, i32 method, i32 domain, i32 *len, char *buffer,
                   i32 src_len, const char *src) noexcept {
  // Here *len is also the buffer's room: a longer result is cut to it and reported with
  // kOutputTooSmall.
  return record_crypt(15, t, ext, method, domain, len, buffer, src_len, src);
}

}  // namespace zelmo_intstd
