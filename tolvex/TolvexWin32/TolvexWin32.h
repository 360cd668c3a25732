// TolvexWin32.h - the library's central object: lifecycle, gates and the
// API side of every operation.
#pragma once

#include <atomic>

#include "Db/call_state.h"
#include "Racal/call_context.h"

struct DekOperation;  // Operations.cpp

class CTolvexWin32 {
 public:
  CTolvexWin32();
  virtual ~CTolvexWin32();

  int initTolvex();
  int stopTolvex();
  int validateInitializeParams();
  int db_connect(const char *server, const char *database, const char *user,
                 const char *password);
  int get_error_message(int code, int *origin, int *level, char *text);
  // The same on an export's call and its database state (the forms above
  // run on a call of their own, for callers outside an export).
  int initTolvex(racal::CallContext &call, tolvex::db::CallState &db);
  int db_connect(racal::CallContext &call, tolvex::db::CallState &db, const char *server,
                 const char *database, const char *user, const char *password);
  int get_error_message(racal::CallContext &call, tolvex::db::CallState &db, int code, int *origin,
                        int *level, char *text);

  static int gen_sec(char *out);
  static int getErrCodAPIKuvSecurity(int kind, const char *status);

  // The gates for call (its settings snapshot); the plain form reads the
  // settings in force.
  int validateInitializeParams(racal::CallContext &call);

  // Operations (date == nullptr for the plain exports; a _th export passes
  // kNullDate for a NULL date, which the operation refuses with 98). Each
  // runs on call: its settings, key source and latches. The forms without a
  // call run on a call of their own (racal::OutsideCall), for callers
  // outside an export.
  int generate_rsa_signature(racal::CallContext &call, int nHashMethod, int nLenDataIn,
                             const char *data, const char *szInstitutionCode, int nKeyNumber,
                             const char *date, int *sigLen, char *sig);
  int validate_rsa_signature(racal::CallContext &call, int nHashMethod, int nLenDataIn,
                             const char *data, int nLenSignatureIn, const char *signature,
                             const char *szInstitutionCode, int nKeyNumber, const char *date);
  int generate_rsa_auth_message(racal::CallContext &call, const char *szSourceInstitutionCode,
                                const char *szSourceDESKeyCode, const char *szInstitutionCode,
                                int nPublicKeyIndex, const char *date, int *pmLen, char *pm,
                                int *pkLen, char *pk);
  int validate_rsa_auth_message(racal::CallContext &call, int nLenProtectedMessage, const char *pm,
                                int nLenProtectedDESKey, const char *pk, const char *szDESKeyCode,
                                const char *szInstitutionCode, int nKeyNumber,
                                const char *szSourceInstitutionCode, const char *date);
  int encrypt_3des_rsa_message(racal::CallContext &call, int nLenMessage, const char *message,
                               const char *szTargetInstitutionCode, int nTargetPublicKeyIndex,
                               const char *date, int *pmLen, char *pm, int *pkLen, char *pk);
  int decrypt_3des_rsa_message(racal::CallContext &call, int nLenProtectedMessage, const char *pm,
                               int nLenProtectedDESKey, const char *pk,
                               const char *szInstitutionCode, int nKeyNumber, const char *date,
                               int *msgLen, char *msg);
  int gen_rsa_keys(racal::CallContext &call, int iKeyType, int iPrivKeyLen, int PubKeyCod,
                   int PubExpLen, long PubExpVal, int *pubLen, char *pub, int *privLen, char *priv);
  int generate_random_key_3des(racal::CallContext &call, int iKeyType, int nLenType, int *keyLen,
                               char *key, char *checkValue);
  int encrypt_message_3des(racal::CallContext &call, const char *szDESKeyCode, int nMessageLength,
                           const char *message, const char *date, int *resLen, char *res);
  int dencrypt_message_3des(racal::CallContext &call, const char *szDESKeyCode,
                            int nEncryptedMessageLength, const char *szEncryptedMessage,
                            const char *date, int *msgLen, char *msg);
  int load_rsa_priv_key(racal::CallContext &call, const char *szInstitutionCode, int nKeyNumber,
                        int nKeyIndexHSM);

