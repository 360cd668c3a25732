// frame.cpp - copying base frames in and out of the dispatcher.
#include "frame.h"

#include <cstdio>
#include <cstring>

#include "platform.h"
#include "zel_log.h"

namespace zelmo {

ParsedFrame::ParsedFrame() { std::memset(bytes, 0, sizeof bytes); }

ParsedFrame::~ParsedFrame() { platform::secure_zero(bytes, sizeof bytes); }

int ParsedFrame::length() const { return read_digits(bytes + frame::kLength, frame::kLengthLen); }

// Clamping keeps the text at exactly five digits, so 9000 is written as "08192" and a negative n
// as "00000".
void ParsedFrame::set_length(int n) {
  if (n < 0) n = 0;
  if (n > static_cast<int>(frame::kDataMax)) n = static_cast<int>(frame::kDataMax);
  char text[8];
  std::snprintf(text, sizeof text, "%05d", n);
  // Copied without the NUL, which would otherwise overwrite the first data byte at offset 80.
  std::memcpy(bytes + frame::kLength, text, frame::kLengthLen);
}

int read_digits(const char *p, std::size_t n) {
  // Five digits give at most 99999, so v cannot overflow.
  if (n == 0 || n > 5) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

int get_trama_seg(ParsedFrame *parsed, const char *caller) {
  std::memset(parsed->bytes, 0, sizeof parsed->bytes);
  std::memcpy(parsed->bytes, caller, frame::kHeader);
  int n = parsed->length();
  if (n < 0) {
    ZLOG('E', "Longitud de la Trama de data no numerica");
    return ZELMO_ERR_LENGTH;
  }
  ZLOG('D', "Longitud de la Trama de data[%d]", n);
  if (n > static_cast<int>(frame::kDataMax)) {
    ZLOG('E', "Longitud de la Trama de data[%d] excede el maximo[%d]", n,
         static_cast<int>(frame::kDataMax));
    return ZELMO_ERR_LENGTH;
  }
  std::memcpy(parsed->data(), caller + frame::kHeader, static_cast<std::size_t>(n));
  return ZELMO_OK;
}

void put_trama_seg(char *caller, const ParsedFrame &parsed) {
  std::memcpy(caller, parsed.bytes, frame::kHeader);
  int n = parsed.length();
  // Every function leaves a valid length; anything else copies no data.
  if (n < 0 || n > static_cast<int>(frame::kDataMax)) {
    n = 0;
    // The header was already copied with the unusable length, so the caller's field is rewritten
    // to match the empty data.
    std::memcpy(caller + frame::kLength, "00000", frame::kLengthLen);
  }
  std::memcpy(caller + frame::kHeader, parsed.data(), static_cast<std::size_t>(n));
  caller[frame::kHeader + static_cast<std::size_t>(n)] = '\0';
  ZLOG('D', "Fin de la funci\xF3n");
}

void set_result(char *header, int code) {
  char text[8];
  // The sign is dropped and the last three digits are kept: -107 gives "107".
  std::snprintf(text, sizeof text, "%03d", (code < 0 ? -code : code) % 1000);
  // Status tests the whole code, not its three digits. Both copies omit the NUL, so the length
  // field right after the code survives.
  std::memcpy(header + frame::kStatus, code == 0 ? "00" : "01", 2);
  std::memcpy(header + frame::kCode, text, 3);
}

}  // namespace zelmo
