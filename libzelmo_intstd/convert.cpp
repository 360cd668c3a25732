// convert.cpp - the conversion of a request into a base frame and back.
#include "convert.h"

#include <cstring>

#include "platform.h"

namespace zelmo_intstd {

namespace {

// Two characters without a NUL: the status for errors found by this module, as opposed to a status
// copied from the base frame.
constexpr char kOwnError[2] = {'9', '9'};

// A bounded view of the frame buffer for writing its fields.
class FrameWriter {
 public:
  explicit FrameWriter(char *frame) : f_(frame) {}
  bool put(std::size_t off, const void *src, std::size_t n) {
    // Testing off first keeps bf::kSize - off from wrapping below zero; comparing off + n with the
    // size instead could overflow for a large n.
    if (off > bf::kSize || n > bf::kSize - off) return false;
    if (n) std::memcpy(f_ + off, src, n);
    return true;
  }
  bool fill(std::size_t off, char c, std::size_t n) {
    if (off > bf::kSize || n > bf::kSize - off) return false;
    std::memset(f_ + off, c, n);
    return true;
  }
  // Writes value right-aligned with leading zeros, taking digits from the last place backwards: 80
  // in width 5 gives "00080". With 123456 a 1 is left over after five digits, so it returns false
  // and writes nothing.
  bool decimal(std::size_t off, std::size_t width, std::size_t value) {
    char digits[9];
    if (width > sizeof digits) return false;
    for (std::size_t i = width; i-- > 0;) {
      digits[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    return value == 0 && put(off, digits, width);
  }
  // Copies n request bytes from roff to the frame at off.
  bool from(const Request &r, std::size_t roff, std::size_t off, std::size_t n) {
    // A null view, like a field that would overrun the frame, makes the copy fail with the frame
    // unchanged.
    const unsigned char *p = r.view(roff, n);
    return p && put(off, p, n);
  }

 private:
  char *f_;
};

// Returns -1 at the first character that is not a digit, blanks included, so callers must test for
// a negative value before using the result as a length or code.
long frame_decimal(const char *frame, std::size_t off, std::size_t width) {
  long v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = frame[off + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// What a malformed request or answer field gives: 211, this library's own.
int own_error(Request &r) {
  r.set_result(kOwnError, ZELMO_ERR_NOT_DIGITS);
  return ZELMO_ERR_NOT_DIGITS;
}

int written(bool ok) { return ok ? ZELMO_OK : ZELMO_ERR_ARGUMENT; }

// The eight password bytes of the request as text right-padded with spaces.
bool put_normalised_password(const Request &r, FrameWriter &w, std::size_t at) {
  unsigned char norm[8];
  normalise_text(norm, 8, r.view(rq::kPassword, 8), 8);
  bool ok = w.put(at, norm, 8);
  platform::secure_zero(norm, sizeof norm);
  return ok;
}

// The base data of each function at frame offset bf::kData, and *len its
// length: ZELMO_OK, ZELMO_ERR_NOT_DIGITS for a length or position that is
// not digits, ZELMO_ERR_ARGUMENT when it would not fit the data area.

// Function 1: the password as text, the stored value.
int password_data(const Request &r, const Slots &, FrameWriter &w, std::size_t *len) {
  *len = 16;
  return written(put_normalised_password(r, w, bf::kData) &&
                 w.from(r, rq::kStored, bf::kData + 8, 8));
}

// Functions 2 and 3: the new blocks, the value, the stored value. Clear
// passwords (function 2, extension 1) are normalised; stored and input-key
// values are binary and travel as they are.
int password_change_data(const Request &r, const Slots &slots, FrameWriter &w, std::size_t *len) {
  const std::size_t d = bf::kData;
  const bool clear = r.function() == 2 && r.decimal(rq::kExt, 2) == 1;
  *len = 80;
  return written(
      w.put(d, slots.v[4], 4 * kSlotSize) &&
      (clear ? put_normalised_password(r, w, d + 64) : w.from(r, rq::kPassword, d + 64, 8)) &&
      w.from(r, rq::kStored, d + 72, 8));
}

// Functions 4 and 5: position ("XXXXX" for none), MAC, length, record.
int record_data(const Request &r, const Slots &, FrameWriter &w, std::size_t *len) {
  const std::size_t d = bf::kData;
  long n = r.decimal(rq::kRecLength, 5);
  if (n < 0) return ZELMO_ERR_NOT_DIGITS;
  if (static_cast<std::size_t>(n) + 18 > bf::kDataMax) return ZELMO_ERR_ARGUMENT;
  const unsigned char *pos = r.view(rq::kRecPosition, 5);
  bool ok;
  if (std::memcmp(pos, "XXXXX", 5) == 0) {
    ok = w.put(d, pos, 5);
  } else {
    long p = r.decimal(rq::kRecPosition, 5);
    if (p < 0) return ZELMO_ERR_NOT_DIGITS;
    ok = w.decimal(d, 5, static_cast<std::size_t>(p));
  }
  *len = static_cast<std::size_t>(n) + 18;
  return written(ok && w.from(r, rq::kRecMac, d + 5, 8) && w.from(r, rq::kRecLength, d + 13, 5) &&
                 w.from(r, rq::kRecord, d + 18, static_cast<std::size_t>(n)));
}

// Functions 6 and 7: path, name, position and MAC as the request holds them.
int file_data(const Request &r, const Slots &, FrameWriter &w, std::size_t *len) {
  *len = 93;
  return written(w.from(r, rq::kFilePath, bf::kData, 93));
}

// Functions 8, 9 and 10: where the request keeps the length and the data,
// and how the base data starts.
struct CryptLayout {
  std::size_t len_field;     // L in
  std::size_t bytes_field;   // L data bytes, then the result
  std::size_t result_field;  // the result's length out
  std::size_t head;          // base data before the P data bytes
  bool new_blocks;           // the head starts with the new blocks
  bool clear_text;           // trailing NULs count as padding
  bool ends_at_nul;          // the result is text up to its first NUL
};
// Clear text to encipher (function 8) has its trailing NULs as padding;
// ciphertext (functions 9 and 10) is binary and never changed.
const CryptLayout kCryptLayouts[] = {
    {rq::kDataLen, rq::kDataBytes, rq::kResultLen, 5, false, true, false},  // 8 encipher
    {rq::kDataLen, rq::kDataBytes, rq::kResultLen, 5, false, false, true},  // 9 decipher
    {rq::kReLen, rq::kReBytes, rq::kReLen, 69, true, false, false},         // 10 re-encipher
};

// The layout of function 8, 9 or 10.
const CryptLayout &crypt_layout(int function) { return kCryptLayouts[function - 8]; }

// (new blocks,) P as five digits, the data padded with spaces to P, and P
// zero bytes for the result.
int crypt_data(const Request &r, const Slots &slots, FrameWriter &w, std::size_t *len) {
  const CryptLayout &c = crypt_layout(r.function());
  long l = r.decimal(c.len_field, 5);
  if (l < 0) return ZELMO_ERR_NOT_DIGITS;
  std::size_t n = static_cast<std::size_t>(l);
  std::size_t p = padded(n);
  if (c.head + 2 * p > bf::kDataMax) return ZELMO_ERR_ARGUMENT;
  std::size_t at = bf::kData;
  if (c.new_blocks) {
    if (!w.put(at, slots.v[4], 4 * kSlotSize)) return ZELMO_ERR_ARGUMENT;
    at += 64;
  }
  if (!w.decimal(at, 5, p) || !w.from(r, c.bytes_field, at + 5, n)) return ZELMO_ERR_ARGUMENT;
  std::size_t end = n;
  if (c.clear_text) {
    const unsigned char *data = r.view(c.bytes_field, n);
    while (end > 0 && data[end - 1] == '\0') --end;
  }
  *len = c.head + 2 * p;
  return written(w.fill(at + 5 + end, ' ', p - end) && w.fill(at + 5 + p, '\0', p));
}

// Functions 14 and 15: the length and the record as the request holds them.
int sealed_data(const Request &r, const Slots &, FrameWriter &w, std::size_t *len) {
  long n = r.decimal(rq::kMeLen, 5);
  if (n < 0) return ZELMO_ERR_NOT_DIGITS;
  std::size_t len5 = static_cast<std::size_t>(n) + 5;
  if (len5 > bf::kDataMax || rq::kMeBytes + len5 > rq::kMeSrc) return ZELMO_ERR_ARGUMENT;
  *len = len5;
  return written(w.from(r, rq::kMeBytes, bf::kData, len5));
}

// What each function takes back from a successful answer of n data bytes
// at d; false when the answer is too short for it or does not fit.

bool password_answer(Request &r, const char *d, std::size_t n) {
  return n >= 16 && r.put(rq::kPassword, d, 16);
}

bool password_change_answer(Request &r, const char *d, std::size_t n) {
  return n >= 80 && r.put(rq::kPassword, d + 64, 8) && r.put(rq::kStored, d + 72, 8);
}

bool record_answer(Request &r, const char *d, std::size_t n) {
  long rl = r.decimal(rq::kRecLength, 5);
  return rl >= 0 && n >= static_cast<std::size_t>(rl) + 18 && r.put(rq::kRecMac, d + 5, 8) &&
         r.put(rq::kRecord, d + 18, static_cast<std::size_t>(rl));
}

bool file_answer(Request &r, const char *d, std::size_t n) {
  return n >= 93 && r.put(rq::kFileMac, d + 85, 8);
}

// The P result bytes after the data (deciphered text up to its first NUL)
// go after the L data bytes of the request, their number into its length.
bool crypt_answer(Request &r, const char *d, std::size_t n) {
  const CryptLayout &c = crypt_layout(r.function());
  long l = r.decimal(c.len_field, 5);
  if (l < 0) return false;
  std::size_t p = padded(static_cast<std::size_t>(l));
  if (n < c.head + 2 * p) return false;
  const char *result = d + c.head + p;
  std::size_t rlen = p;
  if (c.ends_at_nul) {
    const void *nul = std::memchr(result, '\0', p);
    if (nul) rlen = static_cast<std::size_t>(static_cast<const char *>(nul) - result);
  }
  return r.put(c.bytes_field + static_cast<std::size_t>(l), result, rlen) &&
         r.put_decimal(c.result_field, 5, static_cast<long>(rlen));
}

// The caller's buffer holds the sealed record of n bytes, (n + 18) rounded
// up to 8: a longer answer from function 14 is malformed.
bool sealed_answer(Request &r, const char *d, std::size_t n) {
  long in = r.decimal(rq::kMeLen, 5);
  return in >= 0 && (r.function() == 15 || n <= padded(static_cast<std::size_t>(in) + 18)) &&
         rq::kMeBytes + n <= rq::kMeSrc && r.put(rq::kMeBytes, d, n) &&
         r.put_decimal(rq::kMeLen, 5, static_cast<long>(n));
}

// One function of the conversion.
struct Conversion {
  int (*data)(const Request &, const Slots &, FrameWriter &, std::size_t *);  // null: 212
  bool domain_blocks;  // key blocks from slots 4 to 7 under extension 2
  bool (*answer)(Request &, const char *, std::size_t);  // null: a verification result only
};

// Function n converts as kConversions[n - 1]; 11 to 13 (files) have none.
const Conversion kConversions[] = {
    {password_data, true, password_answer},                 // 1 encipher password
    {password_change_data, false, nullptr},                 // 2 validate password
    {password_change_data, false, password_change_answer},  // 3 re-encipher password
    {record_data, true, record_answer},                     // 4 record MAC
    {record_data, true, nullptr},                           // 5 check record MAC
    {file_data, true, file_answer},                         // 6 file MAC
    {file_data, true, nullptr},                             // 7 check file MAC
    {crypt_data, false, crypt_answer},                      // 8 encipher data
    {crypt_data, false, crypt_answer},                      // 9 decipher data
    {crypt_data, false, crypt_answer},                      // 10 re-encipher data
    {nullptr, false, nullptr},                              // 11
    {nullptr, false, nullptr},                              // 12
    {nullptr, false, nullptr},                              // 13
    {sealed_data, true, sealed_answer},                     // 14 MAC and encipher
    {sealed_data, true, sealed_answer},                     // 15 decipher and MAC
};
constexpr int kConversionCount = static_cast<int>(sizeof kConversions / sizeof kConversions[0]);

// The conversion of a function, or nullptr outside the table.
const Conversion *conversion(int function) {
  return function >= 1 && function <= kConversionCount ? &kConversions[function - 1] : nullptr;
}

}  // namespace

Frame::Frame() = default;
// Clears only the part in use, to spare wiping the whole buffer for a short request. Code that
// puts data further into v must raise used first; the comparison caps it at the buffer's size.
Frame::~Frame() { platform::secure_zero(v, used < sizeof v ? used : sizeof v); }

int build_frame(const Request &r, const Slots &slots, Frame &out) {
  char *frame = out.v;
  out.used = bf::kSize;  // until the length is known, wipe it all
  FrameWriter w(frame);
  const Conversion *c = conversion(r.function());
  if (!c || !c->data) return ZELMO_ERR_UNKNOWN_FUNCTION;
  const int ext = static_cast<int>(r.decimal(rq::kExt, 2));
  const int first = (ext == 2 && c->domain_blocks) ? 4 : 0;
  std::size_t len = 0;
  int rc = c->data(r, slots, w, &len);
  if (rc) return rc;
  bool ok = w.from(r, rq::kFunction, bf::kFunction, 6) &&
            w.put(bf::kBlocks, slots.v[first], 4 * kSlotSize) && w.put(bf::kStatus, "00000", 5) &&
            w.decimal(bf::kLength, 5, len) && w.fill(bf::kData + len, '\0', 1);
  out.used = bf::kData + len + 1;
  return ok ? ZELMO_OK : ZELMO_ERR_ARGUMENT;
}

int read_answer(Request &r, Frame &out, std::int32_t rc) {
  const char *frame = out.v;
  const char *status = frame + bf::kStatus;
  const bool status_ok = status[0] == '0' && status[1] == '0';
  if (rc != 0) {
    // The base module may answer without touching the frame (116).
    r.set_result(status_ok ? "01" : status, rc < 0 || rc > 999 ? 999 : rc);
    return r.code();
  }
  if (!status_ok) {
    long code = frame_decimal(frame, bf::kCode, 3);
    if (code < 0) return own_error(r);
    r.set_result(status, static_cast<int>(code));
    return static_cast<int>(code);
  }
  long alen = frame_decimal(frame, bf::kLength, 5);
  if (alen < 0 || static_cast<std::size_t>(alen) > bf::kDataMax) return own_error(r);
  const std::size_t n = static_cast<std::size_t>(alen);
  if (bf::kData + n + 1 > out.used) out.used = bf::kData + n + 1;
  const Conversion *c = conversion(r.function());
  if (c && c->answer && !c->answer(r, frame + bf::kData, n)) return own_error(r);
  r.set_result("00", 0);
  return ZELMO_OK;
}

int execute(Request &r, const Target &t) {
  const unsigned char *head = r.view(0, 10);
  for (int i = 0; i < 10; ++i) {
    if (head[i] < '0' || head[i] > '9') return own_error(r);
  }
  Slots slots;
  int rc = assemble_slots(r, &slots);
  if (rc == ZELMO_OK) {
    Frame frame;
    rc = build_frame(r, slots, frame);
    if (rc == ZELMO_OK) return read_answer(r, frame, t.call(t, frame.v));
  }
  r.set_result(kOwnError, rc);
  return rc;
}

}  // namespace zelmo_intstd
