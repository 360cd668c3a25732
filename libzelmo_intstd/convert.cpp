// convert.cpp - the conversion of a request into a base frame and back.
#include "convert.h"

#include <cstring>

#include "platform.h"

namespace zelmo_intstd {

namespace {

constexpr char kOwnError[2] = {'9', '9'};

// A bounded view of the frame buffer for writing its fields.
class FrameWriter {
 public:
  explicit FrameWriter(char *frame) : f_(frame) {}
  bool put(std::size_t off, const void *src, std::size_t n) {
    if (off > bf::kSize || n > bf::kSize - off) return false;
    if (n) std::memcpy(f_ + off, src, n);
    return true;
  }
  bool fill(std::size_t off, char c, std::size_t n) {
    if (off > bf::kSize || n > bf::kSize - off) return false;
    std::memset(f_ + off, c, n);
    return true;
  }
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
    const unsigned char *p = r.view(roff, n);
    return p && put(off, p, n);
  }

 private:
  char *f_;
};

long frame_decimal(const char *frame, std::size_t off, std::size_t width) {
  long v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = frame[off + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Functions whose key blocks are slots 4 to 7 under extension 2.
bool uses_domain_blocks(int function) {
  switch (function) {
    case 1: case 4: case 5: case 6: case 7: case 14: case 15: return true;
    default: return false;
  }
}

// The base data of one function at frame offset bf::kData; *len gets its
// length. 116 when it would not fit the frame's data area.
int build_data(const Request &r, const Slots &slots, FrameWriter &w, std::size_t *len) {
  const std::size_t d = bf::kData;
  int function = r.function();
  int ext = static_cast<int>(r.decimal(rq::kExt, 2));
  switch (function) {
    case 1: {
      unsigned char pwd[8];
      r.get(rq::kPassword, pwd, 8);
      unsigned char norm[8];
      normalise_text(norm, 8, pwd, 8);
      bool ok = w.put(d, norm, 8) && w.from(r, rq::kStored, d + 8, 8);
      platform::secure_zero(pwd, sizeof pwd);
      platform::secure_zero(norm, sizeof norm);
      *len = 16;
      return ok ? ZELMO_OK : ZELMO_ERR_ARGUMENT;
    }
    case 2:
    case 3: {
      // Clear passwords (function 2, extension 1) are normalised; stored
      // and input-key values are binary and travel as they are.
      bool ok = w.put(d, slots.v[4], 4 * kSlotSize);
      if (function == 2 && ext == 1) {
        unsigned char norm[8];
        normalise_text(norm, 8, r.view(rq::kPassword, 8), 8);
        ok = ok && w.put(d + 64, norm, 8);
        platform::secure_zero(norm, sizeof norm);
      } else {
        ok = ok && w.from(r, rq::kPassword, d + 64, 8);
      }
      ok = ok && w.from(r, rq::kStored, d + 72, 8);
      *len = 80;
      return ok ? ZELMO_OK : ZELMO_ERR_ARGUMENT;
    }
    case 4:
    case 5: {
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
      ok = ok && w.from(r, rq::kRecMac, d + 5, 8) && w.from(r, rq::kRecLength, d + 13, 5) &&
           w.from(r, rq::kRecord, d + 18, static_cast<std::size_t>(n));
      *len = static_cast<std::size_t>(n) + 18;
      return ok ? ZELMO_OK : ZELMO_ERR_ARGUMENT;
    }
    case 6:
    case 7:
      *len = 93;
      return w.from(r, rq::kFilePath, d, 93) ? ZELMO_OK : ZELMO_ERR_ARGUMENT;
    case 8:
    case 9:
    case 10: {
      const bool re = function == 10;
      long l = r.decimal(re ? rq::kReLen : rq::kDataLen, 5);
      if (l < 0) return ZELMO_ERR_NOT_DIGITS;
      std::size_t n = static_cast<std::size_t>(l);
      std::size_t p = padded(n);
      std::size_t head = re ? 69 : 5;  // result area follows the P data bytes
      if (head + 2 * p > bf::kDataMax) return ZELMO_ERR_ARGUMENT;
      std::size_t at = d;
      bool ok = true;
      if (re) {
        ok = w.put(at, slots.v[4], 4 * kSlotSize);
        at += 64;
      }
      ok = ok && w.decimal(at, 5, p) &&
           w.from(r, re ? rq::kReBytes : rq::kDataBytes, at + 5, n);
      if (!ok) return ZELMO_ERR_ARGUMENT;
      std::size_t end = n;
      // Clear text to encipher: trailing NULs count as padding. Ciphertext
      // (functions 9 and 10) is binary and is never changed.
      if (function == 8) {
        const unsigned char *data = r.view(rq::kDataBytes, n);
        while (end > 0 && data[end - 1] == '\0') --end;
      }
      ok = w.fill(at + 5 + end, ' ', p - end) && w.fill(at + 5 + p, '\0', p);
      *len = head + 2 * p;
      return ok ? ZELMO_OK : ZELMO_ERR_ARGUMENT;
    }
    case 14:
    case 15: {
      long n = r.decimal(rq::kMeLen, 5);
      if (n < 0) return ZELMO_ERR_NOT_DIGITS;
      std::size_t len5 = static_cast<std::size_t>(n) + 5;
      if (len5 > bf::kDataMax || rq::kMeBytes + len5 > rq::kMeSrc) return ZELMO_ERR_ARGUMENT;
      *len = len5;
      return w.from(r, rq::kMeBytes, d, len5) ? ZELMO_OK : ZELMO_ERR_ARGUMENT;
    }
    default:
      return ZELMO_ERR_UNKNOWN_FUNCTION;
  }
}

}  // namespace

Frame::Frame() = default;
Frame::~Frame() { platform::secure_zero(v, used < sizeof v ? used : sizeof v); }

int build_frame(const Request &r, const Slots &slots, Frame &out) {
  char *frame = out.v;
  out.used = bf::kSize;  // until the length is known, wipe it all
  FrameWriter w(frame);
  int function = r.function();
  int ext = static_cast<int>(r.decimal(rq::kExt, 2));
  if (function < 1 || function > 15) return ZELMO_ERR_UNKNOWN_FUNCTION;
  const int first = (ext == 2 && uses_domain_blocks(function)) ? 4 : 0;
  std::size_t len = 0;
  int rc = build_data(r, slots, w, &len);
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
    if (code < 0) {
      r.set_result(kOwnError, ZELMO_ERR_NOT_DIGITS);
      return ZELMO_ERR_NOT_DIGITS;
    }
    r.set_result(status, static_cast<int>(code));
    return static_cast<int>(code);
  }
  long alen = frame_decimal(frame, bf::kLength, 5);
  if (alen < 0 || static_cast<std::size_t>(alen) > bf::kDataMax) {
    r.set_result(kOwnError, ZELMO_ERR_NOT_DIGITS);
    return ZELMO_ERR_NOT_DIGITS;
  }
  const std::size_t n = static_cast<std::size_t>(alen);
  if (bf::kData + n + 1 > out.used) out.used = bf::kData + n + 1;
  const char *d = frame + bf::kData;
  bool ok = true;
  switch (r.function()) {
    case 1:
      ok = n >= 16 && r.put(rq::kPassword, d, 16);
      break;
    case 3:
      ok = n >= 80 && r.put(rq::kPassword, d + 64, 8) && r.put(rq::kStored, d + 72, 8);
      break;
    case 4: {
      long rl = r.decimal(rq::kRecLength, 5);
      ok = rl >= 0 && n >= static_cast<std::size_t>(rl) + 18 && r.put(rq::kRecMac, d + 5, 8) &&
           r.put(rq::kRecord, d + 18, static_cast<std::size_t>(rl));
      break;
    }
    case 6:
      ok = n >= 93 && r.put(rq::kFileMac, d + 85, 8);
      break;
    case 8:
    case 9:
    case 10: {
      const bool re = r.function() == 10;
      long l = r.decimal(re ? rq::kReLen : rq::kDataLen, 5);
      std::size_t p = padded(static_cast<std::size_t>(l < 0 ? 0 : l));
      std::size_t head = re ? 69 : 5;
      ok = l >= 0 && n >= head + 2 * p;
      if (!ok) break;
      const char *result = d + head + p;
      std::size_t rlen = p;
      if (r.function() == 9) {
        const void *nul = std::memchr(result, '\0', p);
        if (nul) rlen = static_cast<std::size_t>(static_cast<const char *>(nul) - result);
      }
      std::size_t at = (re ? rq::kReBytes : rq::kDataBytes) + static_cast<std::size_t>(l);
      ok = r.put(at, result, rlen) && r.put_decimal(re ? rq::kReLen : rq::kResultLen, 5,
                                                    static_cast<long>(rlen));
      break;
    }
    case 14:
    case 15: {
      // The caller's buffer holds the sealed record of n bytes, (n + 18)
      // rounded up to 8: a longer answer from function 14 is malformed.
      long in = r.decimal(rq::kMeLen, 5);
      ok = in >= 0 &&
           (r.function() == 15 || n <= padded(static_cast<std::size_t>(in) + 18)) &&
           rq::kMeBytes + n <= rq::kMeSrc && r.put(rq::kMeBytes, d, n) &&
           r.put_decimal(rq::kMeLen, 5, static_cast<long>(n));
      break;
    }
    default:
      break;  // verification results only
  }
  if (!ok) {
    r.set_result(kOwnError, ZELMO_ERR_NOT_DIGITS);
    return ZELMO_ERR_NOT_DIGITS;
  }
  r.set_result("00", 0);
  return ZELMO_OK;
}

int execute(Request &r, const Target &t) {
  const unsigned char *head = r.view(0, 10);
  for (int i = 0; i < 10; ++i) {
    if (head[i] < '0' || head[i] > '9') {
      r.set_result(kOwnError, ZELMO_ERR_NOT_DIGITS);
      return ZELMO_ERR_NOT_DIGITS;
    }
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
