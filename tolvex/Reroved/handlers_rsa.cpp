// handlers_rsa.cpp - the service's RSA handlers: signatures ("01", "03")
// and the operations passed straight to the HSM driver ("16", "18", "24").
#include <algorithm>
#include <cstring>

#include "Reroved/handlers.h"
#include "Reroved/rutreroved.h"
#include "Reroved/service_helpers.h"
#include "codes.h"
#include "common/bytes.h"
#include "common/log.h"
#include "protocol.h"
#include "platform.h"

using namespace reroved;
using tolvex::Op;
using tolvex::op_row;
using tolvex::ByteWriter;

namespace {

int head_len(int len) { return std::max(0, std::min(len, 8)); }

// Exchanges a driver frame and relays the driver's answer with the
// operation's answer code in place of its code; an unreachable HSM gives
// filter_error_code(the operation's set, 97).
int send_and_relay(racal::CallContext &call, const char *frame, std::size_t len,
                   const tolvex::OpRow &op, char *ans, unsigned short *ansLen) {
  char drv[tolvex::kServiceFrameSize];
  unsigned short drvLen = 0;
  int rc = exchange(call, frame, len, drv, &drvLen);
  if (rc == tolvex::kHsmUnreachable)
    return filter_error_code(op.statusSet, tolvex::kHsmUnreachable);
  if (rc) return rc;
  return relay_answer(drv, drvLen, op.answer, ans, ansLen);
}

// Sends the driver frame that build writes (EW, EY): it carries clear data,
// so only its head is logged and it is wiped once sent. fn names the
// handler in the log.
template <typename Build>
int send_clear(racal::CallContext &call, const char *fn, const char *cmd, Build build,
               const tolvex::OpRow &op, char *ans, unsigned short *ansLen) {
  LOGF('D', fn, "Generando trama de requerimiento KUV para %s", cmd);
  char frame[tolvex::kServiceFrameSize];
  ByteWriter w(frame, sizeof frame);
  if (!build(w)) {
    platform::secure_zero(frame, sizeof frame);
    LOGF('E', fn, "Error, la trama %s no cabe en [%d] bytes", cmd, tolvex::kServiceFrameSize);
    return tolvex::kInputTooLong;
  }
  LOGF('D', fn, "Trama Generada [len=%d][%.8s]", static_cast<int>(w.size()), frame);
  int rc = send_and_relay(call, frame, w.size(), op, ans, ansLen);
  platform::secure_zero(frame, w.size());
  return rc;
}

// The pass-through operations: the request from position 3 on is the
// driver request; only the function code becomes the HSM command code.
int pass_through(racal::CallContext &call, const char *cmd, Op which, const char *req, int len,
                 char *ans, unsigned short *ansLen) {
  if (len < 10 || len > tolvex::kServiceFrameSize) {
    LOG('E', "Error, trama de entrada de [%d] bytes invalida para %s", len, cmd);
    return tolvex::kBadRequest;
  }
  char work[tolvex::kServiceFrameSize];
  std::memcpy(work, req, static_cast<std::size_t>(len));
  work[0] = cmd[0];
  work[1] = cmd[1];
  LOG('D', "Generando trama de requerimiento KUV para %s", cmd);
  return send_and_relay(call, work, static_cast<std::size_t>(len), op_row(which), ans, ansLen);
}

}  // namespace

int gen_rsa_signature(racal::CallContext &call, const char *req, int len, char *ans,
                      unsigned short *ansLen) {
  // The request carries the data to sign in clear: its head only.
  LOG('D', "Obteniendo la Data y su longitud desde la trama de entrada [%.*s]", head_len(len), req);
  SigGenRequest r;
  int rc = parse_req_01(req, len, &r);
  if (rc) return rc;
  LOG('D', "Data [len=%d]", r.dataLen);
  if (std::strcmp(r.selector, "99") == 0) LOG('D', "Clave Privada Historica [len=%d]", r.keyLen);
  return send_clear(
      call, __func__, "EW", [&](ByteWriter &w) { return arma_trama_EW(req, r, w); },
      op_row(Op::kSign), ans, ansLen);
}

int validate_rsa_signature(racal::CallContext &call, const char *req, int len, char *ans,
                           unsigned short *ansLen) {
  LOG('D', "Obteniendo Cod. Inst y Num Clave desde la trama de entrada [%.*s]", head_len(len), req);
  SigValRequest r;
  int rc = parse_req_03(req, len, &r);
  if (rc) return rc;
  if (r.sigLen % 2 != 0 || r.sigLen < 0) {
    const tolvex::OpRow &op = op_row(Op::kVerify);
    int st = filter_error_code(op.statusSet, tolvex::kDataLength);
    error_answer(op.answer, req, st, ans, ansLen);
    LOG('E', "Trama Rpta [len=%d][%.*s]", static_cast<int>(*ansLen), static_cast<int>(*ansLen), ans);
    return tolvex::kDataLength;
  }
  LOG('D', "Data [len=%d][%.*s]", r.dataLen, std::min(r.dataLen, 8), r.data);
  LOG('D', "acPublicKeyHex [len=%d][%.*s]", r.pubLen, r.pubLen, r.pub);
  LOG('D', "Generando la MAC");
  char mac[9];
  rc = gen_mac_from_pubkey_rsa(call, r.pub, r.pubLen, mac);
  if (rc) return Reply{__func__, op_row(Op::kVerify), req, ans, ansLen}.fail(rc);
  rc = send_clear(
      call, __func__, "EY", [&](ByteWriter &w) { return arma_trama_EY(req, r, mac, w); },
      op_row(Op::kVerify), ans, ansLen);
  if (rc == 0)
    LOG('D', "Trama Rpta [len=%d][%.*s]", static_cast<int>(*ansLen), static_cast<int>(*ansLen), ans);
  return rc;
}

int gen_rsa_keys(racal::CallContext &call, const char *req, int len, char *ans,
                 unsigned short *ansLen) {
  return pass_through(call, "EI", Op::kRsaKeys, req, len, ans, ansLen);
}

int generate_random_key_3des(racal::CallContext &call, const char *req, int len, char *ans,
                             unsigned short *ansLen) {
  return pass_through(call, "A0", Op::kRandomKey, req, len, ans, ansLen);
}

int load_rsa_private_key(racal::CallContext &call, const char *req, int len, char *ans,
                         unsigned short *ansLen) {
  return pass_through(call, "EK", Op::kLoadPrivateKey, req, len, ans, ansLen);
}
