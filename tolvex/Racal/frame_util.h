// frame_util.h - reading the fields of a driver request and writing an HSM
// frame, both bounds-checked. A reader failure carries the driver error
// number the request gets (1, a field runs past the request); a frame that
// outgrows its buffer gives 83. The content of a field is not checked: a
// length that is not decimal or hexadecimal text that is not hexadecimal
// reaches the HSM, whose error code the caller gets.
#pragma once

#include <cstddef>

#include "Racal/call_context.h"
#include "codes.h"
#include "common/bytes.h"

namespace racal {

// Longest HSM frame: the frame plus its closing zero byte must fit the
// 8000-byte message the HSM accepts.
constexpr int kMaxFrameLen = 7999;
// Size of every driver work buffer (request copy, frame, response, answer).
constexpr int kWorkBufSize = 8000;
// Longest answer: leaves room for a terminator in the caller's 8000 bytes.
constexpr int kMaxAnswerLen = 7999;

class FieldReader {
 public:
  FieldReader(const char *data, int len)
      : r_(data, len > 0 ? static_cast<std::size_t>(len) : 0) {}

  // The next n bytes, not terminated.
  bool take(int n, const char **out);
  // The next n bytes copied and terminated into out (n + 1 bytes).
  bool text(int n, char *out);
  // n characters read by decimal parsing (blanks, sign, digits up to the
  // first other character; none gives 0).
  bool decimal(int n, int *out);
  // n hexadecimal characters, converted into n / 2 bytes (a trailing odd
  // digit is dropped) appended to the writer; characters that are not hex
  // digits give meaningless nibbles. Fails when the writer has no room.
  bool hex_into(int n, tolvex::ByteWriter &w);
  // Everything left.
  int remaining() const { return static_cast<int>(r_.remaining()); }
  const char *ptr() const { return r_.ptr(); }

  // The driver error number of the first failure, 0 when none.
  int error() const { return err_; }

 private:
  bool fail(int e) {
    if (!err_) err_ = e;
    return false;
  }
  tolvex::ByteReader r_;
  int err_ = 0;
};

// Appends the optional LMK identifier of call's settings (prefix "%" or "~%"), X'19' and the
// trace, then checks the frame: 0 with *frameLen set, or 83 when it did
// not fit.
int close_frame(CallContext &call, tolvex::ByteWriter &w, const char *lmkPrefix,
                const char *sequence, int *frameLen);

// Appends ";" and the 2-character key selector of EW and GI; for "99" also
// the key the request carries (4-digit length, hexadecimal digits) as its
// byte count ("%04d") and its bytes, logged under the builder's name func.
// false on a reader failure.
bool put_key_selector(FieldReader &f, tolvex::ByteWriter &w, const char *selector,
                      const char *func);

// Logs "Longitud comando <command>: [n]" under the builder's name func and,
// with dump, the frame's bytes.
void log_frame(const char *func, const char *command, const char *frame, int frameLen, bool dump);

// close_frame, then log_frame of the closed frame.
int finish_frame(CallContext &call, tolvex::ByteWriter &w, const char *lmkPrefix,
                 const char *sequence, int *frameLen, const char *func, const char *command,
                 bool dump);

// Decodes one hexadecimal digit; -1 when the character is none.
inline int hex_value(unsigned char c) { return tolvex::ByteReader::hex_digit(c); }

}  // namespace racal
