// Operations.cpp - the API side of the eleven operations of CTolvexWin32:
// request frame, key lookups, the call into the service, the audit row, the
// answer check and the outputs (written only on success).
//
// Bounds: an input that does not fit its field or the 4096-byte request
// frame gives kInputTooLong; an answer that is malformed or runs past its
// length gives kAnswerTooLong.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Db/OleDBManager.h"
#include "Racal/call_context.h"
#include "Racal/varios.h"
#include "Reroved/rutreroved.h"
#include "TolvexWin32/Config.h"
#include "TolvexWin32/TolvexWin32.h"
#include "codes.h"
#include "common/bytes.h"
#include "common/cstr.h"
#include "common/log.h"
#include "platform.h"
#include "protocol.h"

using tolvex::ByteReader;
using tolvex::ByteWriter;
using tolvex::kAnswerTooLong;
using tolvex::kApiFrameSize;
using tolvex::kGenericFailure;
using tolvex::kInputTooLong;
using tolvex::Op;
using tolvex::op_row;
using tolvex::or_empty;

const char kNullDate[] = "";

namespace {

constexpr int kKeyBufSize = tolvex::kServiceFrameSize;  // keys fetched from the database

bool in_range(long v, long lo, long hi) { return v >= lo && v <= hi; }

// A date selects historic keys; exactly 14 characters of it are used. A
// NULL or shorter date is refused with 98 before any statement, as the date
// conversion of the lookups does. Fourteen characters that are not a date
// and time of the calendar are what the database refuses to convert: the
// operation ends as after that database failure, with 99 and nothing sent,
// on every dialect (SQLite would compare such a text instead of refusing
// it). Plain variants pass nullptr; a _th export given a NULL date passes
// kNullDate. 0 when the date may be used.
int date_check(const char *date) {
  if (!date) return 0;
  if (date == kNullDate) {
    LOG('E', "Error, la fecha yyyymmddhhmmss es nula");
    return kGenericFailure;
  }
  if (strnlen(date, 14) < 14) {
    LOG('E', "Error, la fecha [%.32s] debe tener 14 caracteres yyyymmddhhmmss", date);
    return kGenericFailure;
  }
  if (!is_date14(date)) {
    LOG('E', "Error, la fecha [%.14s] no es una fecha valida yyyymmddhhmmss", date);
    return tolvex::kDatabaseFailure;
  }
  return 0;
}

// The date as the "Se reciben" lines show it: its 14 characters, or "No es
// necesaria" for a plain variant.
const char *shown_date(const char *date, char (&buf)[15]) {
  if (!date) return "No es necesaria";
  if (date == kNullDate) return "";
  std::snprintf(buf, sizeof buf, "%.14s", date);
  return buf;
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

// Appends the private key selector and checks that the frame holds it: with
// a date "99", the historic key's length and text; without, the HSM index
// of the institution's current key. 0, or the code the operation returns.
int put_private_key(racal::CallContext &call, ByteWriter &w, const char *inst, int keyNumber,
                    const char *date) {
  if (date) {
    char key[kKeyBufSize] = {0};
    char type = 0;
    int keyLen = 0;
    int rc = call.keys().getPKIKeyFromTh(call, inst, keyNumber, date, &type, key, &keyLen);
    if (rc < 0) return tolvex::kHistoricPrivateKey;
    if (rc > 0) return rc;
    if (!key_ok(key, keyLen)) return kGenericFailure;
    w.putf("99%.4d", keyLen);
    w.put(key, static_cast<std::size_t>(keyLen));
  } else {
    int index = call.keys().getHSMIndexKey(call, inst, keyNumber);
    if (!tolvex::is_hsm_index(index)) return index < 0 ? tolvex::kPrivateKeyIndex : index;
    w.putf("%.2d", index);
  }
  return too_long(w) ? kInputTooLong : 0;
}

// Appends the length and text of the institution's public key (historic
// with a date) and checks that the frame holds them. 0, or the code the
// operation returns.
int put_public_key(racal::CallContext &call, ByteWriter &w, const char *inst, int keyNumber,
                   const char *date) {
  char key[kKeyBufSize] = {0};
  char type = 0;
  int keyLen = 0;
  int rc = date ? call.keys().getPKIKeyFromTh(call, inst, keyNumber, date, &type, key, &keyLen)
                : call.keys().getPKIKey(call, inst, keyNumber, &type, key, &keyLen);
  if (rc < 0) return date ? tolvex::kHistoricPublicKey : tolvex::kPublicKey;
  if (rc > 0) return rc;
  if (!key_ok(key, keyLen)) return kGenericFailure;
  w.putf("%.4d", keyLen);
  w.put(key, static_cast<std::size_t>(keyLen));
  return too_long(w) ? kInputTooLong : 0;
}

// Reads a 4-digit length and that many bytes.
bool take_field(ByteReader &r, int *len, const char **p) {
  return r.decimal(4, len) && r.take(static_cast<std::size_t>(*len), p);
}

int answer_fields_overrun() {
  LOG('E', "Error, los campos de la respuesta exceden su longitud");
  return kAnswerTooLong;
}

// Outputs are written only on success: a database failure latched during
// the operation (its audit row or a lookup) makes the export report 99, so
// nothing is copied then. The HSM and the database may already have acted.
bool db_failed_during(const racal::CallContext &call, const char *operation) {
  if (!call.latches.db_error()) return false;
  LOG('E', "Error, fallo de base de datos durante la operacion [%s]: no se entregan resultados",
      operation);
  return true;
}

// One operation's request frame, started with its request code (protocol.h)
// and a fresh sequence, and the service's answer to it. Both buffers are wiped
// when the operation ends: they may carry clear messages and keys.
class Exchange {
 public:
  Exchange(racal::CallContext &call, Op op) : w(req_, sizeof req_), call_(call), op_(op_row(op)) {
    CTolvexWin32::gen_sec(seq);
    w.put(op_.request, 2);
    w.put(seq, 6);
  }
  ~Exchange() {
    platform::secure_zero(req_, sizeof req_);
    platform::secure_zero(ans_, sizeof ans_);
  }
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;

  int size() const { return static_cast<int>(w.size()); }

  // Steps shared by every operation once its frame is built: call the
  // service, write the audit row (the operation's audit tag, the text
  // formatted from auditFmt, then "RC[..]"), check the answer. Returns 0
  // when the answer is the operation's with status "00", else the code the
  // operation returns.
  int call_service(const char *auditFmt, ...) TOLVEX_PRINTF(2, 3);

  // Copies the answer's results, each a 4-digit length and that many
  // bytes, into the outputs (the second pair may be absent): all of them,
  // or none and kAnswerTooLong when the answer is malformed, or none and
  // kDatabaseFailure when a database failure was latched meanwhile.
  int outputs(char *out1, int *len1, char *out2 = nullptr, int *len2 = nullptr) const;

  // kDatabaseFailure (logged with the operation's audit tag) when a
  // database failure was latched during the operation, else 0.
  int db_check() const {
    return db_failed_during(call_, op_.auditTag) ? tolvex::kDatabaseFailure : 0;
  }

  // The answer after its code, sequence and status (once call_service
  // returned 0).
  ByteReader results() const { return ByteReader(ans_ + 10, ansLen_ - 10u); }

  char seq[8];
  ByteWriter w;

 private:
  racal::CallContext &call_;
  const tolvex::OpRow &op_;  // its codes and audit tag
  char req_[kApiFrameSize];
  char ans_[kApiFrameSize];
  unsigned short ansLen_ = 0;
};

int Exchange::call_service(const char *auditFmt, ...) {
  char auditText[1024];
  int tagLen = std::snprintf(auditText, sizeof auditText, "%s", op_.auditTag);
  va_list ap;
  va_start(ap, auditFmt);
  std::vsnprintf(auditText + tagLen, sizeof auditText - static_cast<std::size_t>(tagLen),
                 auditFmt, ap);
  va_end(ap);

  // A database failure latched while the frame was built (a key lookup's
  // statement) decides the result: no HSM exchange, no audit row, no
  // further wait. The lookup's own audit row is held by the call and goes
  // with the row below.
  if (call_.latches.db_error()) {
    LOG('E', "Error, fallo de base de datos durante la operacion [%s]: no se llama al REROVED",
        op_.auditTag);
    return tolvex::kDatabaseFailure;
  }
  LOG('D', "Llamando al REROVED");
  ansLen_ = 0;
  int rc = reroved::installed_service()(call_, req_, size(), ans_, &ansLen_);
  if (rc) return rc;

  char status[3] = {' ', ' ', '\0'};
  if (ansLen_ >= 10) std::memcpy(status, ans_ + 8, 2);
  char text[1200];
  std::snprintf(text, sizeof text, "%s RC[%2.2s]", auditText, status);
  int logged = call_.keys().log(call_, 'I', text, call_.config().dbUser, "TP_LOG");
  if (logged == tolvex::kNoDatabase) {
    // The gate saw a connection: it went away during this call (a stop or a
    // failed reconnect on another thread). The call must not succeed
    // without its audit row.
    call_.latches.put_db_error(tolvex::kNoDatabase);
  }
  if (logged != 0) {
    // The operation goes on (the database failure, when latched, makes the
    // export report 99), but its audit row is missing: say which one.
    LOG('E', "Error, no se registro la fila de auditoria de la operacion [%s] rc[%d]",
        op_.auditTag, logged);
  }

  if (ansLen_ < 10 || ansLen_ > kApiFrameSize) {
    LOG('E', "Error, respuesta del REROVED malformada [len=%d]", static_cast<int>(ansLen_));
    return kAnswerTooLong;
  }
  if (std::memcmp(ans_, op_.answer, 2) != 0 || std::memcmp(ans_ + 2, req_ + 2, 6) != 0) {
    LOG('E', "Error, la respuesta [%.8s] no corresponde al requerimiento [%.8s]", ans_, req_);
    std::snprintf(status, sizeof status, "%02d", tolvex::kAnswerMismatch);
  } else if (status[0] == '9' && status[1] >= '6' && status[1] <= '9') {
    // 96 to 99 are also the library's own codes: say that this one is the
    // status of the answer (the HSM's error code or the driver's number).
    LOG('E', "Estado [%2.2s] recibido en la respuesta del HSM/REROVED [%s]: no es el codigo "
        "propio de la libreria", status, op_.auditTag);
  }
  if (std::memcmp(status, "00", 2) != 0) return CTolvexWin32::getErrCodAPIKuvSecurity(2, status);
  return 0;
}

int Exchange::outputs(char *out1, int *len1, char *out2, int *len2) const {
  if (int rc = db_check()) return rc;
  ByteReader r = results();
  int n1 = 0, n2 = 0;
  const char *p1 = nullptr, *p2 = nullptr;
  if (!take_field(r, &n1, &p1) || (out2 && !take_field(r, &n2, &p2)))
    return answer_fields_overrun();
  std::memcpy(out1, p1, static_cast<std::size_t>(n1));
  *len1 = n1;
  if (out2) {
    std::memcpy(out2, p2, static_cast<std::size_t>(n2));
    *len2 = n2;
  }
  return 0;
}

}  // namespace

int CTolvexWin32::generate_rsa_signature(racal::CallContext &call, int nHashMethod, int nLenDataIn,
                                         const char *data, const char *szInstitutionCode,
                                         int nKeyNumber, const char *date, int *sigLen, char *sig) {
  int rc = validateInitializeParams(call);
  if (rc) return rc;
  LOG('D', "Inicio generacion de firma");
  LOG('D', "Se reciben nHashMethod[%d] nLenDataIn[%d]", nHashMethod, nLenDataIn);
  const char *inst = or_empty(szInstitutionCode);
  if (!sigLen || !sig || (!data && nLenDataIn > 0)) return kGenericFailure;
  if (int bad = date_check(date)) return bad;
  if (!in_range(nHashMethod, 0, 99) || !in_range(nLenDataIn, 0, 9999) ||
      !in_range(nKeyNumber, 0, 99))
    return kInputTooLong;

  Exchange x(call, Op::kSign);
  x.w.putf("%.2d%.4d", nHashMethod, nLenDataIn);
  x.w.put(data, static_cast<std::size_t>(nLenDataIn));
  rc = put_private_key(call, x.w, inst, nKeyNumber, date);
  if (rc) return rc;
  LOG('D', "Trama generada len[%d] sec[%s]", x.size(), x.seq);

  rc = x.call_service(" - Generacion de firma: InstitutionCode[%s] KeyNumber[%d] LongitudData[%d]",
                      inst, nKeyNumber, nLenDataIn);
  if (rc) return rc;
  // An RSA signature is as long as the key's modulus, never empty. The
  // library does not know the modulus of a key the HSM holds (TP_PKI gives
  // its index or the key under the LMK), so the empty one is what it can
  // refuse here.
  int announced = -1;
  if (x.results().decimal(4, &announced) && announced == 0) {
    LOG('E', "Error, la respuesta trae una firma vacia: no es la firma del requerimiento [%.8s]",
        x.seq);
    return tolvex::kAnswerMismatch;
  }
  rc = x.outputs(sig, sigLen);
  if (rc) return rc;
  LOG('I', "Firma len[%d]sec[%s]", *sigLen, x.seq);
  LOG('D', "Firma [%.*s]", *sigLen, sig);
  LOG('I', "Generacion de firma finalizada satisfactoriamente. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::validate_rsa_signature(racal::CallContext &call, int nHashMethod, int nLenDataIn,
                                         const char *data, int nLenSignatureIn,
                                         const char *signature, const char *szInstitutionCode,
                                         int nKeyNumber, const char *date) {
  int rc = validateInitializeParams(call);
  if (rc) return rc;
  const char *inst = or_empty(szInstitutionCode);
  LOG('D', "Inicio validacion de firma");
  LOG('I',
      "Se reciben nHashMethod[%d] nLenDataIn[%d] nLenSignatureIn[%d] szInstitutionCode[%s] "
      "nKeyNumber[%d]",
      nHashMethod, nLenDataIn, nLenSignatureIn, inst, nKeyNumber);
  if ((!data && nLenDataIn > 0) || (!signature && nLenSignatureIn > 0)) return kGenericFailure;
  if (int bad = date_check(date)) return bad;
  if (!in_range(nHashMethod, 0, 99) || !in_range(nLenDataIn, 0, 9999) ||
      !in_range(nLenSignatureIn, 0, 9999) || !in_range(nKeyNumber, 0, 99))
    return kInputTooLong;

  Exchange x(call, Op::kVerify);
  x.w.putf("%.2d%.4d", nHashMethod, nLenSignatureIn);
  x.w.put(signature, static_cast<std::size_t>(nLenSignatureIn));
  x.w.putf("%.4d", nLenDataIn);
  x.w.put(data, static_cast<std::size_t>(nLenDataIn));
  rc = put_public_key(call, x.w, inst, nKeyNumber, date);
  if (rc) return rc;
  LOG('I', "Trama generada len[%d]sec[%s]", x.size(), x.seq);

  rc = x.call_service("-Validacion de firma: InstitutionCode[%s] KeyNumber[%d] LongitudData[%d]",
                      inst, nKeyNumber, nLenDataIn);
  if (rc) return rc;
  LOG('D', "La firma es correcta");
  LOG('I', "Validacion de firma finalizada satisfactoriamente. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::generate_rsa_auth_message(racal::CallContext &call,
                                            const char *szSourceInstitutionCode,
                                            const char *szSourceDESKeyCode,
                                            const char *szInstitutionCode, int nPublicKeyIndex,
                                            const char *date, int *pmLen, char *pm, int *pkLen,
                                            char *pk) {
  int rc = validateInitializeParams(call);
  if (rc) return rc;
  const char *src = or_empty(szSourceInstitutionCode);
  const char *srcKey = or_empty(szSourceDESKeyCode);
  const char *inst = or_empty(szInstitutionCode);
  LOG('D', "Inicio generate_rsa_auth_message");
  LOG('I',
      "Se reciben szSourceInstitutionCode[%s] szSourceDESKeyCode[%s] szInstitutionCode[%s] "
      "nPublicKeyIndex[%d]",
      src, srcKey, inst, nPublicKeyIndex);
  if (!pmLen || !pm || !pkLen || !pk) return kGenericFailure;
  if (int bad = date_check(date)) return bad;
  if (!in_range(nPublicKeyIndex, 0, 99)) return kInputTooLong;

  Exchange x(call, Op::kAuthGenerate);
  x.w.putf("%-11.11s%-11.11s%-11.11s%.2d", src, srcKey, inst, nPublicKeyIndex);
  put_date(x.w, date);
  if (too_long(x.w)) return kInputTooLong;
  LOG('I', "Trama generada len[%d]sec[%s]", x.size(), x.seq);

  rc = x.call_service(" - Generacion de mensaje de autenticacion: InstitucionOrigen[%s] "
                      "ClaveSim\xE9" "trica[%s] InstitutionCode[%s] nPublicKeyIndex[%d]",
                      src, srcKey, inst, nPublicKeyIndex);
  if (rc) return rc;
  rc = x.outputs(pm, pmLen, pk, pkLen);
  if (rc) return rc;
  LOG('D', "Mensaje protegido [%d][%.*s]", *pmLen, *pmLen, pm);
  LOG('D', "Clave DES protegida [%d][%.*s]", *pkLen, *pkLen, pk);
  LOG('I', "Generacion de msg de autenticacion completado. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::validate_rsa_auth_message(racal::CallContext &call, int nLenProtectedMessage,
                                            const char *pm, int nLenProtectedDESKey, const char *pk,
                                            const char *szDESKeyCode, const char *szInstitutionCode,
                                            int nKeyNumber, const char *szSourceInstitutionCode,
                                            const char *date) {
  int rc = validateInitializeParams(call);
  if (rc) return rc;
  const char *desKey = or_empty(szDESKeyCode);
  const char *inst = or_empty(szInstitutionCode);
  const char *src = or_empty(szSourceInstitutionCode);
  // The validating operation logs the same opening text as the generating one.
  LOG('D', "Inicio generate_rsa_auth_message");
  LOG('I',
      "Se reciben nLenProtectedMessage[%d] nLenProtectedDESKey[%d] szDESKeyCode[%s] "
      "szSourceInstitutionCode[%s]",
      nLenProtectedMessage, nLenProtectedDESKey, desKey, src);
  if ((!pm && nLenProtectedMessage > 0) || (!pk && nLenProtectedDESKey > 0)) return kGenericFailure;
  if (int bad = date_check(date)) return bad;
  if (!in_range(nLenProtectedMessage, 0, 9999) || !in_range(nLenProtectedDESKey, 0, 9999) ||
      !in_range(nKeyNumber, 0, 99))
    return kInputTooLong;

  Exchange x(call, Op::kAuthValidate);
  x.w.putf("%.4d", nLenProtectedMessage);
  x.w.put(pm, static_cast<std::size_t>(nLenProtectedMessage));
  x.w.putf("%.4d", nLenProtectedDESKey);
  x.w.put(pk, static_cast<std::size_t>(nLenProtectedDESKey));
  x.w.putf("%-11.11s%-11.11s%.2d%-11.11s", desKey, inst, nKeyNumber, src);
  put_date(x.w, date);
  if (too_long(x.w)) return kInputTooLong;
  LOG('I', "Trama generada len[%d]sec[%s]", x.size(), x.seq);

  rc = x.call_service(" - Validacion de mensaje de autenticacion: DESKeyCode[%s] "
                      "InstitutionCode[%s] nKeyNumber[%d] SourceInstitutionCode[%s]",
                      desKey, inst, nKeyNumber, src);
  if (rc) return rc;
  LOG('I', "Validacion de msg de autenticacion completado. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::encrypt_3des_rsa_message(racal::CallContext &call, int nLenMessage,
                                           const char *message, const char *szTargetInstitutionCode,
                                           int nTargetPublicKeyIndex, const char *date, int *pmLen,
                                           char *pm, int *pkLen, char *pk) {
  int rc = validateInitializeParams(call);
  if (rc) return rc;
  const char *inst = or_empty(szTargetInstitutionCode);
  LOG('D', "Inicio encrypt_3des_rsa_message");
  LOG('I', "Se reciben nLenMessage[%d] szTargetInstitutionCode[%s] nTargetPublicKeyIndex[%d]",
      nLenMessage, inst, nTargetPublicKeyIndex);
  if (!pmLen || !pm || !pkLen || !pk || (!message && nLenMessage > 0)) return kGenericFailure;
  if (int bad = date_check(date)) return bad;
  if (!in_range(nLenMessage, 0, 9999) || !in_range(nTargetPublicKeyIndex, 0, 99))
    return kInputTooLong;

  Exchange x(call, Op::kRsaEncipher);
  x.w.putf("%.4d", nLenMessage);
  x.w.put(message, static_cast<std::size_t>(nLenMessage));
  rc = put_public_key(call, x.w, inst, nTargetPublicKeyIndex, date);
  if (rc) return rc;
  LOG('I', "Trama generada len[%d]sec[%s]", x.size(), x.seq);

  rc = x.call_service(" - Cifrar mensaje con 3DES y RSA: InstitucionDestino[%s] "
                      "NumeroClaveDestino[%d] LongitudMensaje[%d]",
                      inst, nTargetPublicKeyIndex, nLenMessage);
  if (rc) return rc;
  rc = x.outputs(pm, pmLen, pk, pkLen);
  if (rc) return rc;
  LOG('D', "Mensaje protegido [%d][%.*s]", *pmLen, *pmLen, pm);
  LOG('D', "Clave DES protegida [%d][%.*s]", *pkLen, *pkLen, pk);
  LOG('I', "Cifrado de mensaje 3des rsa completado. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::decrypt_3des_rsa_message(racal::CallContext &call, int nLenProtectedMessage,
                                           const char *pm, int nLenProtectedDESKey, const char *pk,
                                           const char *szInstitutionCode, int nKeyNumber,
                                           const char *date, int *msgLen, char *msg) {
  int rc = validateInitializeParams(call);
  if (rc) return rc;
  const char *inst = or_empty(szInstitutionCode);
  LOG('D', "Inicio decrypt_3des_rsa_message");
  LOG('I', "Se reciben nLenProtectedMessage[%d] nLenProtectedDESKey[%d]", nLenProtectedMessage,
      nLenProtectedDESKey);
  if (!msgLen || !msg || (!pm && nLenProtectedMessage > 0) || (!pk && nLenProtectedDESKey > 0))
    return kGenericFailure;
  if (int bad = date_check(date)) return bad;
  if (!in_range(nLenProtectedMessage, 0, 9999) || !in_range(nLenProtectedDESKey, 0, 9999) ||
      !in_range(nKeyNumber, 0, 99))
    return kInputTooLong;

  Exchange x(call, Op::kRsaDecipher);
  x.w.putf("%.4d", nLenProtectedMessage);
  x.w.put(pm, static_cast<std::size_t>(nLenProtectedMessage));
  x.w.putf("%.4d", nLenProtectedDESKey);
  x.w.put(pk, static_cast<std::size_t>(nLenProtectedDESKey));
  rc = put_private_key(call, x.w, inst, nKeyNumber, date);
  if (rc) return rc;
  LOG('I', "Trama generada len[%d]sec[%s]", x.size(), x.seq);

  rc = x.call_service(" - Descifrar mensaje con 3DES y RSA: LongitudMensajeCifrado[%d] "
                      "InstitutionCode[%s] KeyNumber[%d]",
                      nLenProtectedMessage, inst, nKeyNumber);
  if (rc) return rc;
  rc = x.outputs(msg, msgLen);
  if (rc) return rc;
  LOG('D', "Mensaje [%d]", *msgLen);
  LOG('I', "Descifrado de mensaje 3des rsa completado. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::gen_rsa_keys(racal::CallContext &call, int iKeyType, int iPrivKeyLen,
                               int PubKeyCod, int PubExpLen, long PubExpVal, int *pubLen, char *pub,
                               int *privLen, char *priv) {
  int rc = validateInitializeParams(call);
  if (rc) return rc;
  LOG('D', "Inicio gen_rsa_keys");
  LOG('I', "Se reciben iKeyType[%d] iPrivKeyLen[%d] PubKeyCod[%d] PubExpLen[%d] PubExpVal[%ld] ",
      iKeyType, iPrivKeyLen, PubKeyCod, PubExpLen, PubExpVal);
  if (!pubLen || !pub || !privLen || !priv) return kGenericFailure;
  if (!in_range(iKeyType, 0, 9) || !in_range(iPrivKeyLen, 0, 9999) ||
      !in_range(PubKeyCod, 0, 99) || !in_range(PubExpLen, 0, 9999) || PubExpVal < 0)
    return kInputTooLong;

  Exchange x(call, Op::kRsaKeys);
  x.w.putf("%.1d%.4d%.2d%.4d", iKeyType, iPrivKeyLen, PubKeyCod, PubExpLen);
  // Two digits up to 98; above that every digit of the exponent travels.
  if (PubExpVal < 99)
    x.w.putf("%.2ld", PubExpVal);
  else
    x.w.putf("%ld", PubExpVal);
  if (too_long(x.w)) return kInputTooLong;
  LOG('D', "Trama req generada len[%d] sec[%s]", x.size(), x.seq);

  rc = x.call_service(" - Generar Claves RSA: KeyType[%d] PrivKeyLen[%d] PubKeyCod[%d] "
                      "PubExpLen[%d] PubExpVal[%ld]",
                      iKeyType, iPrivKeyLen, PubKeyCod, PubExpLen, PubExpVal);
  if (rc) return rc;
  rc = x.outputs(pub, pubLen, priv, privLen);
  if (rc) return rc;
  LOG('I', "Generacion de claves RSA completada. rc[%d]", 0);
  return 0;
}

int CTolvexWin32::generate_random_key_3des(racal::CallContext &call, int iKeyType, int nLenType,
                                           int *keyLen, char *key, char *checkValue) {
  int rc = validateInitializeParams(call);
  if (rc) return rc;
  LOG('D', "Inicio generate_random_key_3des");
  LOG('I', "Se reciben iKeyType[%d] nLenType[%d]", iKeyType, nLenType);
  if (!keyLen || !key || !checkValue) return kGenericFailure;
  if (!in_range(iKeyType, 0, 9) || !in_range(nLenType, 0, 9)) return kInputTooLong;

  Exchange x(call, Op::kRandomKey);
  x.w.putf("%.1d%.1d", iKeyType, nLenType);
  LOG('D', "Trama req generada len[%d] sec[%s]", x.size(), x.seq);

  rc = x.call_service(" - Generar Clave Aleatoria 3DES: KeyType[%d] LenType[%d]",
                      iKeyType, nLenType);
  if (rc) return rc;
  // A 2-digit key length, the key and a 16-character check value.
  ByteReader r = x.results();
  int n = 0;
  const char *p = nullptr, *cv = nullptr;
  if (!r.decimal(2, &n) || !r.take(static_cast<std::size_t>(n), &p) || !r.take(16, &cv))
    return answer_fields_overrun();
  if (int dbrc = x.db_check()) return dbrc;
  std::memcpy(key, p, static_cast<std::size_t>(n));
  *keyLen = n;
  std::memcpy(checkValue, cv, 16);  // exactly 16 characters, no terminator
  LOG('I', "Generacion de clave aleatoria 3DES completada. rc[%d]", 0);
  return 0;
}

// What tells the encipherment of a message under a stored DEK from its
// decipherment; the steps are the same.
struct DekOperation {
  Op op;
  const char *fn;          // the lines are logged under the method's name
  const char *lengthName;  // of the message length in "Se reciben"
  bool showsMessage;       // "Se reciben" shows the (enciphered) message
  const char *auditText;   // the audit row: "<text>: DESKeyCode[..] <auditLength>[..]"
  const char *auditLength;
  const char *done;  // the closing line
};

namespace {

const DekOperation kDekEncipher = {Op::kDekEncipher,
                                   "encrypt_message_3des",
                                   "nMessageLength",
                                   false,
                                   "Cifrar Mensaje con 3DES",
                                   "MessageLength",
                                   "Cifrado de mensaje 3des completado"};
const DekOperation kDekDecipher = {Op::kDekDecipher,
                                   "dencrypt_message_3des",
                                   "nEncryptedMessageLength",
                                   true,
                                   "Decifrar Mensaje con 3DES",
                                   "EncryptedMessageLength",
                                   "Descifrado de mensaje 3des completado"};

}  // namespace

int CTolvexWin32::dek_message(racal::CallContext &call, const DekOperation &t,
                              const char *szDESKeyCode, int nLength, const char *text,
                              const char *date, int *outLen, char *out) {
  int rc = validateInitializeParams(call);
  if (rc) return rc;
  const char *code = or_empty(szDESKeyCode);
  char shown[15];
  LOGF('D', t.fn, "Inicio %s", t.fn);
  if (t.showsMessage) {
    // The log reads the message only as far as the operation may: a length
    // outside its field is refused below without reading the buffer at all.
    const int shownLen = text && in_range(nLength, 0, 9999) ? nLength : 0;
    LOGF('I', t.fn,
         "Se reciben szDESKeyCode[%s] %s[%d] szEncryptedMessage[%.*s] "
         "szFechayyyymmddhhmmss [%s]",
         code, t.lengthName, nLength, shownLen, text ? text : "", shown_date(date, shown));
  } else {
    LOGF('I', t.fn, "Se reciben szDESKeyCode[%s] %s[%d] szFechayyyymmddhhmmss [%s]", code,
         t.lengthName, nLength, shown_date(date, shown));
  }
  if (!outLen || !out || (!text && nLength > 0)) return kGenericFailure;
  if (int bad = date_check(date)) return bad;
  if (!in_range(nLength, 0, 9999)) return kInputTooLong;

  Exchange x(call, t.op);
  x.w.putf("%-11.11s%.4d", code, nLength);
  x.w.put(text, static_cast<std::size_t>(nLength));
  put_date(x.w, date);
  if (too_long(x.w)) return kInputTooLong;
  LOGF('D', t.fn, "Trama req generada len[%d] sec[%s]", x.size(), x.seq);

  rc = x.call_service(" - %s: DESKeyCode[%s] %s[%d]", t.auditText, code, t.auditLength, nLength);
  if (rc) return rc;
  rc = x.outputs(out, outLen);
  if (rc) return rc;
  LOGF('I', t.fn, "%s. rc[%d]", t.done, 0);
  return 0;
}

int CTolvexWin32::encrypt_message_3des(racal::CallContext &call, const char *szDESKeyCode,
                                       int nMessageLength, const char *message, const char *date,
                                       int *resLen, char *res) {
  return dek_message(call, kDekEncipher, szDESKeyCode, nMessageLength, message, date, resLen, res);
}

int CTolvexWin32::dencrypt_message_3des(racal::CallContext &call, const char *szDESKeyCode,
                                        int nEncryptedMessageLength, const char *szEncryptedMessage,
                                        const char *date, int *msgLen, char *msg) {
  return dek_message(call, kDekDecipher, szDESKeyCode, nEncryptedMessageLength, szEncryptedMessage,
                     date, msgLen, msg);
}

int CTolvexWin32::load_rsa_priv_key(racal::CallContext &call, const char *szInstitutionCode,
                                    int nKeyNumber, int nKeyIndexHSM) {
  int rc = validateInitializeParams(call);
  if (rc) return rc;
  const char *inst = or_empty(szInstitutionCode);
  LOG('D', "Inicio load_rsa_priv_key");
  LOG('I', "Se reciben szInstitutionCode [%s] nKeyNumber[%d] nKeyIndexHSM[%d]", inst, nKeyNumber,
      nKeyIndexHSM);
  if (!in_range(nKeyNumber, 0, 99) || !in_range(nKeyIndexHSM, 0, 99)) return kInputTooLong;

  Exchange x(call, Op::kLoadPrivateKey);
  x.w.putf("%.2d%-11.11s%.2d", nKeyIndexHSM, inst, nKeyNumber);
  LOG('D', "Trama req generada len[%d] sec[%s]", x.size(), x.seq);

  rc = x.call_service(" - Cargar Cave Privada: InstitutionCode[%s] KeyNumber[%d] KeyIndexHSM[%d]",
                      inst, nKeyNumber, nKeyIndexHSM);
  if (rc) return rc;
  LOG('D', "Actualizamos el indice de la clave en la tabla TP_PKI");
  // The row to update is the one whose key the HSM loaded: the code as the
  // frame carried it (cut to 11) and trimmed as the lookups trim it. The key
  // is loaded by now, so a failed update is reported (99 for a database
  // failure, 131 when no row changed), never hidden behind a success.
  char frameCode[12];
  std::snprintf(frameCode, sizeof frameCode, "%.11s", inst);
  rc = call.keys().updateHsmPrivateKeyIndex(call, frameCode, nKeyNumber, nKeyIndexHSM);
  if (rc) {
    LOG('E', "Error, la clave fue cargada en el HSM [%d] pero TP_PKI no se actualizo rc[%d]",
        nKeyIndexHSM, rc);
    return rc;
  }
  LOG('I', "Carga de clave privada completada. rc[%d]", 0);
  return 0;
}