  int generate_rsa_signature(int nHashMethod, int nLenDataIn, const char *data,
                             const char *szInstitutionCode, int nKeyNumber, const char *date,
                             int *sigLen, char *sig) {
    return outside(&CTolvexWin32::generate_rsa_signature, nHashMethod, nLenDataIn, data,
                   szInstitutionCode, nKeyNumber, date, sigLen, sig);
  }
  int validate_rsa_signature(int nHashMethod, int nLenDataIn, const char *data, int nLenSignatureIn,
                             const char *signature, const char *szInstitutionCode, int nKeyNumber,
                             const char *date) {
    return outside(&CTolvexWin32::validate_rsa_signature, nHashMethod, nLenDataIn, data,
                   nLenSignatureIn, signature, szInstitutionCode, nKeyNumber, date);
  }
  int generate_rsa_auth_message(const char *szSourceInstitutionCode, const char *szSourceDESKeyCode,
                                const char *szInstitutionCode, int nPublicKeyIndex,
                                const char *date, int *pmLen, char *pm, int *pkLen, char *pk) {
    return outside(&CTolvexWin32::generate_rsa_auth_message, szSourceInstitutionCode,
                   szSourceDESKeyCode, szInstitutionCode, nPublicKeyIndex, date, pmLen, pm, pkLen,
                   pk);
  }
  int validate_rsa_auth_message(int nLenProtectedMessage, const char *pm, int nLenProtectedDESKey,
                                const char *pk, const char *szDESKeyCode,
                                const char *szInstitutionCode, int nKeyNumber,
                                const char *szSourceInstitutionCode, const char *date) {
    return outside(&CTolvexWin32::validate_rsa_auth_message, nLenProtectedMessage, pm,
                   nLenProtectedDESKey, pk, szDESKeyCode, szInstitutionCode, nKeyNumber,
                   szSourceInstitutionCode, date);
  }
  int encrypt_3des_rsa_message(int nLenMessage, const char *message,
                               const char *szTargetInstitutionCode, int nTargetPublicKeyIndex,
                               const char *date, int *pmLen, char *pm, int *pkLen, char *pk) {
    return outside(&CTolvexWin32::encrypt_3des_rsa_message, nLenMessage, message,
                   szTargetInstitutionCode, nTargetPublicKeyIndex, date, pmLen, pm, pkLen, pk);
  }
  int decrypt_3des_rsa_message(int nLenProtectedMessage, const char *pm, int nLenProtectedDESKey,
                               const char *pk, const char *szInstitutionCode, int nKeyNumber,
                               const char *date, int *msgLen, char *msg) {
    return outside(&CTolvexWin32::decrypt_3des_rsa_message, nLenProtectedMessage, pm,
                   nLenProtectedDESKey, pk, szInstitutionCode, nKeyNumber, date, msgLen, msg);
  }
  int gen_rsa_keys(int iKeyType, int iPrivKeyLen, int PubKeyCod, int PubExpLen, long PubExpVal,
                   int *pubLen, char *pub, int *privLen, char *priv) {
    return outside(&CTolvexWin32::gen_rsa_keys, iKeyType, iPrivKeyLen, PubKeyCod, PubExpLen,
                   PubExpVal, pubLen, pub, privLen, priv);
  }
  int generate_random_key_3des(int iKeyType, int nLenType, int *keyLen, char *key,
                               char *checkValue) {
    return outside(&CTolvexWin32::generate_random_key_3des, iKeyType, nLenType, keyLen, key,
                   checkValue);
  }
  int encrypt_message_3des(const char *szDESKeyCode, int nMessageLength, const char *message,
                           const char *date, int *resLen, char *res) {
    return outside(&CTolvexWin32::encrypt_message_3des, szDESKeyCode, nMessageLength, message, date,
                   resLen, res);
  }
  int dencrypt_message_3des(const char *szDESKeyCode, int nEncryptedMessageLength,
                            const char *szEncryptedMessage, const char *date, int *msgLen,
                            char *msg) {
    return outside(&CTolvexWin32::dencrypt_message_3des, szDESKeyCode, nEncryptedMessageLength,
                   szEncryptedMessage, date, msgLen, msg);
  }
  int load_rsa_priv_key(const char *szInstitutionCode, int nKeyNumber, int nKeyIndexHSM) {
    return outside(&CTolvexWin32::load_rsa_priv_key, szInstitutionCode, nKeyNumber, nKeyIndexHSM);
  }

  bool initialised() const { return initialised_ != 0; }
  bool dbConnected() const { return dbConnected_ != 0; }

 private:
  // Enciphers or deciphers a message under the DEK of szDESKeyCode (t: which).
  int dek_message(racal::CallContext &call, const DekOperation &t, const char *szDESKeyCode,
                  int nLength, const char *text, const char *date, int *outLen, char *out);

  // Runs the form of method that takes a call on a call of its own.
  template <typename... Params, typename... Args>
  int outside(int (CTolvexWin32::*method)(racal::CallContext &, Params...), Args... args) {
    racal::OutsideCall call;
    return (this->*method)(call.ctx, args...);
  }

  // The gates are read by operations on any thread while initTolvex,
  // stopTolvex and db_connect (serialised among themselves) change them.
  std::atomic<int> dbConnected_{0};
  std::atomic<int> initialised_{0};
};

// The date a _th export hands on when its caller passed NULL: told apart
// from the plain variants' nullptr by its address.
extern const char kNullDate[];

// The one instance, and the result mapping applied by every export but
// tolvex_stop: code, unless call latched a database failure (99) or a
// not-found code; the latches are cleared. The plain form maps with the
// thread's latches (a call of its own).
CTolvexWin32 &theTolvex();
int getResponse(racal::CallContext &call, int code);
int getResponse(int code);
