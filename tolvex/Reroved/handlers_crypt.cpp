// handlers_crypt.cpp - message encryption: 3DES with the key under an RSA
// public key ("13", "15") and under a stored DEK ("20", "22").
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

// A template without a key: its length is 0 and its pointer null. Callers copy it and set both in
// the copy, so the shared constant never holds a key.
const M0Fields kM0 = {0, 1, 2, 2, kBlankBin, 2, 0, nullptr, kZeroIV};
// Needs no copy, because the decrypting functions pass the key separately as an ImportedKey.
const M2Fields kM2 = {0, 1, 2, 2, 2, kBlankBin};

// Turns msgLen message bytes into hexadecimal text; false when it does not
// fit the buffer.
bool to_hex(const char *msg, int msgLen, char *hex, std::size_t cap, int *hexLen) {
  // Each byte takes two characters, so a message of more than half of cap cannot fit.
  ByteWriter w(hex, cap);
  if (!w.put_hex(msg, static_cast<std::size_t>(msgLen))) {
    LOG('E', "Error, el mensaje de [%d] bytes no cabe en la trama", msgLen);
    return false;
  }
  *hexLen = static_cast<int>(w.size());
  return true;
}

// The stored DEK of a code as an imported key; false when the row holds no
// usable key.
bool dek_key(racal::CallContext &call, const DekRequest &r, ImportedKey *k) {
  *k = ImportedKey{};
  char check[64] = {0};
  int keyLen = 0;
  int rc = call.keys().getDEKKeyAndLength(call, r.keyCode, r.hasDate ? r.date : nullptr, k->key,
                                          &keyLen, check);
  if (rc) return false;
  if (keyLen <= 0 || keyLen >= kDesKeyCap ||
      static_cast<int>(strnlen(k->key, sizeof k->key)) != keyLen) {
    LOG('E', "Error, la clave DEK del codigo [%s] no es valida", r.keyCode);
    return false;
  }
  k->keyLen = keyLen;
  k->typeLen = '2';
  std::memcpy(k->initValue, kZeroIV, sizeof k->initValue);
  std::memcpy(k->checkValue, check, 16);
  k->checkValue[16] = '\0';
  return true;
}

// "20" and "22" log under the name of the "13" handler, as the trace of this
// service always has.
const char kDekFn[] = "encrypt_msg_with_3des_rsa";

// Enciphers msgLen message bytes as hexadecimal text by M0 blocks under the
// key into em, logging for kDekFn the text and hexadecimal lengths in the
// caller's formats. 0; kInputTooLong when the text does not fit; else the
// driver's result. The text is wiped.
int encipher_as_hex(racal::CallContext &call, const char *msg, int msgLen, int keyLen,
                    const char *key, const char *textLenFormat, const char *hexLenFormat, char *em,
                    int emCap, int *emLen) {
  char hex[tolvex::kServiceFrameSize];
  int hexLen = 0;
  if (!to_hex(msg, msgLen, hex, sizeof hex, &hexLen)) return tolvex::kInputTooLong;
  LOGF('D', kDekFn, textLenFormat, msgLen);
  LOGF('D', kDekFn, hexLenFormat, hexLen);
  M0Fields f = kM0;
  f.keyLen = keyLen;
  f.key = key;
  int rc = encrypt_msg_by_blocks(call, f, hexLen, hex, em, emCap, emLen);
  platform::secure_zero(hex, static_cast<std::size_t>(hexLen));
  return rc;
}

// Reads a "20" or "22" request and the stored DEK of its code. 0 with
// *result 0, or with filter_error_code(kSetEncipher, 99) when the row holds no usable
// key; else the request's parse error.
int dek_request(racal::CallContext &call, const char *req, int len, DekRequest *r, ImportedKey *k,
                int *result) {
  LOGF('D', kDekFn, "Obteniendo campos desde la trama de entrada de [len=%d] bytes", len);
  int rc = parse_req_dek(req, len, r);
  if (rc) return rc;
  *result = dek_key(call, *r, k)
                ? tolvex::kOk
                : filter_error_code(tolvex::kSetEncipher, tolvex::kDatabaseFailure);
  return 0;
}

// The block step of "20" or "22" with result rc: true when rc ends the call
// without answer (a frame too long); another error answers with its code
// filtered with set, in *result.
bool dek_step_ends(int rc, int set, int *result) {
  if (rc == tolvex::kInputTooLong || rc == tolvex::kAnswerTooLong) return true;
  if (rc) *result = filter_error_code(set, rc);
  return false;
}

}  // namespace

