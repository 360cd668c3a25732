// exports.cpp - the exported tolvex_* functions: each forwards to the one
// CTolvexWin32 and turns its result into the caller's code with getResponse
// (tolvex_stop returns its result unchanged). No exception leaves an export.
#include "tolvex.h"

#include "Db/OleDBManager.h"
#include "Db/call_keys.h"
#include "Db/call_state.h"
#include "TolvexWin32/TolvexWin32.h"
#include "codes.h"
#include "common/log.h"
#include "settings/Settings.h"

namespace {

// Runs one export body; an exception (none is expected) becomes 98.
template <typename F>
int guarded(const char *name, F &&body) {
  // The body's own result, zero or not, passes through untouched; only a throw is turned into a
  // code. The handler catches any type, because the exports have C linkage and their callers need
  // not be able to handle a C++ exception.
  try {
    return body();
  } catch (...) {
    // name is the export's __func__, handed down through the templates; __func__ taken here would
    // read guarded for whichever export failed.
    LOGF('E', name, "Error, excepcion inesperada");
    // Under run_call this is a result like any other: it goes on to getResponse, where a latched
    // code still takes precedence over it. Under tolvex_stop it reaches the caller as it is.
    return tolvex::kGenericFailure;
  }
}

// Runs one export's body on its call context and maps its result with
// getResponse. The call runs on one snapshot of the settings, taken here,
// whatever a re-initialisation on another thread publishes meanwhile. Its
// database state goes beside the context, over the call's latches and
// snapshot, and the call's keys are bound to it: its audit rows go with
// its own row in one commit, or alone at the end, and are durable before
// the call returns.
template <typename Body>
int run_call(const char *name, Body &&body) {
  // The order of these three objects matters. state is built over call's latches and keys over
  // state, and C++ destroys them in reverse, so nothing outlives what it was built on.
  racal::CallContext call(tolvex::published_config(), racal::database_keys());
  // outside_call passes a third argument, false, to have audit rows written at once. It is left
  // out here, and the rows are held until finish() below.
  tolvex::db::CallState state(call.latches, call.settings());
  tolvex::db::CallKeys keys(state);
  // The context was built with database_keys(); this switches it to the call's own keys. It has to
  // come before the body runs, or key lookups would not go through state and its held rows.
  call.use_keys(keys);
  const int rc = guarded(name, [&] { return body(call, state); });
  // The held rows are committed before the result is read, also after a
  // body left by an exception; the commit knows what the call latched.
  guarded(name, [&] { return state.finish(); });
  // A latched code wins over rc. For example, a body that returned 0 while a database failure was
  // latched gives the caller 99, and so does one that returned 98; with nothing latched, 0 stays 0
  // and 98 stays 98.
  return getResponse(call, rc);
}

// An operation of the one CTolvexWin32: the form that takes the call.
template <typename... Params, typename... Args>
int forward(const char *name, int (CTolvexWin32::*method)(racal::CallContext &, Params...),
            Args... args) {
  // Params comes from the method and Args from the export, as two separate packs, so that
  // arguments may convert: a plain export's nullptr is deduced as std::nullptr_t and becomes const
  // char * only at the call below. The CallContext & in the pointer type also picks the right
  // overload, since the class has a form of the same name without it.
  return run_call(name, [&](racal::CallContext &call, tolvex::db::CallState &) {
    // theTolvex() is evaluated inside the body, so an exception from it is caught by guarded too.
    // Capturing args by reference is enough because run_call finishes with the lambda before
    // forward returns.
    return (theTolvex().*method)(call, args...);
  });
}

// Start-up, database connect and error texts: they work on the database
// manager itself, with the call's database state.
template <typename... Params, typename... Args>
int forward(const char *name,
            int (CTolvexWin32::*method)(racal::CallContext &, tolvex::db::CallState &, Params...),
            Args... args) {
  // A method taking a CallState & fits the other forward as well, with CallState & as the first of
  // its Params. This overload is chosen because it is the more specialised one; without it the
  // state would be missing from the argument list.
  return run_call(name, [&](racal::CallContext &call, tolvex::db::CallState &state) {
    // state starts on the settings snapshot taken before the method runs. That is why initTolvex
    // and db_connect call use_settings on it before connecting: otherwise a first start-up would
    // connect with the settings that were in force before it.
    return (theTolvex().*method)(call, state, args...);
  });
}

// The date of a _th export: a NULL one is a NULL argument, refused by the
// operation (98, nothing sent), never the plain variant's current keys.
const char *th_date(const char *date) { return date ? date : kNullDate; }

}  // namespace

