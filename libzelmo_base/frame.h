// frame.h - the base frame: an 80-byte header of ASCII fields and a data
// area of at most 8192 bytes. The offsets are named here and nowhere else.
#pragma once

#include <cstddef>

#include "zelmo.h"
#include "zelmo_base.h"

namespace zelmo {
namespace frame {

constexpr std::size_t kFunction = 0;    // 2 digits, "01" to "15"
constexpr std::size_t kExtension = 2;   // 2 digits
constexpr std::size_t kMethod = 4;      // 2 digits
constexpr std::size_t kKeyBlocks = 6;   // four blocks of 16 bytes
constexpr std::size_t kKeyBlocksLen = 64;
constexpr std::size_t kStatus = 70;     // "00" or "01"
constexpr std::size_t kCode = 72;       // 3 digits
constexpr std::size_t kLength = 75;     // 5 digits
constexpr std::size_t kLengthLen = 5;
constexpr std::size_t kHeader = ZELMO_FRAME_HEADER;
constexpr std::size_t kDataMax = ZELMO_FRAME_DATA_MAX;

}  // namespace frame

// The dispatcher's private copy of a frame: header and the whole data area,
// zero past the request's data. Wiped when it goes out of scope.
struct ParsedFrame {
  char bytes[frame::kHeader + frame::kDataMax];

  ParsedFrame();
  ~ParsedFrame();
  ParsedFrame(const ParsedFrame &) = delete;
  ParsedFrame &operator=(const ParsedFrame &) = delete;

  char *header() { return bytes; }
  const char *header() const { return bytes; }
  char *data() { return bytes + frame::kHeader; }
  const char *data() const { return bytes + frame::kHeader; }
  // The length field; -1 when it is not five digits.
  int length() const;
  // Writes n (0 to 8192) into the length field.
  void set_length(int n);
};

// Reads exactly n decimal digits (n <= 5); -1 on any other character.
int read_digits(const char *p, std::size_t n);

// get_trama_seg copies the caller's frame into parsed: the header and the
// number of data bytes its length field gives. Returns 0, or 111 (and
// copies no data) when the field is not five digits or exceeds 8192.
int get_trama_seg(ParsedFrame *parsed, const char *caller);

// put_trama_seg copies the header and the answer's data back and writes a
// NUL after the data; at most 80 + 8192 + 1 bytes.
void put_trama_seg(char *caller, const ParsedFrame &parsed);

// Writes status ("00" for 0, else "01") and the three-digit code into a
// frame header.
void set_result(char *header, int code);

}  // namespace zelmo
