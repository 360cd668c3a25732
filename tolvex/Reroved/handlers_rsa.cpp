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
#include "platform.h"

using namespace reroved;
using tolvex::ByteWriter;

namespace {

int head_len(int len) { return std::max(0, std::min(len, 8)); }

// The pass-through operations: the request from position 3 on is the
// driver request; only the function code becomes the HSM command code.
int pass_through(const char *cmd, const char *answerCode, const char *req, int len, char *ans,
                 unsigned short *ansLen) {
  if (len < 10 || len > tolvex::kServiceFrameSize) {
    LOG('E', "Error, trama de entrada de [%d] bytes invalida para %s", len, cmd);
    return tolvex::kBadRequest;
  }
  char work[tolvex::kServiceFrameSize];
  std::memcpy(work, req, static_cast<std::size_t>(len));
  work[0] = cmd[0];
  work[1] = cmd[1];
  LOG('D', "Generando trama de requerimiento KUV para %s", cmd);
  char drv[tolvex::kServiceFrameSize];
  unsigned short drvLen = 0;
  int rc = exchange(work, static_cast<std::size_t>(len), drv, &drvLen);
  if (rc == tolvex::kHsmUnreachable) return filter_error_code(1, tolvex::kHsmUnreachable);
  if (rc) return rc;
  return relay_answer(drv, drvLen, answerCode, ans, ansLen);
}

}  // namespace

int gen_rsa_signature(const char *req, int len, char *ans, unsigned short *ansLen) {
  // The request carries the data to sign in clear: its head only.
  LOG('D', "Obteniendo la Data y su longitud desde la trama de entrada [%.*s]", head_len(len), req);
  SigGenRequest r;
  int rc = parse_req_01(req, len, &r);
  if (rc) return rc;
  LOG('D', "Data [len=%d]", r.dataLen);
  if (std::strcmp(r.selector, "99") == 0) LOG('D', "Clave Privada Historica [len=%d]", r.keyLen);
  LOG('D', "Generando trama de requerimiento KUV para EW");
  char frame[tolvex::kServiceFrameSize];
  ByteWriter w(frame, sizeof frame);
  if (!arma_trama_EW(req, r, w)) {
    platform::secure_zero(frame, sizeof frame);
    LOG('E', "Error, la trama EW no cabe en [%d] bytes", tolvex::kServiceFrameSize);
    return tolvex::kInputTooLong;
  }
  LOG('D', "Trama Generada [len=%d][%.8s]", static_cast<int>(w.size()), frame);
  char drv[tolvex::kServiceFrameSize];
  unsigned short drvLen = 0;
  rc = exchange(frame, w.size(), drv, &drvLen);
  platform::secure_zero(frame, w.size());
  if (rc == tolvex::kHsmUnreachable) return filter_error_code(1, tolvex::kHsmUnreachable);
  if (rc) return rc;
  return relay_answer(drv, drvLen, "02", ans, ansLen);
}

int validate_rsa_signature(const char *req, int len, char *ans, unsigned short *ansLen) {
  LOG('D', "Obteniendo Cod. Inst y Num Clave desde la trama de entrada [%.*s]", head_len(len), req);
  SigValRequest r;
  int rc = parse_req_03(req, len, &r);
  if (rc) return rc;
  if (r.sigLen % 2 != 0) {
    int st = filter_error_code(3, 80);
    error_answer("04", req, st, ans, ansLen);
    LOG('E', "Trama Rpta [len=%d][%.*s]", static_cast<int>(*ansLen), static_cast<int>(*ansLen), ans);
    return 80;
  }
  LOG('D', "Data [len=%d][%.*s]", r.dataLen, std::min(r.dataLen, 8), r.data);
  LOG('D', "acPublicKeyHex [len=%d][%.*s]", r.pubLen, r.pubLen, r.pub);
  LOG('D', "Generando la MAC");
  char mac[9];
  rc = gen_mac_from_pubkey_rsa(r.pub, r.pubLen, mac);
  if (rc) return fail_answer("04", req, 3, rc, ans, ansLen);
  LOG('D', "Generando trama de requerimiento KUV para EY");
  char frame[tolvex::kServiceFrameSize];
  ByteWriter w(frame, sizeof frame);
  if (!arma_trama_EY(req, r, mac, w)) {
    platform::secure_zero(frame, sizeof frame);
    LOG('E', "Error, la trama EY no cabe en [%d] bytes", tolvex::kServiceFrameSize);
    return tolvex::kInputTooLong;
  }
  LOG('D', "Trama Generada [len=%d][%.8s]", static_cast<int>(w.size()), frame);
  char drv[tolvex::kServiceFrameSize];
  unsigned short drvLen = 0;
  rc = exchange(frame, w.size(), drv, &drvLen);
  platform::secure_zero(frame, w.size());
  if (rc == tolvex::kHsmUnreachable) return filter_error_code(3, tolvex::kHsmUnreachable);
  if (rc) return rc;
  rc = relay_answer(drv, drvLen, "04", ans, ansLen);
  if (rc == 0)
    LOG('D', "Trama Rpta [len=%d][%.*s]", static_cast<int>(*ansLen), static_cast<int>(*ansLen), ans);
  return rc;
}

int gen_rsa_keys(const char *req, int len, char *ans, unsigned short *ansLen) {
  return pass_through("EI", "17", req, len, ans, ansLen);
}

int generate_random_key_3des(const char *req, int len, char *ans, unsigned short *ansLen) {
  return pass_through("A0", "19", req, len, ans, ansLen);
}

int load_rsa_private_key(const char *req, int len, char *ans, unsigned short *ansLen) {
  return pass_through("EK", "25", req, len, ans, ansLen);
}