extern "C" {

// May be called again to reread the configuration. If the settings load but the connection at
// start-up fails, the result is an error yet the library counts as initialised, so
// tolvex_db_connect can still be used to open the database gate.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_init(void) {
  return forward(__func__, &CTolvexWin32::initTolvex);
}

// Goes through guarded alone: stopTolvex takes no call and disconnects the database itself, so no
// call state is left to commit afterwards. Both gates are closed on return, and tolvex_init must
// succeed again before tolvex_db_connect is accepted.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_stop(void) {
  return guarded(__func__, [] { return theTolvex().stopTolvex(); });
}

// Needs a successful tolvex_init first. A NULL argument is refused with 98 and leaves an existing
// connection's gate as it was, whereas a failed attempt closes that gate even if an earlier
// connect had opened it.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_db_connect(const char *server, const char *database,
                                                const char *user, const char *password) {
  return forward(__func__, &CTolvexWin32::db_connect, server, database, user, password);
}

// There is no capacity parameter: message must have room for up to 1024 bytes, terminator
// included, the size of the buffer the text is copied from. When the result of the lookup is not
// 0, origin, level and message are left unwritten.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_get_error_message(int code, int *origin, int *level,
                                                       char *message) {
  return forward(__func__, &CTolvexWin32::get_error_message, code, origin, level, message);
}

// The nullptr takes the place of the date, just before the outputs, and selects the current keys.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_signature(
    int nHashMethod, int nLenDataIn, const char *data, const char *szInstitutionCode,
    int nKeyNumber, int *signatureLen, char *signature) {
  return forward(__func__, &CTolvexWin32::generate_rsa_signature, nHashMethod, nLenDataIn, data,
                 szInstitutionCode, nKeyNumber, nullptr, signatureLen, signature);
}

// Same operation as the plain export. The date always arrives non-null through th_date, which is
// how the operation tells a caller's NULL from the plain form.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_signature_th(
    int nHashMethod, int nLenDataIn, const char *data, const char *szInstitutionCode,
    int nKeyNumber, const char *szFechayyyymmddhhmmss, int *signatureLen, char *signature) {
  return forward(__func__, &CTolvexWin32::generate_rsa_signature, nHashMethod, nLenDataIn, data,
                 szInstitutionCode, nKeyNumber, th_date(szFechayyyymmddhhmmss), signatureLen,
                 signature);
}

// With no output parameter, the return code is the whole verdict. Since a latched code overrides
// the body's result, 0 also means that nothing was latched during the call.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_validate_rsa_signature(
    int nHashMethod, int nLenDataIn, const char *data, int nLenSignatureIn,
    const char *signature, const char *szInstitutionCode, int nKeyNumber) {
  return forward(__func__, &CTolvexWin32::validate_rsa_signature, nHashMethod, nLenDataIn, data,
                 nLenSignatureIn, signature, szInstitutionCode, nKeyNumber, nullptr);
}

TOLVEX_EXPORT int TOLVEX_CALL tolvex_validate_rsa_signature_th(
    int nHashMethod, int nLenDataIn, const char *data, int nLenSignatureIn,
    const char *signature, const char *szInstitutionCode, int nKeyNumber,
    const char *szFechayyyymmddhhmmss) {
  return forward(__func__, &CTolvexWin32::validate_rsa_signature, nHashMethod, nLenDataIn, data,
                 nLenSignatureIn, signature, szInstitutionCode, nKeyNumber,
                 th_date(szFechayyyymmddhhmmss));
}

// The three leading strings share one type, so the compiler will not notice if two are swapped;
// the order here must match the method's.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_auth_message(
    const char *szSourceInstitutionCode, const char *szSourceDESKeyCode,
    const char *szInstitutionCode, int nPublicKeyIndex, int *protectedMessageLen,
    char *protectedMessage, int *protectedDESKeyLen, char *protectedDESKey) {
  return forward(__func__, &CTolvexWin32::generate_rsa_auth_message, szSourceInstitutionCode,
                 szSourceDESKeyCode, szInstitutionCode, nPublicKeyIndex, nullptr,
                 protectedMessageLen, protectedMessage, protectedDESKeyLen, protectedDESKey);
}

TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_auth_message_th(
    const char *szSourceInstitutionCode, const char *szSourceDESKeyCode,
    const char *szInstitutionCode, int nPublicKeyIndex, const char *szFechayyyymmddhhmmss,
    int *protectedMessageLen, char *protectedMessage, int *protectedDESKeyLen,
    char *protectedDESKey) {
  return forward(__func__, &CTolvexWin32::generate_rsa_auth_message, szSourceInstitutionCode,
                 szSourceDESKeyCode, szInstitutionCode, nPublicKeyIndex,
                 th_date(szFechayyyymmddhhmmss), protectedMessageLen, protectedMessage,
                 protectedDESKeyLen, protectedDESKey);
}

// The order is not that of the generating export: the source institution comes last here and first
// there.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_validate_rsa_auth_message(
    int nLenProtectedMessage, const char *protectedMessage, int nLenProtectedDESKey,
    const char *protectedDESKey, const char *szDESKeyCode, const char *szInstitutionCode,
    int nKeyNumber, const char *szSourceInstitutionCode) {
  return forward(__func__, &CTolvexWin32::validate_rsa_auth_message, nLenProtectedMessage,
                 protectedMessage, nLenProtectedDESKey, protectedDESKey, szDESKeyCode,
                 szInstitutionCode, nKeyNumber, szSourceInstitutionCode, nullptr);
}

TOLVEX_EXPORT int TOLVEX_CALL tolvex_validate_rsa_auth_message_th(
    int nLenProtectedMessage, const char *protectedMessage, int nLenProtectedDESKey,
    const char *protectedDESKey, const char *szDESKeyCode, const char *szInstitutionCode,
    int nKeyNumber, const char *szSourceInstitutionCode, const char *szFechayyyymmddhhmmss) {
  return forward(__func__, &CTolvexWin32::validate_rsa_auth_message, nLenProtectedMessage,
                 protectedMessage, nLenProtectedDESKey, protectedDESKey, szDESKeyCode,
                 szInstitutionCode, nKeyNumber, szSourceInstitutionCode,
                 th_date(szFechayyyymmddhhmmss));
}

// Produces two pairs of length and buffer. The caller must keep both, as
// tolvex_decrypt_3des_rsa_message takes the protected DES key along with the protected message.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_encrypt_3des_rsa_message(
    int nLenMessage, const char *message, const char *szTargetInstitutionCode,
    int nTargetPublicKeyIndex, int *protectedMessageLen, char *protectedMessage,
    int *protectedDESKeyLen, char *protectedDESKey) {
  return forward(__func__, &CTolvexWin32::encrypt_3des_rsa_message, nLenMessage, message,
                 szTargetInstitutionCode, nTargetPublicKeyIndex, nullptr, protectedMessageLen,
                 protectedMessage, protectedDESKeyLen, protectedDESKey);
}

TOLVEX_EXPORT int TOLVEX_CALL tolvex_encrypt_3des_rsa_message_th(
    int nLenMessage, const char *message, const char *szTargetInstitutionCode,
    int nTargetPublicKeyIndex, const char *szFechayyyymmddhhmmss, int *protectedMessageLen,
    char *protectedMessage, int *protectedDESKeyLen, char *protectedDESKey) {
  return forward(__func__, &CTolvexWin32::encrypt_3des_rsa_message, nLenMessage, message,
                 szTargetInstitutionCode, nTargetPublicKeyIndex, th_date(szFechayyyymmddhhmmss),
                 protectedMessageLen, protectedMessage, protectedDESKeyLen, protectedDESKey);
}

// The lengths that encryption returned through pointers are passed here by value, message pair
// first and key pair second.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_decrypt_3des_rsa_message(
    int nLenProtectedMessage, const char *protectedMessage, int nLenProtectedDESKey,
    const char *protectedDESKey, const char *szInstitutionCode, int nKeyNumber,
    int *messageLen, char *message) {
  return forward(__func__, &CTolvexWin32::decrypt_3des_rsa_message, nLenProtectedMessage,
                 protectedMessage, nLenProtectedDESKey, protectedDESKey, szInstitutionCode,
                 nKeyNumber, nullptr, messageLen, message);
}

