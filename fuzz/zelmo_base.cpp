// zelmo_base.cpp - fuzzes the base module's entry zelmo_base on arbitrary
// frames (header and data area, in a caller's buffer of exactly
// ZELMO_FRAME_SIZE bytes), with a key handle of the temporary directory;
// the file functions work on one file there (zelmo_sandbox.h).
//
// Input: the frame's first bytes (at most ZELMO_FRAME_SIZE); the rest of
// the buffer holds 0x5A. The input also gives the file's content.
#include <cstdint>
#include <cstring>
#include <vector>

#include "zelmo_sandbox.h"

namespace {
zelmo_param *g_handle;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_handle = zelmofuzz::open_handle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2 || size > ZELMO_FRAME_SIZE) return 0;
  zelmofuzz::trim_log();
  std::vector<char> frame(ZELMO_FRAME_SIZE, 0x5A);
  std::memcpy(frame.data(), data, size);
  zelmofuzz::sandbox(frame.data(), data, size);
  std::int32_t rc = zelmo_base(g_handle, frame.data());
  // An answer frame carries its status and a length that fits the area.
  if (rc == 0) {
    int len = 0;
    for (int i = 75; i < 80; ++i) {
      if (frame[static_cast<std::size_t>(i)] < '0' || frame[static_cast<std::size_t>(i)] > '9')
        std::abort();
      len = len * 10 + (frame[static_cast<std::size_t>(i)] - '0');
    }
    if (len > ZELMO_FRAME_DATA_MAX) std::abort();
  }
  return 0;
}
