// convert.h - a request record into a base frame and the answer back: the
// header check (211), key slots, the base data area per function (212 for
// an unknown function), the call, and the copy-back rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "key_assembly.h"
#include "request.h"
#include "zelmo_base.h"

namespace zelmo_intstd {

// Base frame offsets.
namespace bf {
constexpr std::size_t kFunction = 0;
constexpr std::size_t kExt = 2;
constexpr std::size_t kMethod = 4;
constexpr std::size_t kBlocks = 6;  // 4 x 16
constexpr std::size_t kStatus = 70;
constexpr std::size_t kCode = 72;
constexpr std::size_t kLength = 75;
constexpr std::size_t kData = ZELMO_FRAME_HEADER;
constexpr std::size_t kDataMax = ZELMO_FRAME_DATA_MAX;
constexpr std::size_t kSize = ZELMO_FRAME_SIZE;
}  // namespace bf

// Where a request goes: a key handle or a key-file path, and the function
// that hands a frame to the base module (the real entry points in the
// exports, a stand-in in tests).
struct Target {
  zelmo_param *handle;
  const char *keyfile;
  std::int32_t (*call)(const Target &t, char *frame);
  // The handle or path the export was given is not NULL.
  bool present() const { return handle != nullptr || keyfile != nullptr; }
};

// A base frame buffer. build_frame writes (or zeroes) every byte the base
// module reads; the bytes used, up to the answer's terminator, are wiped at
// the end.
struct Frame {
  char v[bf::kSize];
  std::size_t used = 0;
  Frame();
  ~Frame();
  Frame(const Frame &) = delete;
  Frame &operator=(const Frame &) = delete;
};

// P: a data length rounded up to a multiple of 8.
inline std::size_t padded(std::size_t n) { return (n + 7) / 8 * 8; }

// build_frame writes the base frame of the request with the given slots:
// 0, 212 (function outside the table), 116 (data that does not fit the
// frame) or 211 (a request field that should be digits is not).
int build_frame(const Request &r, const Slots &slots, Frame &frame);

// read_answer takes the base module's result rc and its answer frame:
// status and code go into the request and, on success, the results; a
// malformed answer gives 211. Returns the request's code.
int read_answer(Request &r, Frame &frame, std::int32_t rc);

// execute runs the whole conversion: header check, slots, frame, call,
// answer. The request's status and code are set in every case; the return
// value is its code.
int execute(Request &r, const Target &t);

}  // namespace zelmo_intstd
