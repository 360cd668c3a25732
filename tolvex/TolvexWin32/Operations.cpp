// Operations.cpp - the API side of the eleven operations of CTolvexWin32:
// request frame, key lookups, the call into the service, the audit row, the
// answer check and the outputs (written only on success).
//
// Bounds: an input that does not fit its field or the 4096-byte request
// frame gives kInputTooLong; an answer that is malformed or runs past its
// length gives kAnswerTooLong.
#include <cstdio>
#include <cstring>

#include "Db/OleDBManager.h"
#include "Reroved/rutreroved.h"
#include "TolvexWin32/Config.h"
#include "TolvexWin32/TolvexWin32.h"
#include "codes.h"
#include "common/bytes.h"
#include "common/log.h"
#include "platform.h"

using tolvex::ByteReader;
using tolvex::ByteWriter;
using tolvex::kAnswerTooLong;
using tolvex::kApiFrameSize;
using tolvex::kGenericFailure;
using tolvex::kInputTooLong;

namespace {

constexpr int kKeyBufSize = tolvex::kServiceFrameSize;  // keys fetched from the database

const char *txt(const char *s) { return s ? s : ""; }

bool in_range(long v, long lo, long hi) { return v >= lo && v <= hi; }

// A date selects historic keys; exactly 14 characters of it are used.
bool date_ok(const char *date) {
  if (!date) return true;
  if (strnlen(date, 14) < 14) {
    LOG('E', "Error, la fecha [%s] debe tener 14 caracteres yyyymmddhhmmss", date);
    return false;
  }
  return true;
}

// A key text from the database must be as long as its length column says.
bool key_ok(const char *key, int keyLen) {
  if (keyLen <= 0 || keyLen > 9999 || static_cast<int>(strnlen(key, kKeyBufSize)) < keyLen) {
    LOG('E', "Error, la clave obtenida de la BD tiene una longitud inconsistente [%d]", keyLen);
    return false;
  }
  return true;
}

// Appends "1" and the 14 date characters, or "0".
void put_date(ByteWriter &w, const char *date) {
  if (date) {
    w.put_char('1');
    w.put(date, 14);
  } else {
    w.put_char('0');
  }
}

bool too_long(const ByteWriter &w) {
  if (w.ok()) return false;
  LOG('E', "Error, los datos de entrada no caben en la trama de [%d] bytes", kApiFrameSize);
  return true;
}

// Steps shared by every operation once its frame is built: call the
// service, write the audit row (auditText ends before "RC[..]"), check the
// answer. Returns 0 when the answer is the operation's with status "00",
// else the code the operation returns.
int call_service(const char *req, std::size_t reqLen, const char *respCode,
                 const char *auditText, char *ans, unsigned short *ansLen) {
  LOG('D', "Llamando al REROVED");
  *ansLen = 0;
  int rc = process_command(req, static_cast<int>(reqLen), ans, ansLen);
  if (rc) return rc;

  char status[3] = {' ', ' ', '\0'};
  if (*ansLen >= 10) std::memcpy(status, ans + 8, 2);
  char text[1200];
  std::snprintf(text, sizeof text, "%s RC[%2.2s]", auditText, status);
  theDB().log('I', text, g_config.dbUser, "TP_LOG");

  if (*ansLen < 10 || *ansLen > kApiFrameSize) {
    LOG('E', "Error, respuesta del REROVED malformada [len=%d]", static_cast<int>(*ansLen));
    return kAnswerTooLong;
  }
  if (std::memcmp(ans, respCode, 2) != 0 || std::memcmp(ans + 2, req + 2, 6) != 0) {
    LOG('E', "Error, la respuesta [%.8s] no corresponde al requerimiento [%.8s]", ans, req);
    std::memcpy(status, "96", 2);
  }
  if (std::memcmp(status, "00", 2) != 0) return CTolvexWin32::getErrCodAPIKuvSecurity(2, status);
  return 0;
}

// Reads a 4-digit length and that many bytes.
bool take_field(ByteReader &r, int *len, const char **p) {
  return r.decimal(4, len) && r.take(static_cast<std::size_t>(*len), p);
}

int malformed() {
  LOG('E', "Error, los campos de la respuesta exceden su longitud");
  return kAnswerTooLong;
}

// Starts a frame: function code and a fresh sequence.
void start_frame(ByteWriter &w, const char *code, char *seq) {
  CTolvexWin32::gen_sec(seq);
  w.put(code, 2);
  w.put(seq, 6);
}

}  // namespace