TOLVEX_EXPORT int TOLVEX_CALL tolvex_decrypt_3des_rsa_message_th(
    int nLenProtectedMessage, const char *protectedMessage, int nLenProtectedDESKey,
    const char *protectedDESKey, const char *szInstitutionCode, int nKeyNumber,
    const char *szFechayyyymmddhhmmss, int *messageLen, char *message) {
  return forward(__func__, &CTolvexWin32::decrypt_3des_rsa_message, nLenProtectedMessage,
                 protectedMessage, nLenProtectedDESKey, protectedDESKey, szInstitutionCode,
                 nKeyNumber, th_date(szFechayyyymmddhhmmss), messageLen, message);
}

// The caller cannot choose the key type or the public key encoding. The constants must stay in the
// first and third places, around iPrivKeyLen, because all of these are integers and a shift would
// still compile. PubExpVal is a long, 32 bits wide on Windows and 64 on most 64-bit Unix systems.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_key(int iPrivKeyLen, int PubExpLen,
                                                      long PubExpVal, int *publicKeyLen,
                                                      char *publicKey, int *privateKeyLen,
                                                      char *privateKey) {
  // Signature keys (type 2), public key in DER encoding (1).
  return forward(__func__, &CTolvexWin32::gen_rsa_keys, 2, iPrivKeyLen, 1, PubExpLen, PubExpVal,
                 publicKeyLen, publicKey, privateKeyLen, privateKey);
}

// Has no _th form, as no stored key is selected by date. checkValue comes without a length of its
// own; keyLen belongs to key.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_random_key_3des(int iKeyType, int nLenType,
                                                              int *keyLen, char *key,
                                                              char *checkValue) {
  return forward(__func__, &CTolvexWin32::generate_random_key_3des, iKeyType, nLenType, keyLen, key,
                 checkValue);
}

// szDESKeyCode names the key to use; it is not key material. The message is passed with an
// explicit length.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_encrypt_message_3des(const char *szDESKeyCode,
                                                          int nMessageLength,
                                                          const char *message,
                                                          int *resultLen, char *result) {
  return forward(__func__, &CTolvexWin32::encrypt_message_3des, szDESKeyCode, nMessageLength,
                 message, nullptr, resultLen, result);
}

TOLVEX_EXPORT int TOLVEX_CALL tolvex_encrypt_message_3des_th(
    const char *szDESKeyCode, int nMessageLength, const char *message,
    const char *szFechayyyymmddhhmmss, int *resultLen, char *result) {
  return forward(__func__, &CTolvexWin32::encrypt_message_3des, szDESKeyCode, nMessageLength,
                 message, th_date(szFechayyyymmddhhmmss), resultLen, result);
}

// Mirrors tolvex_encrypt_message_3des: same key code, with the enciphered text and its length as
// input.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_dencrypt_message_3des(const char *szDESKeyCode,
                                                           int nEncryptedMessageLength,
                                                           const char *szEncryptedMessage,
                                                           int *messageLen, char *message) {
  return forward(__func__, &CTolvexWin32::dencrypt_message_3des, szDESKeyCode,
                 nEncryptedMessageLength, szEncryptedMessage, nullptr, messageLen, message);
}

TOLVEX_EXPORT int TOLVEX_CALL tolvex_dencrypt_message_3des_th(
    const char *szDESKeyCode, int nEncryptedMessageLength, const char *szEncryptedMessage,
    const char *szFechayyyymmddhhmmss, int *messageLen, char *message) {
  return forward(__func__, &CTolvexWin32::dencrypt_message_3des, szDESKeyCode,
                 nEncryptedMessageLength, szEncryptedMessage, th_date(szFechayyyymmddhhmmss),
                 messageLen, message);
}

// Nothing is handed back but the result code. The two integers are easily confused: the key number
// goes with the institution code, and the HSM index follows it.
TOLVEX_EXPORT int TOLVEX_CALL tolvex_load_rsa_priv_key(const char *szInstitutionCode,
                                                       int nKeyNumber, int nKeyIndexHSM) {
  return forward(__func__, &CTolvexWin32::load_rsa_priv_key, szInstitutionCode, nKeyNumber,
                 nKeyIndexHSM);
}

}  // extern "C"
