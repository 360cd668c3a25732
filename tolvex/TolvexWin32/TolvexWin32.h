// TolvexWin32.h - the library's central object: lifecycle, gates and the
// API side of every operation.
#pragma once

#include <atomic>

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

  static int gen_sec(char *out);
  static int getErrCodAPIKuvSecurity(int kind, const char *status);

  // Operations (date == nullptr for the plain exports; a _th export passes
  // kNullDate for a NULL date, which the operation refuses with 98).
  int generate_rsa_signature(int nHashMethod, int nLenDataIn, const char *data,
                             const char *szInstitutionCode, int nKeyNumber, const char *date,
                             int *sigLen, char *sig);
  int validate_rsa_signature(int nHashMethod, int nLenDataIn, const char *data,
                             int nLenSignatureIn, const char *signature,
                             const char *szInstitutionCode, int nKeyNumber, const char *date);
  int generate_rsa_auth_message(const char *szSourceInstitutionCode,
                                const char *szSourceDESKeyCode, const char *szInstitutionCode,
                                int nPublicKeyIndex, const char *date, int *pmLen, char *pm,
                                int *pkLen, char *pk);
  int validate_rsa_auth_message(int nLenProtectedMessage, const char *pm,
                                int nLenProtectedDESKey, const char *pk,
                                const char *szDESKeyCode, const char *szInstitutionCode,
                                int nKeyNumber, const char *szSourceInstitutionCode,
                                const char *date);
  int encrypt_3des_rsa_message(int nLenMessage, const char *message,
                               const char *szTargetInstitutionCode, int nTargetPublicKeyIndex,
                               const char *date, int *pmLen, char *pm, int *pkLen, char *pk);
  int decrypt_3des_rsa_message(int nLenProtectedMessage, const char *pm,
                               int nLenProtectedDESKey, const char *pk,
                               const char *szInstitutionCode, int nKeyNumber, const char *date,
                               int *msgLen, char *msg);
  int gen_rsa_keys(int iKeyType, int iPrivKeyLen, int PubKeyCod, int PubExpLen, long PubExpVal,
                   int *pubLen, char *pub, int *privLen, char *priv);
  int generate_random_key_3des(int iKeyType, int nLenType, int *keyLen, char *key,
                               char *checkValue);
  int encrypt_message_3des(const char *szDESKeyCode, int nMessageLength, const char *message,
                           const char *date, int *resLen, char *res);
  int dencrypt_message_3des(const char *szDESKeyCode, int nEncryptedMessageLength,
                            const char *szEncryptedMessage, const char *date, int *msgLen,
                            char *msg);
  int load_rsa_priv_key(const char *szInstitutionCode, int nKeyNumber, int nKeyIndexHSM);

  bool initialised() const { return initialised_ != 0; }
  bool dbConnected() const { return dbConnected_ != 0; }

 private:
  // The gates are read by operations on any thread while initTolvex,
  // stopTolvex and db_connect (serialised among themselves) change them.
  std::atomic<int> dbConnected_{0};
  std::atomic<int> initialised_{0};
};

// The date a _th export hands on when its caller passed NULL: told apart
// from the plain variants' nullptr by its address.
extern const char kNullDate[];

// The one instance, and the result mapping applied by every export but
// tolvex_stop.
CTolvexWin32 &theTolvex();
int getResponse(int code);
