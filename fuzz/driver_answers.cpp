// driver_answers.cpp - fuzzes the driver's answer building on arbitrary HSM
// responses for every command code: arma_resp_cmdbin / arma_resp, the
// response check check_msg_req_rsp and getPublicKeyFromHSMResponse.
//
// Input: one byte choosing the command, two bytes for the request's mode
// field (positions 9-10, read by M0/M2/M4), then the response as received.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Racal/frame_util.h"
#include "Racal/rutseg1.h"
#include "Racal/rutvalida.h"
#include "fuzz_env.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzenv::setup_tolvex_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3 || size - 3 > static_cast<std::size_t>(racal::kWorkBufSize)) return 0;
  fuzzenv::trim_tolvex_log();
  const char *code = fuzzenv::kDriverCodes[data[0] % fuzzenv::kDriverCodeCount];
  // The driver request: code, sequence, mode.
  char request[10];
  std::memcpy(request, code, 2);
  std::memcpy(request + 2, "123456", 6);
  request[8] = static_cast<char>(data[1]);
  request[9] = static_cast<char>(data[2]);
  // The response in a buffer of its exact size, so that a read past it is
  // seen by AddressSanitizer.
  const int responseLen = static_cast<int>(size - 3);
  std::vector<char> response(data + 3, data + size);
  const char *resp = response.empty() ? nullptr : response.data();
  std::vector<char> answer(racal::kWorkBufSize, '\x7F');

  int answerLen = -1;
  int rc = es_cmdbin(code) ? arma_resp_cmdbin(resp, responseLen, answer.data(), &answerLen,
                                              "123456", code, request, sizeof request)
                           : arma_resp(resp, responseLen, answer.data(), &answerLen, "123456",
                                       code);
  require(rc == 0 || rc == -1 || rc == -tolvex::kDrvAnswerTooLong);
  if (rc == 0) {
    // A terminated answer within its buffer that starts with the header.
    require(answerLen >= 10 && answerLen <= racal::kMaxAnswerLen);
    require(answer[static_cast<std::size_t>(answerLen)] == '\0');
    require(std::memcmp(answer.data() + 2, "123456", 6) == 0);
  }

  // The error answer for the same request, for any error number.
  char err[16];
  arma_resp_err(request, sizeof request, err, "123456", static_cast<signed char>(data[1]));
  require(std::strlen(err) == 10);

  // The response checked against a frame of this command.
  char frame[32];
  int frameLen = 0;
  std::memcpy(frame, "HDR1", 4);
  std::memcpy(frame + 4, code, 2);
  frameLen = 6;
  frame[frameLen++] = '\x19';
  std::memcpy(frame + frameLen, "123456", 6);
  frameLen += 6;
  int once = check_msg_req_rsp(frame, frameLen, resp, responseLen);
  // On a kept connection the check is stricter, never looser: what it takes
  // the plain check takes too.
  int kept = check_msg_req_rsp(frame, frameLen, resp, responseLen, true);
  require(kept == -1 || (kept >= 0 && once == 0));

  // The DER reader on the response fields, into a buffer of a varying size.
  if (responseLen > 8) {
    std::vector<unsigned char> der(response.begin() + 8, response.end());
    std::vector<unsigned char> out(static_cast<std::size_t>(data[2]) * 8 + 1);
    int n = getPublicKeyFromHSMResponse(der.data(), static_cast<int>(der.size()), out.data(),
                                        static_cast<int>(out.size()));
    require(n == -1 || (n > 0 && n <= static_cast<int>(der.size()) &&
                        n <= static_cast<int>(out.size())));
  }
  return 0;
}
