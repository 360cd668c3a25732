// handlers_auth.cpp - authentication messages: generate ("05") and
// validate ("07").
#include <cstdio>
#include <cstring>

#include "Db/OleDBManager.h"
#include "Reroved/handlers.h"
#include "Reroved/rutreroved.h"
#include "Reroved/service_helpers.h"
#include "codes.h"
#include "common/bytes.h"
#include "common/log.h"

using namespace reroved;
using tolvex::ByteWriter;

namespace {

// A key text from the database must be as long as its length column says.
bool key_row_ok(const char *text, int len, int cap) {
  return len > 0 && len < cap && static_cast<int>(strnlen(text, static_cast<std::size_t>(cap))) >= len;
}

}  // namespace

int gen_msg_autentification_3des_rsa(const char *req, int len, char *ans,
                                     unsigned short *ansLen) {
  LOG('D', "Obteniendo campos desde la trama de entrada [%.*s]", len > 0 ? len : 0, req);
  AuthGenRequest r;
  int rc = parse_req_05(req, len, &r);
  if (rc) return rc;
  const char *date = r.hasDate ? r.date : nullptr;

  char auth[1024] = {0};
  rc = theDB().getAuthenticationData(r.source, date, auth);
  if (rc) return fail_answer("06", req, 5, rc, ans, ansLen);
  LOG('D', "Dato de autenticacion obtenido [%s][%s]", r.source, auth);

  LOG('D', "Generando clave aleatoria DES");
  char key[kDesKeyCap];
  char check[kCheckValueCap];
  int keyLen = 0;
  rc = get_random_key_dek(2, 2, key, &keyLen, check);
  if (rc) return fail_answer("06", req, 5, rc, ans, ansLen);

  LOG('D', "Trasladando msg de autenticacion de la clave DES local a la clave DES random");
  char pm[tolvex::kServiceFrameSize];
  int pmLen = 0;
  rc = translate_msg_by_blocks(r.sourceKey, key_length_type(key), keyLen, key,
                               static_cast<int>(std::strlen(auth)), auth, pm, sizeof pm, &pmLen);
  if (rc) return fail_answer("06", req, 5, rc, ans, ansLen);
  LOG('D', "ProtectedMessageLen[%d]", pmLen);

  char pub[tolvex::kServiceFrameSize] = {0};
  char type = 0;
  int pubLen = 0;
  rc = date ? theDB().getPKIKeyFromTh(r.institution, r.keyNumber, date, &type, pub, &pubLen)
            : theDB().getPKIKey(r.institution, r.keyNumber, &type, pub, &pubLen);
  if (rc) return fail_answer("06", req, 5, rc, ans, ansLen);
  if (!key_row_ok(pub, pubLen, sizeof pub)) {
    LOG('E', "Error, longitud de clave publica inconsistente [%d]", pubLen);
    return fail_answer("06", req, 5, tolvex::kGenericFailure, ans, ansLen);
  }

  char keyNum[3] = {req[41], req[42], '\0'};
  LOG('D', "Generando la MAC [Inst Cod=%s][Num. Key=%s]", r.institution, keyNum);
  char mac[9];
  rc = gen_mac_from_pubkey_rsa(pub, pubLen, mac);
  if (rc) return fail_answer("06", req, 5, rc, ans, ansLen);

  LOG('D', "Exportando la clave DEK aleatoria cifrada");
  char ek[tolvex::kServiceFrameSize];
  int ekLen = 0;
  rc = export_sim_encrypt_key(keyLen, key, check, pubLen, pub, mac, ek, sizeof ek, &ekLen);
  if (rc) return fail_answer("06", req, 5, rc, ans, ansLen);

  ByteWriter w(ans, tolvex::kApiFrameSize);
  if (!arma_trama_rsp_two("06", req + 2, 0, pmLen, pm, ekLen, ek, w)) {
    LOG('E', "Error, la respuesta no cabe en [%d] bytes", tolvex::kApiFrameSize);
    return tolvex::kAnswerTooLong;
  }
  *ansLen = static_cast<unsigned short>(w.size());
  LOG('D', "Trama Respuesta [%.*s]", static_cast<int>(w.size()), ans);
  return 0;
}

int validate_msg_autentification_3des_rsa(const char *req, int len, char *ans,
                                          unsigned short *ansLen) {
  LOG('D', "Obteniendo campos desde la trama de entrada [%.*s]", len > 0 ? len : 0, req);
  AuthValRequest r;
  int rc = parse_req_07(req, len, &r);
  if (rc) return rc;
  const char *date = r.hasDate ? r.date : nullptr;

  char priv[tolvex::kServiceFrameSize] = {0};
  char type = 0;
  int privLen = 0;
  rc = date ? theDB().getPKIKeyFromTh(r.institution, r.keyNumber, date, &type, priv, &privLen)
            : theDB().getPKIKey(r.institution, r.keyNumber, &type, priv, &privLen);
  if (rc) return fail_answer("08", req, 7, rc, ans, ansLen);
  if (!key_row_ok(priv, privLen, sizeof priv) || privLen > 9999) {
    LOG('E', "Error, longitud de clave privada inconsistente [%d]", privLen);
    return fail_answer("08", req, 7, tolvex::kGenericFailure, ans, ansLen);
  }
  char privLenText[8];
  std::snprintf(privLenText, sizeof privLenText, "%04d", privLen);

  LOG('D', "Importando Clave Sim\xE9trica Cifrada con Clave P\xFA" "blica RSA");
  ImportedKey ik;
  rc = imp_sim_key_from_pubkey_rsa(2, r.encKey, r.keyLen, "99", privLenText, privLen, priv, &ik);
  if (rc) return fail_answer("08", req, 7, rc, ans, ansLen);

  char auth[1024] = {0};
  rc = theDB().getAuthenticationData(r.source, date, auth);
  if (rc) return fail_answer("08", req, 7, rc, ans, ansLen);
  LOG('D', "Dato de autenticacion obtenido [%s][%s]", r.source, auth);

  LOG('D', "Trasladando msg de autenticacion de la clave DES local a la clave DES random recibida");
  char re[tolvex::kServiceFrameSize];
  int reLen = 0;
  rc = translate_msg_by_blocks(r.desKeyCode, ik.typeLen, ik.keyLen, ik.key,
                               static_cast<int>(std::strlen(auth)), auth, re, sizeof re, &reLen);
  if (rc) return fail_answer("08", req, 7, rc, ans, ansLen);

  LOG('D', "Comparando mensajes ");
  LOG('D', "L1[%d]L2[%d]", r.msgLen, reLen);
  LOG('D', "Msg1[%.*s]Msg2[%.*s]", r.msgLen, r.msg, reLen, re);
  // The received message must be exactly the re-enciphered one: a longer
  // message that merely starts with it does not validate.
  if (r.msgLen != reLen || std::memcmp(r.msg, re, static_cast<std::size_t>(reLen)) != 0) {
    LOG('E', "Error, los datos son diferentes");
    int st = filter_error_code(7, 56);
    error_answer("08", req, st, ans, ansLen);
    return st;
  }
  LOG('D', "Validacion de Claves Exitosa! ");
  error_answer("08", req, 0, ans, ansLen);
  return 0;
}
