// hsm_calls.cpp - the service's HSM helpers: one driver request each, its
// frame and answer wiped when done, the answer read through a bounds-checked
// reader.
#include "Reroved/service_helpers.h"

#include <cstring>
#include <utility>

#include "Reroved/rutreroved.h"
#include "codes.h"
#include "common/log.h"
#include "platform.h"

using tolvex::ByteReader;
using tolvex::ByteWriter;

namespace reroved {

int exchange(racal::CallContext &call, const char *req, std::size_t len, char *ans,
             unsigned short *ansLen) {
  *ansLen = 0;
  // A database failure of this call (a lookup's statement, say) already
  // decides its result (99): the HSM is not asked for work nobody takes.
  if (call.latches.db_error()) {
    LOG('E', "Error, fallo de base de datos en esta llamada: no se envia [%.2s] al HSM", req);
    return tolvex::kDatabaseFailure;
  }
  if (SndRcvKuvMessage(call, req, static_cast<int>(len), ans, ansLen, "RACAL") != 0)
    return call.latches.db_error() ? tolvex::kDatabaseFailure : tolvex::kHsmUnreachable;
  if (*ansLen < 10 || *ansLen > tolvex::kServiceFrameSize) {
    LOG('E', "Error, respuesta del driver malformada [len=%d]", static_cast<int>(*ansLen));
    return tolvex::kAnswerTooLong;
  }
  return 0;
}

namespace {

int malformed(const char *cmd) {
  LOG('E', "Error, respuesta [%s] del driver malformada", cmd);
  return tolvex::kAnswerTooLong;
}

// One driver request of an HSM helper: a fresh sequence, the frame and the
// driver's answer, both wiped when the helper ends (they may carry clear
// data). fn is the helper's name, under which the lines of the common steps
// are logged.
class DriverCall {
 public:
  DriverCall(racal::CallContext &call, const char *fn, const char *cmd)
      : w(frame_, sizeof frame_), call_(call), fn_(fn), cmd_(cmd) {
    gen_sec(seq);
    LOGF('D', fn_, "Generando trama de requerimiento KUV para %s", cmd_);
  }
  ~DriverCall() {
    platform::secure_zero(frame_, sizeof frame_);
    platform::secure_zero(ans_, sizeof ans_);
  }
  DriverCall(const DriverCall &) = delete;
  DriverCall &operator=(const DriverCall &) = delete;

  // Logs the frame (only its length when showFrame is false) and exchanges
  // it: 0, kHsmUnreachable, or kAnswerTooLong.
  int run(bool showFrame) {
    const int len = static_cast<int>(w.size());
    if (showFrame)
      LOG('D', "Trama Generada [len=%d][%.*s]", len, len, frame_);
    else
      LOG('D', "Trama Generada [len=%d]", len);
    return exchange(call_, frame_, w.size(), ans_, &ansLen_);
  }

  // The driver's two status characters (once run returned 0).
  const char *status() const { return ans_ + 8; }
  bool accepted() const { return std::memcmp(status(), "00", 2) == 0; }
  // Logs a refusal by the HSM; the status's value.
  int refused() const {
    LOGF('E', fn_, "Error, en el RACAL [errcode:%.2s]", status());
    return status_value(status());
  }

  ByteReader answer() const { return ByteReader(ans_, ansLen_); }

  // Copies the result whose 4-digit length stands after the first at
  // characters of the answer into out (capacity cap); 0, or kAnswerTooLong
  // when it runs past the answer or does not fit.
  int result(std::size_t at, char *out, int cap, int *outLen) const {
    ByteReader r = answer();
    int n = 0;
    const char *p = nullptr;
    if (!r.skip(at) || !r.decimal(4, &n) || !r.take(static_cast<std::size_t>(n), &p) || n > cap)
      return malformed(cmd_);
    std::memcpy(out, p, static_cast<std::size_t>(n));
    *outLen = n;
    return 0;
  }
  // result(), then "<what> len [n]" and, when shown, "<what> [text]".
  int result_logged(std::size_t at, char *out, int cap, int *outLen, const char *what,
                    bool shown) const {
    int rc = result(at, out, cap, outLen);
    if (rc) return rc;
    LOGF('D', fn_, "%s len [%d]", what, *outLen);
    if (shown) LOGF('D', fn_, "%s [%.*s]", what, *outLen, out);
    return 0;
  }

  char seq[8];
  ByteWriter w;