int CTolvexWin32::generate_rsa_signature(int nHashMethod, int nLenDataIn, const char *data,
                                         const char *szInstitutionCode, int nKeyNumber,
                                         const char *date, int *sigLen, char *sig) {
  int rc = validateInitializeParams();
  if (rc) return rc;
  LOG('D', "Inicio generacion de firma");
  LOG('D', "Se reciben nHashMethod[%d] nLenDataIn[%d]", nHashMethod, nLenDataIn);
  const char *inst = txt(szInstitutionCode);
  if (!sigLen || !sig || (!data && nLenDataIn > 0) || !date_ok(date)) return kGenericFailure;
  if (!in_range(nHashMethod, 0, 99) || !in_range(nLenDataIn, 0, 9999) ||
      !in_range(nKeyNumber, 0, 99))
    return kInputTooLong;

  char req[kApiFrameSize];
  char seq[8];
  ByteWriter w(req, sizeof req);
  start_frame(w, "01", seq);
  w.putf("%.2d%.4d", nHashMethod, nLenDataIn);
  w.put(data, static_cast<std::size_t>(nLenDataIn));
  if (date) {
    char key[kKeyBufSize] = {0};
    char type = 0;
    int keyLen = 0;
    rc = theDB().getPKIKeyFromTh(inst, nKeyNumber, date, &type, key, &keyLen);
    if (rc < 0) return 124;
    if (rc > 0) return rc;
    if (!key_ok(key, keyLen)) return kGenericFailure;
    w.putf("99%.4d", keyLen);
    w.put(key, static_cast<std::size_t>(keyLen));
  } else {
    int index = theDB().getHSMIndexKey(inst, nKeyNumber);
    if (index < 0) return 123;
    if (index > 20) return index;
    w.putf("%.2d", index);
  }
  if (too_long(w)) return kInputTooLong;
  LOG('D', "Trama generada len[%d] sec[%s]", static_cast<int>(w.size()), seq);

  char audit[1024];
  std::snprintf(audit, sizeof audit,
                "GENFIR - Generacion de firma: InstitutionCode[%s] KeyNumber[%d] LongitudData[%d]",
                inst, nKeyNumber, nLenDataIn);
  char ans[kApiFrameSize];
  unsigned short ansLen = 0;
  rc = call_service(req, w.size(), "02", audit, ans, &ansLen);
  platform::secure_zero(req, w.size());
  if (rc) return rc;

  ByteReader r(ans + 10, ansLen - 10u);
  int n = 0;
  const char *p = nullptr;
  if (!take_field(r, &n, &p)) return malformed();
  std::memcpy(sig, p, static_cast<std::size_t>(n));
  *sigLen = n;
  LOG('I', "Firma len[%d]sec[%s]", n, seq);
  LOG('D', "Firma [%.*s]", n, p);
  LOG('I', "Generacion de firma finalizada satisfactoriamente. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::validate_rsa_signature(int nHashMethod, int nLenDataIn, const char *data,
                                         int nLenSignatureIn, const char *signature,
                                         const char *szInstitutionCode, int nKeyNumber,
                                         const char *date) {
  int rc = validateInitializeParams();
  if (rc) return rc;
  const char *inst = txt(szInstitutionCode);
  LOG('D', "Inicio validacion de firma");
  LOG('I',
      "Se reciben nHashMethod[%d] nLenDataIn[%d] nLenSignatureIn[%d] szInstitutionCode[%s] "
      "nKeyNumber[%d]",
      nHashMethod, nLenDataIn, nLenSignatureIn, inst, nKeyNumber);
  if ((!data && nLenDataIn > 0) || (!signature && nLenSignatureIn > 0) || !date_ok(date))
    return kGenericFailure;
  if (!in_range(nHashMethod, 0, 99) || !in_range(nLenDataIn, 0, 9999) ||
      !in_range(nLenSignatureIn, 0, 9999) || !in_range(nKeyNumber, 0, 99))
    return kInputTooLong;

  char req[kApiFrameSize];
  char seq[8];
  ByteWriter w(req, sizeof req);
  start_frame(w, "03", seq);
  w.putf("%.2d%.4d", nHashMethod, nLenSignatureIn);
  w.put(signature, static_cast<std::size_t>(nLenSignatureIn));
  w.putf("%.4d", nLenDataIn);
  w.put(data, static_cast<std::size_t>(nLenDataIn));

  char key[kKeyBufSize] = {0};
  char type = 0;
  int keyLen = 0;
  if (date) {
    rc = theDB().getPKIKeyFromTh(inst, nKeyNumber, date, &type, key, &keyLen);
    if (rc < 0) return 126;
  } else {
    rc = theDB().getPKIKey(inst, nKeyNumber, &type, key, &keyLen);
    if (rc < 0) return 125;
  }
  if (rc > 0) return rc;
  if (!key_ok(key, keyLen)) return kGenericFailure;
  w.putf("%.4d", keyLen);
  w.put(key, static_cast<std::size_t>(keyLen));
  if (too_long(w)) return kInputTooLong;
  LOG('I', "Trama generada len[%d]sec[%s]", static_cast<int>(w.size()), seq);

  char audit[1024];
  std::snprintf(audit, sizeof audit,
                "VALFIR-Validacion de firma: InstitutionCode[%s] KeyNumber[%d] LongitudData[%d]",
                inst, nKeyNumber, nLenDataIn);
  char ans[kApiFrameSize];
  unsigned short ansLen = 0;
  rc = call_service(req, w.size(), "04", audit, ans, &ansLen);
  platform::secure_zero(req, w.size());
  if (rc) return rc;
  LOG('D', "La firma es correcta");
  LOG('I', "Validacion de firma finalizada satisfactoriamente. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::generate_rsa_auth_message(const char *szSourceInstitutionCode,
                                            const char *szSourceDESKeyCode,
                                            const char *szInstitutionCode, int nPublicKeyIndex,
                                            const char *date, int *pmLen, char *pm, int *pkLen,
                                            char *pk) {
  int rc = validateInitializeParams();
  if (rc) return rc;
  const char *src = txt(szSourceInstitutionCode);
  const char *srcKey = txt(szSourceDESKeyCode);
  const char *inst = txt(szInstitutionCode);
  LOG('D', "Inicio generate_rsa_auth_message");
  LOG('I',
      "Se reciben szSourceInstitutionCode[%s] szSourceDESKeyCode[%s] szInstitutionCode[%s] "
      "nPublicKeyIndex[%d]",
      src, srcKey, inst, nPublicKeyIndex);
  if (!pmLen || !pm || !pkLen || !pk || !date_ok(date)) return kGenericFailure;
  if (!in_range(nPublicKeyIndex, 0, 99)) return kInputTooLong;

  char req[kApiFrameSize];
  char seq[8];
  ByteWriter w(req, sizeof req);
  start_frame(w, "05", seq);
  w.putf("%-11.11s%-11.11s%-11.11s%.2d", src, srcKey, inst, nPublicKeyIndex);
  put_date(w, date);
  if (too_long(w)) return kInputTooLong;
  LOG('I', "Trama generada len[%d]sec[%s]", static_cast<int>(w.size()), seq);

  char audit[1024];
  std::snprintf(audit, sizeof audit,
                "GENAUT - Generacion de mensaje de autenticacion: InstitucionOrigen[%s] "
                "ClaveSim\xE9" "trica[%s] InstitutionCode[%s] nPublicKeyIndex[%d]",
                src, srcKey, inst, nPublicKeyIndex);
  char ans[kApiFrameSize];
  unsigned short ansLen = 0;
  rc = call_service(req, w.size(), "06", audit, ans, &ansLen);
  if (rc) return rc;

  ByteReader r(ans + 10, ansLen - 10u);
  int n1 = 0, n2 = 0;
  const char *p1 = nullptr, *p2 = nullptr;
  if (!take_field(r, &n1, &p1) || !take_field(r, &n2, &p2)) return malformed();
  std::memcpy(pm, p1, static_cast<std::size_t>(n1));
  *pmLen = n1;
  std::memcpy(pk, p2, static_cast<std::size_t>(n2));
  *pkLen = n2;
  LOG('D', "Mensaje protegido [%d][%.*s]", n1, n1, p1);
  LOG('D', "Clave DES protegida [%d][%.*s]", n2, n2, p2);
  LOG('I', "Generacion de msg de autenticacion completado. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::validate_rsa_auth_message(int nLenProtectedMessage, const char *pm,
                                            int nLenProtectedDESKey, const char *pk,
                                            const char *szDESKeyCode,
                                            const char *szInstitutionCode, int nKeyNumber,
                                            const char *szSourceInstitutionCode,
                                            const char *date) {
  int rc = validateInitializeParams();
  if (rc) return rc;
  const char *desKey = txt(szDESKeyCode);
  const char *inst = txt(szInstitutionCode);
  const char *src = txt(szSourceInstitutionCode);
  // The validating operation logs the same opening text as the generating one.
  LOG('D', "Inicio generate_rsa_auth_message");
  LOG('I',
      "Se reciben nLenProtectedMessage[%d] nLenProtectedDESKey[%d] szDESKeyCode[%s] "
      "szSourceInstitutionCode[%s]",
      nLenProtectedMessage, nLenProtectedDESKey, desKey, src);
  if ((!pm && nLenProtectedMessage > 0) || (!pk && nLenProtectedDESKey > 0) || !date_ok(date))
    return kGenericFailure;
  if (!in_range(nLenProtectedMessage, 0, 9999) || !in_range(nLenProtectedDESKey, 0, 9999) ||
      !in_range(nKeyNumber, 0, 99))
    return kInputTooLong;

  char req[kApiFrameSize];
  char seq[8];
  ByteWriter w(req, sizeof req);
  start_frame(w, "07", seq);
  w.putf("%.4d", nLenProtectedMessage);
  w.put(pm, static_cast<std::size_t>(nLenProtectedMessage));
  w.putf("%.4d", nLenProtectedDESKey);
  w.put(pk, static_cast<std::size_t>(nLenProtectedDESKey));
  w.putf("%-11.11s%-11.11s%.2d%-11.11s", desKey, inst, nKeyNumber, src);
  put_date(w, date);
  if (too_long(w)) return kInputTooLong;
  LOG('I', "Trama generada len[%d]sec[%s]", static_cast<int>(w.size()), seq);

  char audit[1024];
  std::snprintf(audit, sizeof audit,
                "VALAUT - Validacion de mensaje de autenticacion: DESKeyCode[%s] "
                "InstitutionCode[%s] nKeyNumber[%d] SourceInstitutionCode[%s]",
                desKey, inst, nKeyNumber, src);
  char ans[kApiFrameSize];
  unsigned short ansLen = 0;
  rc = call_service(req, w.size(), "08", audit, ans, &ansLen);
  if (rc) return rc;
  LOG('I', "Validacion de msg de autenticacion completado. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::encrypt_3des_rsa_message(int nLenMessage, const char *message,
                                           const char *szTargetInstitutionCode,
                                           int nTargetPublicKeyIndex, const char *date,
                                           int *pmLen, char *pm, int *pkLen, char *pk) {
  int rc = validateInitializeParams();
  if (rc) return rc;
  const char *inst = txt(szTargetInstitutionCode);
  LOG('D', "Inicio encrypt_3des_rsa_message");
  LOG('I', "Se reciben nLenMessage[%d] szTargetInstitutionCode[%s] nTargetPublicKeyIndex[%d]",
      nLenMessage, inst, nTargetPublicKeyIndex);
  if (!pmLen || !pm || !pkLen || !pk || (!message && nLenMessage > 0) || !date_ok(date))
    return kGenericFailure;
  if (!in_range(nLenMessage, 0, 9999) || !in_range(nTargetPublicKeyIndex, 0, 99))
    return kInputTooLong;

  char req[kApiFrameSize];
  char seq[8];
  ByteWriter w(req, sizeof req);
  start_frame(w, "13", seq);
  w.putf("%.4d", nLenMessage);
  w.put(message, static_cast<std::size_t>(nLenMessage));

  char key[kKeyBufSize] = {0};
  char type = 0;
  int keyLen = 0;
  if (date) {
    rc = theDB().getPKIKeyFromTh(inst, nTargetPublicKeyIndex, date, &type, key, &keyLen);
    if (rc < 0) rc = 126;
  } else {
    rc = theDB().getPKIKey(inst, nTargetPublicKeyIndex, &type, key, &keyLen);
    if (rc < 0) rc = 125;
  }
  if (rc == 0 && !key_ok(key, keyLen)) rc = kGenericFailure;
  if (rc == 0) {
    w.putf("%.4d", keyLen);
    w.put(key, static_cast<std::size_t>(keyLen));
    if (too_long(w)) rc = kInputTooLong;
  }
  if (rc) {
    platform::secure_zero(req, w.size());
    return rc;
  }
  LOG('I', "Trama generada len[%d]sec[%s]", static_cast<int>(w.size()), seq);

  char audit[1024];
  std::snprintf(audit, sizeof audit,
                "CIFMEN - Cifrar mensaje con 3DES y RSA: InstitucionDestino[%s] "
                "NumeroClaveDestino[%d] LongitudMensaje[%d]",
                inst, nTargetPublicKeyIndex, nLenMessage);
  char ans[kApiFrameSize];
  unsigned short ansLen = 0;
  rc = call_service(req, w.size(), "14", audit, ans, &ansLen);
  platform::secure_zero(req, w.size());
  if (rc) return rc;

  ByteReader r(ans + 10, ansLen - 10u);
  int n1 = 0, n2 = 0;
  const char *p1 = nullptr, *p2 = nullptr;
  if (!take_field(r, &n1, &p1) || !take_field(r, &n2, &p2)) return malformed();
  std::memcpy(pm, p1, static_cast<std::size_t>(n1));
  *pmLen = n1;
  std::memcpy(pk, p2, static_cast<std::size_t>(n2));
  *pkLen = n2;
  LOG('D', "Mensaje protegido [%d][%.*s]", n1, n1, p1);
  LOG('D', "Clave DES protegida [%d][%.*s]", n2, n2, p2);
  LOG('I', "Cifrado de mensaje 3des rsa completado. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::decrypt_3des_rsa_message(int nLenProtectedMessage, const char *pm,
                                           int nLenProtectedDESKey, const char *pk,
                                           const char *szInstitutionCode, int nKeyNumber,
                                           const char *date, int *msgLen, char *msg) {
  int rc = validateInitializeParams();
  if (rc) return rc;
  const char *inst = txt(szInstitutionCode);
  LOG('D', "Inicio decrypt_3des_rsa_message");
  LOG('I', "Se reciben nLenProtectedMessage[%d] nLenProtectedDESKey[%d]", nLenProtectedMessage,
      nLenProtectedDESKey);
  if (!msgLen || !msg || (!pm && nLenProtectedMessage > 0) ||
      (!pk && nLenProtectedDESKey > 0) || !date_ok(date))
    return kGenericFailure;
  if (!in_range(nLenProtectedMessage, 0, 9999) || !in_range(nLenProtectedDESKey, 0, 9999) ||
      !in_range(nKeyNumber, 0, 99))
    return kInputTooLong;

  char req[kApiFrameSize];
  char seq[8];
  ByteWriter w(req, sizeof req);
  start_frame(w, "15", seq);
  w.putf("%.4d", nLenProtectedMessage);
  w.put(pm, static_cast<std::size_t>(nLenProtectedMessage));
  w.putf("%.4d", nLenProtectedDESKey);
  w.put(pk, static_cast<std::size_t>(nLenProtectedDESKey));
  if (date) {
    char key[kKeyBufSize] = {0};
    char type = 0;
    int keyLen = 0;
    rc = theDB().getPKIKeyFromTh(inst, nKeyNumber, date, &type, key, &keyLen);
    if (rc < 0) return 124;
    if (rc > 0) return rc;
    if (!key_ok(key, keyLen)) return kGenericFailure;
    w.putf("99%.4d", keyLen);
    w.put(key, static_cast<std::size_t>(keyLen));
  } else {
    int index = theDB().getHSMIndexKey(inst, nKeyNumber);
    if (index < 0) return 123;
    if (index > 20) return index;
    w.putf("%.2d", index);
  }
  if (too_long(w)) return kInputTooLong;
  LOG('I', "Trama generada len[%d]sec[%s]", static_cast<int>(w.size()), seq);

  char audit[1024];
  std::snprintf(audit, sizeof audit,
                "DESMEN - Descifrar mensaje con 3DES y RSA: LongitudMensajeCifrado[%d] "
                "InstitutionCode[%s] KeyNumber[%d]",
                nLenProtectedMessage, inst, nKeyNumber);
  char ans[kApiFrameSize];
  unsigned short ansLen = 0;
  rc = call_service(req, w.size(), "16", audit, ans, &ansLen);
  if (rc) {
    platform::secure_zero(ans, sizeof ans);
    return rc;
  }
  ByteReader r(ans + 10, ansLen - 10u);
  int n = 0;
  const char *p = nullptr;
  if (!take_field(r, &n, &p)) {
    platform::secure_zero(ans, sizeof ans);
    return malformed();
  }
  std::memcpy(msg, p, static_cast<std::size_t>(n));
  *msgLen = n;
  platform::secure_zero(ans, sizeof ans);  // clear message
  LOG('D', "Mensaje [%d]", n);
  LOG('I', "Descifrado de mensaje 3des rsa completado. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::gen_rsa_keys(int iKeyType, int iPrivKeyLen, int PubKeyCod, int PubExpLen,
                               long PubExpVal, int *pubLen, char *pub, int *privLen,
                               char *priv) {
  int rc = validateInitializeParams();
  if (rc) return rc;
  LOG('D', "Inicio gen_rsa_keys");
  LOG('I', "Se reciben iKeyType[%d] iPrivKeyLen[%d] PubKeyCod[%d] PubExpLen[%d] PubExpVal[%ld] ",
      iKeyType, iPrivKeyLen, PubKeyCod, PubExpLen, PubExpVal);
  if (!pubLen || !pub || !privLen || !priv) return kGenericFailure;
  if (!in_range(iKeyType, 0, 9) || !in_range(iPrivKeyLen, 0, 9999) ||
      !in_range(PubKeyCod, 0, 99) || !in_range(PubExpLen, 0, 9999) || PubExpVal < 0)
    return kInputTooLong;

  char req[kApiFrameSize];
  char seq[8];
  ByteWriter w(req, sizeof req);
  start_frame(w, "16", seq);
  w.putf("%.1d%.4d%.2d%.4d", iKeyType, iPrivKeyLen, PubKeyCod, PubExpLen);
  // Two digits up to 98; above that every digit of the exponent travels.
  if (PubExpVal < 99)
    w.putf("%.2ld", PubExpVal);
  else
    w.putf("%ld", PubExpVal);
  if (too_long(w)) return kInputTooLong;
  LOG('D', "Trama req generada len[%d] sec[%s]", static_cast<int>(w.size()), seq);

  char audit[1024];
  std::snprintf(audit, sizeof audit,
                "GENKEY - Generar Claves RSA: KeyType[%d] PrivKeyLen[%d] PubKeyCod[%d] "
                "PubExpLen[%d] PubExpVal[%ld]",
                iKeyType, iPrivKeyLen, PubKeyCod, PubExpLen, PubExpVal);
  char ans[kApiFrameSize];
  unsigned short ansLen = 0;
  rc = call_service(req, w.size(), "17", audit, ans, &ansLen);
  if (rc) return rc;

  ByteReader r(ans + 10, ansLen - 10u);
  int n1 = 0, n2 = 0;
  const char *p1 = nullptr, *p2 = nullptr;
  if (!take_field(r, &n1, &p1) || !take_field(r, &n2, &p2)) return malformed();
  std::memcpy(pub, p1, static_cast<std::size_t>(n1));
  *pubLen = n1;
  std::memcpy(priv, p2, static_cast<std::size_t>(n2));
  *privLen = n2;
  LOG('I', "Generacion de claves RSA completada. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::generate_random_key_3des(int iKeyType, int nLenType, int *keyLen, char *key,
                                           char *checkValue) {
  int rc = validateInitializeParams();
  if (rc) return rc;
  LOG('D', "Inicio generate_random_key_3des");
  LOG('I', "Se reciben iKeyType[%d] nLenType[%d]", iKeyType, nLenType);
  if (!keyLen || !key || !checkValue) return kGenericFailure;
  if (!in_range(iKeyType, 0, 9) || !in_range(nLenType, 0, 9)) return kInputTooLong;

  char req[kApiFrameSize];
  char seq[8];
  ByteWriter w(req, sizeof req);
  start_frame(w, "18", seq);
  w.putf("%.1d%.1d", iKeyType, nLenType);
  LOG('D', "Trama req generada len[%d] sec[%s]", static_cast<int>(w.size()), seq);

  char audit[256];
  std::snprintf(audit, sizeof audit,
                "GENRAN - Generar Clave Aleatoria 3DES: KeyType[%d] LenType[%d]", iKeyType,
                nLenType);
  char ans[kApiFrameSize];
  unsigned short ansLen = 0;
  rc = call_service(req, w.size(), "19", audit, ans, &ansLen);
  if (rc) return rc;

  ByteReader r(ans + 10, ansLen - 10u);
  int n = 0;
  const char *p = nullptr, *cv = nullptr;
  if (!r.decimal(2, &n) || !r.take(static_cast<std::size_t>(n), &p) || !r.take(16, &cv))
    return malformed();
  std::memcpy(key, p, static_cast<std::size_t>(n));
  *keyLen = n;
  std::memcpy(checkValue, cv, 16);  // exactly 16 characters, no terminator
  LOG('I', "Generacion de clave aleatoria 3DES completada. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::encrypt_message_3des(const char *szDESKeyCode, int nMessageLength,
                                       const char *message, const char *date, int *resLen,
                                       char *res) {
  int rc = validateInitializeParams();
  if (rc) return rc;
  const char *code = txt(szDESKeyCode);
  LOG('D', "Inicio encrypt_message_3des");
  LOG('I', "Se reciben szDESKeyCode[%s] nMessageLength[%d] szFechayyyymmddhhmmss [%.14s]", code,
      nMessageLength, date ? date : "No es necesaria");
  if (!resLen || !res || (!message && nMessageLength > 0) || !date_ok(date))
    return kGenericFailure;
  if (!in_range(nMessageLength, 0, 9999)) return kInputTooLong;

  char req[kApiFrameSize];
  char seq[8];
  ByteWriter w(req, sizeof req);
  start_frame(w, "20", seq);
  w.putf("%-11.11s%.4d", code, nMessageLength);
  w.put(message, static_cast<std::size_t>(nMessageLength));
  put_date(w, date);
  if (too_long(w)) {
    platform::secure_zero(req, sizeof req);
    return kInputTooLong;
  }
  LOG('D', "Trama req generada len[%d] sec[%s]", static_cast<int>(w.size()), seq);

  char audit[1024];
  std::snprintf(audit, sizeof audit,
                "CIFM3D - Cifrar Mensaje con 3DES: DESKeyCode[%s] MessageLength[%d]", code,
                nMessageLength);
  char ans[kApiFrameSize];
  unsigned short ansLen = 0;
  rc = call_service(req, w.size(), "21", audit, ans, &ansLen);
  platform::secure_zero(req, w.size());
  if (rc) return rc;

  ByteReader r(ans + 10, ansLen - 10u);
  int n = 0;
  const char *p = nullptr;
  if (!take_field(r, &n, &p)) return malformed();
  std::memcpy(res, p, static_cast<std::size_t>(n));
  *resLen = n;
  LOG('I', "Cifrado de mensaje 3des completado. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::dencrypt_message_3des(const char *szDESKeyCode, int nEncryptedMessageLength,
                                        const char *szEncryptedMessage, const char *date,
                                        int *msgLen, char *msg) {
  int rc = validateInitializeParams();
  if (rc) return rc;
  const char *code = txt(szDESKeyCode);
  LOG('D', "Inicio dencrypt_message_3des");
  LOG('I',
      "Se reciben szDESKeyCode[%s] nEncryptedMessageLength[%d] szEncryptedMessage[%.*s] "
      "szFechayyyymmddhhmmss [%.14s]",
      code, nEncryptedMessageLength,
      szEncryptedMessage && nEncryptedMessageLength > 0 ? nEncryptedMessageLength : 0,
      szEncryptedMessage ? szEncryptedMessage : "", date ? date : "No es necesaria");
  if (!msgLen || !msg || (!szEncryptedMessage && nEncryptedMessageLength > 0) || !date_ok(date))
    return kGenericFailure;
  if (!in_range(nEncryptedMessageLength, 0, 9999)) return kInputTooLong;

  char req[kApiFrameSize];
  char seq[8];
  ByteWriter w(req, sizeof req);
  start_frame(w, "22", seq);
  w.putf("%-11.11s%.4d", code, nEncryptedMessageLength);
  w.put(szEncryptedMessage, static_cast<std::size_t>(nEncryptedMessageLength));
  put_date(w, date);
  if (too_long(w)) return kInputTooLong;
  LOG('D', "Trama req generada len[%d] sec[%s]", static_cast<int>(w.size()), seq);

  char audit[1024];
  std::snprintf(audit, sizeof audit,
                "DESM3D - Decifrar Mensaje con 3DES: DESKeyCode[%s] EncryptedMessageLength[%d]",
                code, nEncryptedMessageLength);
  char ans[kApiFrameSize];
  unsigned short ansLen = 0;
  rc = call_service(req, w.size(), "23", audit, ans, &ansLen);
  if (rc) {
    platform::secure_zero(ans, sizeof ans);
    return rc;
  }
  ByteReader r(ans + 10, ansLen - 10u);
  int n = 0;
  const char *p = nullptr;
  if (!take_field(r, &n, &p)) {
    platform::secure_zero(ans, sizeof ans);
    return malformed();
  }
  std::memcpy(msg, p, static_cast<std::size_t>(n));
  *msgLen = n;
  platform::secure_zero(ans, sizeof ans);  // clear message
  LOG('I', "Descifrado de mensaje 3des completado. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::load_rsa_priv_key(const char *szInstitutionCode, int nKeyNumber,
                                    int nKeyIndexHSM) {
  int rc = validateInitializeParams();
  if (rc) return rc;
  const char *inst = txt(szInstitutionCode);
  LOG('D', "Inicio load_rsa_priv_key");
  LOG('I', "Se reciben szInstitutionCode [%s] nKeyNumber[%d] nKeyIndexHSM[%d]", inst, nKeyNumber,
      nKeyIndexHSM);
  if (!in_range(nKeyNumber, 0, 99) || !in_range(nKeyIndexHSM, 0, 99)) return kInputTooLong;

  char req[kApiFrameSize];
  char seq[8];
  ByteWriter w(req, sizeof req);
  start_frame(w, "24", seq);
  w.putf("%.2d%-11.11s%.2d", nKeyIndexHSM, inst, nKeyNumber);
  LOG('D', "Trama req generada len[%d] sec[%s]", static_cast<int>(w.size()), seq);

  char audit[1024];
  std::snprintf(audit, sizeof audit,
                "LOAKEY - Cargar Cave Privada: InstitutionCode[%s] KeyNumber[%d] KeyIndexHSM[%d]",
                inst, nKeyNumber, nKeyIndexHSM);
  char ans[kApiFrameSize];
  unsigned short ansLen = 0;
  rc = call_service(req, w.size(), "25", audit, ans, &ansLen);
  if (rc) return rc;
  LOG('D', "Actualizamos el indice de la clave en la tabla TP_PKI");
  // The key is loaded: the index update's own result does not change ours
  // (a database failure still shows through getResponse).
  theDB().updateHsmPrivateKeyIndex(inst, nKeyNumber, nKeyIndexHSM);
  LOG('I', "Carga de clave privada completada. rc[%d]", 0);
  return 0;
}
