/* tolvex.h - exported interface of the tolvex security client library.
 *
 * Every function returns 0 on success or one of the result codes listed in
 * docs/errors.md. Outputs are written only on success; output buffers belong
 * to the caller and 4096 bytes always suffice. A result of 99 (a database
 * failure during the call, such as an audit row the database refused) writes
 * no outputs, but the HSM and the key database may already have acted (a key
 * generated or loaded, TP_PKI updated): do not retry such a call blindly.
 *
 * Dates (the _th variants) are 14 characters, yyyymmddhhmmss, a date and
 * time of the calendar from the year 1753 on, and select the historic key
 * tables. A NULL date, a shorter one or an impossible one ("20251315120000")
 * gives 98 before anything is sent or looked up.
 *
 * tolvex_load_rsa_priv_key records the new index in TP_PKI after the HSM
 * loaded the key; when no row was updated it returns 131 (99 when the update
 * failed), although the HSM holds the key.
 */
#ifndef TOLVEX_H
#define TOLVEX_H

#if defined(_WIN32)
#  if defined(TOLVEX_BUILDING_DLL)
#    define TOLVEX_EXPORT __declspec(dllexport)
#  else
#    define TOLVEX_EXPORT __declspec(dllimport)
#  endif
#  define TOLVEX_CALL __cdecl
#else
#  if defined(TOLVEX_BUILDING_DLL)
#    define TOLVEX_EXPORT __attribute__((visibility("default")))
#  else
#    define TOLVEX_EXPORT
#  endif
#  define TOLVEX_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

TOLVEX_EXPORT int TOLVEX_CALL tolvex_init(void);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_stop(void);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_db_connect(const char *server, const char *database,
                                                const char *user, const char *password);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_get_error_message(int code, int *origin, int *level,
                                                       char *message);

TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_signature(
    int nHashMethod, int nLenDataIn, const char *data, const char *szInstitutionCode,
    int nKeyNumber, int *signatureLen, char *signature);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_signature_th(
    int nHashMethod, int nLenDataIn, const char *data, const char *szInstitutionCode,
    int nKeyNumber, const char *szFechayyyymmddhhmmss, int *signatureLen, char *signature);

TOLVEX_EXPORT int TOLVEX_CALL tolvex_validate_rsa_signature(
    int nHashMethod, int nLenDataIn, const char *data, int nLenSignatureIn,
    const char *signature, const char *szInstitutionCode, int nKeyNumber);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_validate_rsa_signature_th(
    int nHashMethod, int nLenDataIn, const char *data, int nLenSignatureIn,
    const char *signature, const char *szInstitutionCode, int nKeyNumber,
    const char *szFechayyyymmddhhmmss);

TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_auth_message(
    const char *szSourceInstitutionCode, const char *szSourceDESKeyCode,
    const char *szInstitutionCode, int nPublicKeyIndex, int *protectedMessageLen,
    char *protectedMessage, int *protectedDESKeyLen, char *protectedDESKey);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_auth_message_th(
    const char *szSourceInstitutionCode, const char *szSourceDESKeyCode,
    const char *szInstitutionCode, int nPublicKeyIndex, const char *szFechayyyymmddhhmmss,
    int *protectedMessageLen, char *protectedMessage, int *protectedDESKeyLen,
    char *protectedDESKey);

TOLVEX_EXPORT int TOLVEX_CALL tolvex_validate_rsa_auth_message(
    int nLenProtectedMessage, const char *protectedMessage, int nLenProtectedDESKey,
    const char *protectedDESKey, const char *szDESKeyCode, const char *szInstitutionCode,
    int nKeyNumber, const char *szSourceInstitutionCode);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_validate_rsa_auth_message_th(
    int nLenProtectedMessage, const char *protectedMessage, int nLenProtectedDESKey,
    const char *protectedDESKey, const char *szDESKeyCode, const char *szInstitutionCode,
    int nKeyNumber, const char *szSourceInstitutionCode, const char *szFechayyyymmddhhmmss);

TOLVEX_EXPORT int TOLVEX_CALL tolvex_encrypt_3des_rsa_message(
    int nLenMessage, const char *message, const char *szTargetInstitutionCode,
    int nTargetPublicKeyIndex, int *protectedMessageLen, char *protectedMessage,
    int *protectedDESKeyLen, char *protectedDESKey);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_encrypt_3des_rsa_message_th(
    int nLenMessage, const char *message, const char *szTargetInstitutionCode,
    int nTargetPublicKeyIndex, const char *szFechayyyymmddhhmmss, int *protectedMessageLen,
    char *protectedMessage, int *protectedDESKeyLen, char *protectedDESKey);

TOLVEX_EXPORT int TOLVEX_CALL tolvex_decrypt_3des_rsa_message(
    int nLenProtectedMessage, const char *protectedMessage, int nLenProtectedDESKey,
    const char *protectedDESKey, const char *szInstitutionCode, int nKeyNumber,
    int *messageLen, char *message);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_decrypt_3des_rsa_message_th(
    int nLenProtectedMessage, const char *protectedMessage, int nLenProtectedDESKey,
    const char *protectedDESKey, const char *szInstitutionCode, int nKeyNumber,
    const char *szFechayyyymmddhhmmss, int *messageLen, char *message);

TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_key(int iPrivKeyLen, int PubExpLen,
                                                      long PubExpVal, int *publicKeyLen,
                                                      char *publicKey, int *privateKeyLen,
                                                      char *privateKey);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_random_key_3des(int iKeyType, int nLenType,
                                                              int *keyLen, char *key,
                                                              char *checkValue);

TOLVEX_EXPORT int TOLVEX_CALL tolvex_encrypt_message_3des(const char *szDESKeyCode,
                                                          int nMessageLength,
                                                          const char *message,
                                                          int *resultLen, char *result);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_encrypt_message_3des_th(
    const char *szDESKeyCode, int nMessageLength, const char *message,
    const char *szFechayyyymmddhhmmss, int *resultLen, char *result);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_dencrypt_message_3des(const char *szDESKeyCode,
                                                           int nEncryptedMessageLength,
                                                           const char *szEncryptedMessage,
                                                           int *messageLen, char *message);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_dencrypt_message_3des_th(
    const char *szDESKeyCode, int nEncryptedMessageLength, const char *szEncryptedMessage,
    const char *szFechayyyymmddhhmmss, int *messageLen, char *message);

TOLVEX_EXPORT int TOLVEX_CALL tolvex_load_rsa_priv_key(const char *szInstitutionCode,
                                                       int nKeyNumber, int nKeyIndexHSM);

#ifdef __cplusplus
}
#endif

#endif /* TOLVEX_H */
