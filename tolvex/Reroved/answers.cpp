// answers.cpp - the service's answer frames: the builders, a composed
// handler's answers (Reply) and the relay of a driver answer.
#include "Reroved/service_helpers.h"

#include <cstring>

#include "Reroved/rutreroved.h"
#include "codes.h"
#include "common/log.h"
#include "platform.h"

using tolvex::ByteWriter;

namespace reroved {

namespace {

// Code, sequence, status; with status 0 the result with its 4-digit length.
void put_head_and_result(const char *code, const char *seq, int status, int resLen,
                         const char *res, ByteWriter &w) {
  // With a non-zero status the answer ends after these 10 bytes. With status 0, a result of 5
  // bytes makes 2 + 6 + 2 + 4 + 5 = 19.
  w.put(code, 2);
  w.put(seq, 6);
  w.putf("%02d", status);
  if (status == 0) {
    w.putf("%04d", resLen);
    w.put(res, static_cast<std::size_t>(resLen));
  }
}

}  // namespace

bool arma_trama_rsp_two(const char *code, const char *seq, int status, int msgLen,
                        const char *msg, int keyLen, const char *key, ByteWriter &w) {
  put_head_and_result(code, seq, status, msgLen, msg, w);
  if (status == 0) {
    w.putf("%04d", keyLen);
    w.put(key, static_cast<std::size_t>(keyLen));
  }
  // One test after the last field covers the head, the message and the key together; on false the
  // frame must not be sent as an answer.
  return w.ok();
}

bool arma_trama_rsp_one(const char *code, const char *seq, int status, int resLen,
                        const char *res, ByteWriter &w) {
  put_head_and_result(code, seq, status, resLen, res, w);
  return w.ok();
}

void error_answer(const char *code, const char *req, int status, char *ans,
                  unsigned short *ansLen) {
  // The 8 bytes are the request's code and sequence, so req is the start of the request, while the
  // builders above take a pointer to the sequence itself.
  arma_trama_rsp(req, 8, code, status, ans, ansLen);
}

int Reply::fail(int k) const {
  // These three go back as they are, with no answer written. Any other code is mapped through
  // op.statusSet, and the mapped code is both the status in the answer and the return value.
  if (k == tolvex::kBadRequest || k == tolvex::kInputTooLong || k == tolvex::kAnswerTooLong)
    return k;
  int r = filter_error_code(op.statusSet, k);
  error_answer(op.answer, req, r, ans, ansLen);
  return r;
}

namespace {

int too_long_answer(const char *fn) {
  LOGF('E', fn, "Error, la respuesta no cabe en [%d] bytes", tolvex::kApiFrameSize);
  return tolvex::kAnswerTooLong;
}

}  // namespace

int Reply::with_result(int status, int resLen, const char *res) const {
  ByteWriter w(ans, tolvex::kApiFrameSize);
  if (!arma_trama_rsp_one(op.answer, req + 2, status, resLen, res, w)) {
    // Part of the result may already be in the frame when it turns out not to fit.
    platform::secure_zero(ans, tolvex::kApiFrameSize);
    return too_long_answer(fn);
  }
  *ansLen = static_cast<unsigned short>(w.size());
  return status;
}

int Reply::with_message_and_key(int msgLen, const char *msg, int keyLen,
                                const char *key) const {
  ByteWriter w(ans, tolvex::kApiFrameSize);
  if (!arma_trama_rsp_two(op.answer, req + 2, 0, msgLen, msg, keyLen, key, w))
    return too_long_answer(fn);
  *ansLen = static_cast<unsigned short>(w.size());
  return 0;
}

int Reply::export_and_answer(racal::CallContext &call, const RandomKey &k, int pubLen,
                             const char *pub, int msgLen, const char *msg) const {
  char mac[9];
  // The MAC comes first because the export takes it along with the public key. An error in either
  // step leaves through fail, before the message is put into an answer.
  int rc = gen_mac_from_pubkey_rsa(call, pub, pubLen, mac);
  if (rc) return fail(rc);
  LOGF('D', fn, "Exportando la clave DEK aleatoria cifrada");
  char ek[tolvex::kServiceFrameSize];
  int ekLen = 0;
  rc = export_sim_encrypt_key(call, k.keyLen, k.key, k.checkValue, pubLen, pub, mac, ek, sizeof ek,
                              &ekLen);
  if (rc) return fail(rc);
  return with_message_and_key(msgLen, msg, ekLen, ek);
}

int relay_answer(const char *drv, unsigned short drvLen, const char *code, char *ans,
                 unsigned short *ansLen) {
  // The shortest answer is 10 bytes: code, sequence and status.
  if (drvLen < 10 || drvLen > tolvex::kApiFrameSize) {
    LOG('E', "Error, respuesta del HSM de [%d] bytes no cabe en la respuesta del API",
        static_cast<int>(drvLen));
    return tolvex::kAnswerTooLong;
  }
  std::memcpy(ans, drv, drvLen);
  // Set after the copy, which would otherwise bring the driver's code back. Sequence, status and
  // results stay as the driver gave them, so the 0 returned means the answer was relayed, not that
  // its status is 0.
  ans[0] = code[0];
  ans[1] = code[1];
  *ansLen = drvLen;
  return 0;
}
}  // namespace reroved