 private:
  char frame_[tolvex::kServiceFrameSize];
  char ans_[tolvex::kServiceFrameSize];
  unsigned short ansLen_ = 0;
  racal::CallContext &call_;
  const char *fn_;
  const char *cmd_;
};

}  // namespace
}  // namespace reroved

using namespace reroved;

int gen_mac_from_pubkey_rsa(racal::CallContext &call, const char *pubKey, int len, char *mac) {
  DriverCall c(call, __func__, "EO");
  if (!arma_trama_EO(c.seq, len, pubKey, c.w)) return tolvex::kInputTooLong;
  int rc = c.run(true);
  if (rc) return rc;
  if (!c.accepted()) return c.refused();
  ByteReader r = c.answer();
  if (!r.skip(10) || !r.take_text(8, mac, 9)) return malformed("EO");
  LOG('D', "MAC Generada [%s]", mac);
  return 0;
}

int get_random_key_dek(racal::CallContext &call, int mode, int keyType, char *key, int *keyLen,
                       char *checkValue) {
  DriverCall c(call, __func__, "A0");
  arma_trama_A0(c.seq, mode, keyType, c.w);
  int rc = c.run(true);
  if (rc) return rc;
  if (!c.accepted()) return c.refused();
  ByteReader r = c.answer();
  int n = 0;
  if (!r.skip(10) || !r.decimal(2, &n) || !r.take_text(static_cast<std::size_t>(n), key, kDesKeyCap) ||
      !r.take_text(16, checkValue, kCheckValueCap))
    return malformed("A0");
  *keyLen = n;
  LOG('D', "Key len [%d]", n);
  LOG('D', "Random Key DES [%s]", key);
  LOG('D', "Check Value [%s]", checkValue);
  return 0;
}

int translate_msg_by_blocks(racal::CallContext &call, const char *srcKeyCode, char dstTypeLen,
                            int dstKeyLen, const char *dstKey, int msgLen, const char *msg,
                            char *out, int outCap, int *outLen) {
  DriverCall c(call, __func__, "M4");
  LOG('D', "Armando trama M4");
  if (!arma_trama_M4(c.seq, srcKeyCode, dstTypeLen, dstKeyLen, dstKey, msgLen, msg, c.w))
    return tolvex::kInputTooLong;
  LOG('D', "Trama M4 [%.*s]", static_cast<int>(c.w.size()), c.w.data());
  int rc = c.run(true);
  if (rc) return rc;
  if (!c.accepted()) {
    LOG('E', "Error, en el RACAL [errcode:%.2s] ErrREROVED[%d]", c.status(), 4);
    return 4;
  }
  return c.result_logged(42, out, outCap, outLen, "Encrypt Msg", true);
}

int imp_sim_key_from_pubkey_rsa(racal::CallContext &call, int mode, const char *encKey,
                                int encKeyLen, const char *selector, const char *privLenText,
                                int privLen, const char *priv, ImportedKey *out) {
  DriverCall c(call, __func__, "GI");
  if (!arma_trama_GI(c.seq, mode, encKeyLen, encKey, selector, privLenText, privLen, priv, c.w))
    return tolvex::kInputTooLong;
  int rc = c.run(true);
  if (rc) return rc;
  if (!c.accepted()) {
    LOG('E', "Error, en el RACAL [errcode:%.2s] REROVED [rc:%d] ", c.status(), 6);
    return status_value(c.status());
  }
  ByteReader r = c.answer();
  ImportedKey k{};
  std::uint8_t type = 0;
  if (!r.skip(10) || !r.take_text(16, k.initValue, sizeof k.initValue) || !r.u8(&type) ||
      !r.decimal(2, &k.keyLen) ||
      !r.take_text(static_cast<std::size_t>(k.keyLen), k.key, sizeof k.key) ||
      !r.take_text(16, k.checkValue, sizeof k.checkValue))
    return malformed("GI");
  k.typeLen = static_cast<char>(type);
  LOG('D', "acInitValueKeyDes [%s]", k.initValue);
  LOG('D', "acTypeLenKeyDes [%c]", k.typeLen);
  LOG('D', "acLenKeyDes [%02d]", k.keyLen);
  LOG('D', "acKeyDes [%s]", k.key);
  LOG('D', "acCheckValue [%s]", k.checkValue);
  *out = k;
  return 0;
}

