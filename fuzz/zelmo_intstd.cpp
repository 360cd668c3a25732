// zelmo_intstd.cpp - fuzzes the intermediate library's request conversion
// (zelmo_intstd::execute: header check, key slots, base frame, the base
// module's call, the answer copied back) on arbitrary request records. The
// base module is the real one, with a key handle of the temporary
// directory; the file functions work on one file there (zelmo_sandbox.h).
//
// Input: the request record's first bytes (at most its 8728); the record
// reads as zero after them.
#include <cstdint>
#include <cstdlib>

#include "convert.h"
#include "request.h"
#include "zelmo_sandbox.h"

namespace {

zelmo_param *g_handle;
const std::uint8_t *g_data;
std::size_t g_size;

std::int32_t call_base(const zelmo_intstd::Target &t, char *frame) {
  zelmofuzz::sandbox(frame, g_data, g_size);
  return zelmo_base(t.handle, frame);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_handle = zelmofuzz::open_handle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > zelmo_intstd::Request::size()) return 0;
  zelmofuzz::trim_log();
  g_data = data;
  g_size = size;
  zelmo_intstd::Request r;
  if (size > 0 && !r.put(0, data, size)) std::abort();
  const zelmo_intstd::Target target = {g_handle, nullptr, call_base};
  int code = zelmo_intstd::execute(r, target);
  // The record's code field says what execute returned.
  if (code != r.code()) std::abort();
  return 0;
}