int encrypt_msg_with_3des_rsa(racal::CallContext &call, const char *req, int len, char *ans,
                              unsigned short *ansLen) {
  LOG('D', "Obteniendo campos desde la trama de entrada de [%d] bytes", len);
  RsaEncRequest r;
  int rc = parse_req_13(req, len, &r);
  if (rc) return rc;
  LOG('D', "acPublicKeyHex [len=%d][%.*s]", r.pubLen, r.pubLen, r.pub);
  const Reply reply{__func__, op_row(Op::kRsaEncipher), req, ans, ansLen};

  LOG('D', "Generando clave aleatoria DES");
  RandomKey k;
  rc = get_random_key_dek(call, 2, 2, k.key, &k.keyLen, k.checkValue);
  if (rc) return reply.fail(rc);

  LOG('D', "Cifrando por Bloques el Msg con la clave DES aleatoria");
  char em[tolvex::kServiceFrameSize];
  int emLen = 0;
  rc = encipher_as_hex(call, r.msg, r.msgLen, k.keyLen, k.key, "Longitud Data a Cifrar Tex [%d]",
                       "Longitud Data a Cifrar Hex [%d]", em, sizeof em, &emLen);
  if (rc) return reply.fail(rc);

  LOG('D', "Generando la MAC a partir de la clave publica [iLenPublicKeyHex=%.4d]", r.pubLen);
  return reply.export_and_answer(call, k, r.pubLen, r.pub, emLen, em);
}

int dencrypt_msg_with_3des_rsa(racal::CallContext &call, const char *req, int len, char *ans,
                               unsigned short *ansLen) {
  LOG('D', "Obteniendo campos desde la trama de entrada [%.*s]", len > 0 ? len : 0, req);
  RsaDecRequest r;
  int rc = parse_req_15(req, len, &r);
  if (rc) return rc;
  if (std::strcmp(r.selector, "99") == 0) LOG('D', "Clave Privada Historica [len=%d]", r.privLen);
  const Reply reply{__func__, op_row(Op::kRsaDecipher), req, ans, ansLen};

  LOG('D', "Importando Clave Sim\xE9trica Cifrada con Clave P\xFA" "blica RSA");
  ImportedKey ik;
  rc = imp_sim_key_from_pubkey_rsa(call, 2, r.encKey, r.keyLen, r.selector, r.privLenText,
                                   r.privLen, r.priv, &ik);
  if (rc) return reply.fail(rc);

  LOG('D', "Decifrado de Mensaje por Bloques");
  char msg[tolvex::kServiceFrameSize];
  int msgLen = 0;
  rc = decrypt_msg_by_blocks(call, kM2, ik, r.msgLen, r.msg, &msgLen, msg, sizeof msg);
  if (rc) return reply.fail(rc);

  rc = reply.with_result(tolvex::kOk, msgLen, msg);
  platform::secure_zero(msg, static_cast<std::size_t>(msgLen));
  return rc;
}

int encrypt_message_3des(racal::CallContext &call, const char *req, int len, char *ans,
                         unsigned short *ansLen) {
  DekRequest r;
  ImportedKey k;
  int result = 0;
  int rc = dek_request(call, req, len, &r, &k, &result);
  if (rc) return rc;
  char em[tolvex::kServiceFrameSize];
  int emLen = 0;
  if (result == 0) {
    LOGF('D', kDekFn, "Cifrando por Bloques el Msg con la clave DES obtenida");
    rc = encipher_as_hex(call, r.msg, r.msgLen, k.keyLen, k.key,
                         "Longitud Data a Cifrar (Texto) [len=%d]",
                         "Longitud Data a Cifrar (Hexa)  [len=%d]", em, sizeof em, &emLen);
    if (dek_step_ends(rc, tolvex::kSetEncipher, &result)) return rc;
  }
  return Reply{kDekFn, op_row(Op::kDekEncipher), req, ans, ansLen}.with_result(result, emLen, em);
}

int decrypt_message_3des(racal::CallContext &call, const char *req, int len, char *ans,
                         unsigned short *ansLen) {
  DekRequest r;
  ImportedKey k;
  int result = 0;
  int rc = dek_request(call, req, len, &r, &k, &result);
  if (rc) return rc;
  char msg[tolvex::kServiceFrameSize];
  int msgLen = 0;
  if (result == 0) {
    LOGF('D', kDekFn, "Decifrado de Mensaje por Bloques");
    rc = decrypt_msg_by_blocks(call, kM2, k, r.msgLen, r.msg, &msgLen, msg, sizeof msg);
    if (dek_step_ends(rc, tolvex::kSetDecipher, &result)) return rc;
  }
  rc = Reply{kDekFn, op_row(Op::kDekDecipher), req, ans, ansLen}.with_result(result, msgLen, msg);
  platform::secure_zero(msg, static_cast<std::size_t>(msgLen));
  return rc;
}