int export_sim_encrypt_key(racal::CallContext &call, int desKeyLen, const char *desKey,
                           const char *checkValue, int pubLen, const char *pub, const char *mac,
                           char *out, int outCap, int *outLen) {
  DriverCall c(call, __func__, "GK");
  if (!arma_trama_GK(c.seq, desKeyLen, desKey, checkValue, pubLen, pub, mac, c.w))
    return tolvex::kInputTooLong;
  int rc = c.run(true);
  if (rc) return rc;
  if (!c.accepted()) return c.refused();
  return c.result_logged(26, out, outCap, outLen, "Encrypt Key", true);
}

int encrypt_msg_by_blocks(racal::CallContext &call, const M0Fields &f, int dataLen,
                          const char *data, char *out, int outCap, int *outLen) {
  DriverCall c(call, __func__, "M0");
  int rc = arma_trama_M0(c.seq, f, dataLen, data, c.w);
  if (rc) return rc;
  // The frame carries clear data: only its length is logged.
  rc = c.run(false);
  if (rc) return rc;
  if (!c.accepted()) return c.refused();
  return c.result_logged(26, out, outCap, outLen, "Encrypt Msg", true);
}

int decrypt_msg_by_blocks(racal::CallContext &call, const M2Fields &f, const ImportedKey &key,
                          int dataLen, const char *data, int *outLen, char *out, int outCap) {
  DriverCall c(call, __func__, "M2");
  int rc = arma_trama_M2(c.seq, f, key, dataLen, data, c.w);
  if (rc) {
    LOG('E', "Error armando trama de requerimiento para comando M2");
    return rc;
  }
  rc = c.run(true);
  if (rc) return rc;
  if (!c.accepted()) {
    LOG('E', "Error, en el RACAL [errcode:%.2s] REROVED[rc:%d]", c.status(), 58);
    return status_value(c.status());
  }
  return c.result_logged(26, out, outCap, outLen, "Decrypt Message", false);
}

namespace {

template <typename... Params, typename... Args>
int outside(int (*helper)(racal::CallContext &, Params...), Args &&...args) {
  racal::OutsideCall call;
  return helper(call.ctx, std::forward<Args>(args)...);
}

}  // namespace

int gen_mac_from_pubkey_rsa(const char *pubKey, int len, char *mac) {
  return outside<const char *, int, char *>(gen_mac_from_pubkey_rsa, pubKey, len, mac);
}

int get_random_key_dek(int mode, int keyType, char *key, int *keyLen, char *checkValue) {
  return outside<int, int, char *, int *, char *>(get_random_key_dek, mode, keyType, key, keyLen,
                                                  checkValue);
}

int translate_msg_by_blocks(const char *srcKeyCode, char dstTypeLen, int dstKeyLen,
                            const char *dstKey, int msgLen, const char *msg, char *out, int outCap,
                            int *outLen) {
  return outside<const char *, char, int, const char *, int, const char *, char *, int, int *>(
      translate_msg_by_blocks, srcKeyCode, dstTypeLen, dstKeyLen, dstKey, msgLen, msg, out, outCap,
      outLen);
}

int imp_sim_key_from_pubkey_rsa(int mode, const char *encKey, int encKeyLen, const char *selector,
                                const char *privLenText, int privLen, const char *priv,
                                ImportedKey *out) {
  return outside<int, const char *, int, const char *, const char *, int, const char *,
                 ImportedKey *>(imp_sim_key_from_pubkey_rsa, mode, encKey, encKeyLen, selector,
                                privLenText, privLen, priv, out);
}

int export_sim_encrypt_key(int desKeyLen, const char *desKey, const char *checkValue, int pubLen,
                           const char *pub, const char *mac, char *out, int outCap, int *outLen) {
  return outside<int, const char *, const char *, int, const char *, const char *, char *, int,
                 int *>(export_sim_encrypt_key, desKeyLen, desKey, checkValue, pubLen, pub, mac,
                        out, outCap, outLen);
}

int encrypt_msg_by_blocks(const M0Fields &f, int dataLen, const char *data, char *out, int outCap,
                          int *outLen) {
  return outside<const M0Fields &, int, const char *, char *, int, int *>(
      encrypt_msg_by_blocks, f, dataLen, data, out, outCap, outLen);
}

int decrypt_msg_by_blocks(const M2Fields &f, const ImportedKey &key, int dataLen, const char *data,
                          int *outLen, char *out, int outCap) {
  return outside<const M2Fields &, const ImportedKey &, int, const char *, int *, char *, int>(
      decrypt_msg_by_blocks, f, key, dataLen, data, outLen, out, outCap);
}
