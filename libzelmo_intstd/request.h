// request.h - the request record every export fills before the conversion
// into a base frame: its offsets (named once), a bounds-checked accessor and
// the text normalisation of passwords, paths and names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelmo.h"

namespace zelmo_intstd {

namespace rq {
// Header.
constexpr std::size_t kFunction = 0;  // 2
constexpr std::size_t kExt = 2;       // 2
constexpr std::size_t kMethod = 4;    // 2
constexpr std::size_t kLength = 6;    // 5
constexpr std::size_t kStatus = 11;   // 2: "00", "99" (this library) or the base's
constexpr std::size_t kCode = 13;     // 3
constexpr std::size_t kData = 16;

// Functions 1 to 3.
constexpr std::size_t kPassword = 16;  // 8: password or value
constexpr std::size_t kStored = 24;    // 8: stored value or result
constexpr std::size_t kPassDomain = 32;
constexpr std::size_t kPassSrc = 38;
constexpr std::size_t kPassSrcMax = 8690;
// Functions 4 and 5.
constexpr std::size_t kRecDomain = 16;
constexpr std::size_t kRecPosition = 17;  // 5: "XXXXX" or "%05d"
constexpr std::size_t kRecMac = 22;       // 8
constexpr std::size_t kRecLength = 30;    // 5
constexpr std::size_t kRecord = 35;
// Functions 6 and 7.
constexpr std::size_t kFileDomain = 16;
constexpr std::size_t kFilePath = 17;      // 60
constexpr std::size_t kFileName = 77;      // 20
constexpr std::size_t kFilePosition = 97;  // 5: "%05d" or "-0001"
constexpr std::size_t kFileMac = 102;      // 8
constexpr std::size_t kPathLen = 60;
constexpr std::size_t kNameLen = 20;
// Functions 8 and 9.
constexpr std::size_t kDataLen = 17;     // 5
constexpr std::size_t kResultLen = 22;   // 5
constexpr std::size_t kDataBytes = 27;   // L data, then the result
// Function 10.
constexpr std::size_t kReLen = 17;       // 5: L in, the result length out
constexpr std::size_t kReBytes = 22;     // L data, then the result
// Functions 14 and 15.
constexpr std::size_t kMeDomain = 16;
constexpr std::size_t kMeLen = 17;       // 5
constexpr std::size_t kMeBytes = 22;
constexpr std::size_t kMeSrc = 8219;
constexpr std::size_t kMeSrcMax = 509;

constexpr std::size_t kSize = kMeSrc + kMeSrcMax;  // 8728 = kPassSrc + kPassSrcMax
static_assert(kPassSrc + kPassSrcMax == kSize, "both domain records end the record");
}  // namespace rq

// The record of one call. It reads as zero-filled: bytes are zeroed when
// first touched, so a call pays only for the part of the 8728 bytes it uses,
// and that part is wiped at the end (it carries passwords and clear data).
// Every access is checked against the record's size; a failed access
// changes nothing and returns false.
class Request {
 public:
  Request();
  ~Request();
  Request(const Request &) = delete;
  Request &operator=(const Request &) = delete;

  bool put(std::size_t off, const void *src, std::size_t n);
  bool get(std::size_t off, void *dst, std::size_t n) const;
  // Writes value as width zero-padded digits; false when it is negative or
  // does not fit.
  bool put_decimal(std::size_t off, std::size_t width, long value);
  // Writes value as printf's "%0*ld" with width: zero-padded digits, a
  // negative value with its sign first ("-1", "-0005"); false when it needs
  // more than width characters.
  bool put_signed(std::size_t off, std::size_t width, long value);
  // Reads width digits; -1 when any is not a digit or the field is outside.
  long decimal(std::size_t off, std::size_t width) const;
  // Normalised text: the first n bytes of src right-padded with spaces to
  // width (see normalise_text).
  bool put_text(std::size_t off, std::size_t width, const char *src, std::size_t n);
  // Points at n bytes at off (zero where never written), or nullptr when
  // they are outside the record.
  const unsigned char *view(std::size_t off, std::size_t n) const;
  unsigned char *view(std::size_t off, std::size_t n);

  int function() const { return static_cast<int>(decimal(rq::kFunction, 2)); }
  // The three-digit code after the call (-1 when not digits).
  int code() const { return static_cast<int>(decimal(rq::kCode, 3)); }
  bool status_ok() const;
  // Status and code after the call: "00" and "000" for success, "99" for
  // this library's own errors, else the base module's.
  void set_result(const char status[2], int code);

  static constexpr std::size_t size() { return rq::kSize; }

 private:
  // Zeroes the bytes from the high-water mark up to end.
  void touch(std::size_t end) const;

  mutable unsigned char b_[rq::kSize];
  mutable std::size_t used_ = 0;  // bytes [0, used_) are written or zeroed
};

// normalise_text: copies n bytes (n <= width) into field, then turns
// trailing spaces and NULs into NULs and every trailing NUL into a space, so
// the value is its text right-padded with spaces to width.
void normalise_text(unsigned char *field, std::size_t width, const unsigned char *src,
                    std::size_t n);

// The text of s up to max bytes: its length, or max + 1 when it is longer.
std::size_t bounded_length(const char *s, std::size_t max);

// hex_to_bin with the base module's arithmetic (digits above '9' count from
// 'A' - 10 after upper-casing, NUL ends the text and counts as 0x00 from
// there on, an odd length gets a '0'): n characters to (n + 1) / 2 bytes.
void hex_to_bin(unsigned char *out, const char *text, std::size_t n);

}  // namespace zelmo_intstd
