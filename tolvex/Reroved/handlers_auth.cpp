// handlers_auth.cpp - authentication messages: generate ("05") and
// validate ("07").
#include <cstdio>
#include <cstring>

#include "Reroved/handlers.h"
#include "Reroved/rutreroved.h"
#include "Reroved/service_helpers.h"
#include "codes.h"
#include "common/bytes.h"
#include "common/log.h"
#include "protocol.h"

using namespace reroved;
using tolvex::Op;
using tolvex::op_row;
using tolvex::ByteWriter;

namespace {

// The receiving institution's key text (historic with a date); 0 or the
// lookup's result.
int pki_key(racal::CallContext &call, const char *institution, int keyNumber, const char *date,
            char *key, int *keyLen) {
  char type = 0;
  return date ? call.keys().getPKIKeyFromTh(call, institution, keyNumber, date, &type, key, keyLen)
              : call.keys().getPKIKey(call, institution, keyNumber, &type, key, keyLen);
}

// A key text from the database must be as long as its length column says.
bool key_row_ok(const char *text, int len, int cap) {
  // The bound cap keeps strnlen inside the buffer when the text has no terminator. A text longer
  // than len is accepted, and the callers then go by len.
  return len > 0 && len < cap && static_cast<int>(strnlen(text, static_cast<std::size_t>(cap))) >= len;
}

}  // namespace

int gen_msg_autentification_3des_rsa(racal::CallContext &call, const char *req, int len, char *ans,
                                     unsigned short *ansLen) {
  LOG('D', "Obteniendo campos desde la trama de entrada [%.*s]", len > 0 ? len : 0, req);
  AuthGenRequest r;
  int rc = parse_req_05(req, len, &r);
  if (rc) return rc;
  const char *date = r.hasDate ? r.date : nullptr;
  const Reply reply{__func__, op_row(Op::kAuthGenerate), req, ans, ansLen};

  char auth[1024] = {0};
  rc = call.keys().getAuthenticationData(call, r.source, date, auth);
  if (rc) return reply.fail(rc);
  LOG('D', "Dato de autenticacion obtenido [%s][%s]", r.source, auth);

  LOG('D', "Generando clave aleatoria DES");
  RandomKey k;
  rc = get_random_key_dek(call, 2, 2, k.key, &k.keyLen, k.checkValue);
  if (rc) return reply.fail(rc);

  LOG('D', "Trasladando msg de autenticacion de la clave DES local a la clave DES random");
  char pm[tolvex::kServiceFrameSize];
  int pmLen = 0;
  rc = translate_msg_by_blocks(call, r.sourceKey, key_length_type(k.key), k.keyLen, k.key,
                               static_cast<int>(std::strlen(auth)), auth, pm, sizeof pm, &pmLen);
  if (rc) return reply.fail(rc);
  LOG('D', "ProtectedMessageLen[%d]", pmLen);

  char pub[tolvex::kServiceFrameSize] = {0};
  int pubLen = 0;
  rc = pki_key(call, r.institution, r.keyNumber, date, pub, &pubLen);
  if (rc) return reply.fail(rc);
  if (!key_row_ok(pub, pubLen, sizeof pub)) {
    LOG('E', "Error, longitud de clave publica inconsistente [%d]", pubLen);
    return reply.fail(tolvex::kGenericFailure);
  }

  char keyNum[3] = {req[41], req[42], '\0'};
  LOG('D', "Generando la MAC [Inst Cod=%s][Num. Key=%s]", r.institution, keyNum);
  rc = reply.export_and_answer(call, k, pubLen, pub, pmLen, pm);
  if (rc == 0) LOG('D', "Trama Respuesta [%.*s]", static_cast<int>(*ansLen), ans);
  return rc;
}

int validate_msg_autentification_3des_rsa(racal::CallContext &call, const char *req, int len,
                                          char *ans, unsigned short *ansLen) {
  LOG('D', "Obteniendo campos desde la trama de entrada [%.*s]", len > 0 ? len : 0, req);
  AuthValRequest r;
  int rc = parse_req_07(req, len, &r);
  if (rc) return rc;
  const char *date = r.hasDate ? r.date : nullptr;
  const Reply reply{__func__, op_row(Op::kAuthValidate), req, ans, ansLen};

  char priv[tolvex::kServiceFrameSize] = {0};
  int privLen = 0;
  rc = pki_key(call, r.institution, r.keyNumber, date, priv, &privLen);
  if (rc) return reply.fail(rc);
  if (!key_row_ok(priv, privLen, sizeof priv) || privLen > 9999) {
    LOG('E', "Error, longitud de clave privada inconsistente [%d]", privLen);
    return reply.fail(tolvex::kGenericFailure);
  }
  char privLenText[8];
  std::snprintf(privLenText, sizeof privLenText, "%04d", privLen);

  LOG('D', "Importando Clave Sim\xE9trica Cifrada con Clave P\xFA" "blica RSA");
  ImportedKey ik;
  rc = imp_sim_key_from_pubkey_rsa(call, 2, r.encKey, r.keyLen, "99", privLenText, privLen, priv,
                                   &ik);
  if (rc) return reply.fail(rc);

  char auth[1024] = {0};
  rc = call.keys().getAuthenticationData(call, r.source, date, auth);
  if (rc) return reply.fail(rc);
  LOG('D', "Dato de autenticacion obtenido [%s][%s]", r.source, auth);

  LOG('D', "Trasladando msg de autenticacion de la clave DES local a la clave DES random recibida");
  char re[tolvex::kServiceFrameSize];
  int reLen = 0;
  rc = translate_msg_by_blocks(call, r.desKeyCode, ik.typeLen, ik.keyLen, ik.key,
                               static_cast<int>(std::strlen(auth)), auth, re, sizeof re, &reLen);
  if (rc) return reply.fail(rc);

  LOG('D', "Comparando mensajes ");
  LOG('D', "L1[%d]L2[%d]", r.msgLen, reLen);
  LOG('D', "Msg1[%.*s]Msg2[%.*s]", r.msgLen, r.msg, reLen, re);
  // The received message must be exactly the re-enciphered one: a longer
  // message that merely starts with it does not validate.
  if (r.msgLen != reLen || std::memcmp(r.msg, re, static_cast<std::size_t>(reLen)) != 0) {
    LOG('E', "Error, los datos son diferentes");
    return reply.fail(tolvex::kAuthMismatch);
  }
  LOG('D', "Validacion de Claves Exitosa! ");
  error_answer(op_row(Op::kAuthValidate).answer, req, tolvex::kOk, ans, ansLen);
  return 0;
}
