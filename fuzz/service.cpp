// service.cpp - fuzzes the service's process_command on arbitrary request
// frames, with the driver talking to a scripted HSM (scripted_hsm.h): the
// request, the driver's builders and response check, the answers built and
// the handlers' reading of them all see fuzzed bytes. No database is
// connected, so the operations that need a lookup stop there.
//
// Input: 2-byte big-endian request length, the request, then the script.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Reroved/rutreroved.h"
#include "codes.h"
#include "fuzz_env.h"
#include "scripted_hsm.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzenv::setup_tolvex_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t reqLen = (static_cast<std::size_t>(data[0]) << 8) | data[1];
  if (reqLen > size - 2 || reqLen > static_cast<std::size_t>(tolvex::kApiFrameSize)) return 0;
  fuzzenv::trim_tolvex_log();
  // The request in a buffer of its exact size.
  std::vector<char> request(data + 2, data + 2 + reqLen);
  scripted::start(data + 2 + reqLen, size - 2 - reqLen);
  // The sequences of the service restart at every input.
  std::srand(20);

  std::vector<char> answer(tolvex::kApiFrameSize, '\x7F');
  unsigned short answerLen = 0xFFFF;
  int rc = process_command(request.empty() ? nullptr : request.data(),
                           static_cast<int>(reqLen), answer.data(), &answerLen);
  if (rc == 0 && answerLen > tolvex::kApiFrameSize) std::abort();
  return 0;
}
