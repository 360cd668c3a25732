/* tolvex.h - exported interface of the tolvex security client library.
 *
 * Conventions shared by every export (docs/api.md has the full reference):
 *
 * - Result: TOLVEX_OK (0) or a code of tolvex_codes.h (docs/errors.md).
 *   Outputs are written only on success; after a failure the caller's
 *   buffers and lengths are as they were. That holds for 99 too (a database
 *   failure during the call, such as an audit row the database refused), but
 *   then the HSM and the key database may already have acted (a key
 *   generated or loaded, TP_PKI updated): do not retry such a call blindly.
 * - Output buffers belong to the caller, who passes no size: 4096 bytes
 *   always suffice for any one output. Outputs are NOT NUL-terminated (the
 *   message text of tolvex_get_error_message excepted); use the length the
 *   call returns.
 * - Texts (codes, server names, passwords) are NUL-terminated. Institution
 *   and DES key codes hold at most 11 characters; blanks around them are
 *   ignored. Where a code travels in a request it is cut to 11 characters.
 * - Data and key arguments are byte buffers with an explicit length (0 to
 *   9999; the whole request must fit a 4096-byte frame, else
 *   TOLVEX_ERR_INPUT_TOO_LONG). Keys, signatures and enciphered results are
 *   upper-case hexadecimal text.
 * - Key numbers (nKeyNumber, nPublicKeyIndex, nTargetPublicKeyIndex) select
 *   rows of TP_PKI / TH_PKI, 0 to 99; by convention 1 is an institution's
 *   public key and 2 its private key.
 * - Dates (szFechayyyymmddhhmmss) are local date and time, exactly 14
 *   characters yyyymmddhhmmss; the _th variants use the historic tables
 *   (TH_*) with the rows valid at that instant instead of the current ones.
 *   A NULL date, a shorter one or one that is no date and time of the
 *   calendar from the year 1753 on ("20251315120000") gives
 *   TOLVEX_ERR_GENERIC (98) before anything is looked up or sent.
 * - The library starts when it is loaded (it reads tolvex.ini and, with
 *   DBConnectAtStartUp, connects the key database); tolvex_init starts it
 *   again, tolvex_stop stops it.
 * - Threads: every export may be called from any thread, also while another
 *   thread runs tolvex_init, tolvex_stop or tolvex_db_connect. Those three
 *   run one at a time. tolvex_init reads the new settings aside and puts
 *   them in force in one step: a call already running finishes with the
 *   settings it started with (HSM address, time-out, LMK, audit user), a
 *   call that starts later uses the new ones, none sees a mixture. A call
 *   that starts during tolvex_stop, or during a tolvex_init that fails,
 *   gives 120 (not initialised) or 122 (no database); one whose database
 *   connection is closed by another thread before its audit row is written
 *   gives 99. A reconnect (tolvex_db_connect, or tolvex_init with
 *   DBConnectAtStartUp) waits up to 5 s for running database statements and
 *   holds calls that start meanwhile until the new connection is in place.
 *   docs/config.md has the details.
 */
#ifndef TOLVEX_H
#define TOLVEX_H

/* Version of this interface; the library logs the same text at start-up. */
#define TOLVEX_VERSION_MAJOR 0
#define TOLVEX_VERSION_MINOR 2
#define TOLVEX_VERSION_PATCH 0
#define TOLVEX_VERSION "0.2.0"
/* One number for comparisons: major * 10000 + minor * 100 + patch. */
#define TOLVEX_VERSION_NUMBER \
  (TOLVEX_VERSION_MAJOR * 10000 + TOLVEX_VERSION_MINOR * 100 + TOLVEX_VERSION_PATCH)

#include "tolvex_codes.h"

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

/* tolvex_init reads tolvex.ini again (current directory, $TOLVEX_DIR, the
 * system directory - /etc on POSIX, the Windows directory on Windows - and
 * the root) and, with DBConnectAtStartUp non-zero, connects the key
 * database. 0; TOLVEX_ERR_CONFIG_NOT_FOUND (100); 101-111 for a missing or
 * invalid entry; TOLVEX_ERR_DB_CONNECT (121) when the connection fails (the
 * library is then initialised without a database). */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_init(void);
/* tolvex_stop disconnects the database and leaves the library not
 * initialised (operations return TOLVEX_ERR_NOT_INITIALISED). Always 0. */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_stop(void);
/* tolvex_db_connect connects (or reconnects) the key database with these
 * values instead of those of tolvex.ini; DBConnectionType, DBDriver and
 * DBDialect still apply. The password is the clear password (not the
 * enciphered DBPassword text). On success user becomes the user written
 * into the audit rows. 0, TOLVEX_ERR_NOT_INITIALISED, TOLVEX_ERR_DB_CONNECT
 * (the library is then without a database: operations return 122). */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_db_connect(const char *server, const char *database,
                                                const char *user, const char *password);
/* tolvex_get_error_message reads the TP_ERROR row of code: *origin and
 * *level from ERR_ORIGEN and ERR_NIVEL, and message receives ERR_DESCRIPCION
 * NUL-terminated (at most 256 characters and the NUL: 257 bytes suffice).
 * Works in every state that has a database connection. 0,
 * TOLVEX_ERR_NO_DATABASE, TOLVEX_ERR_NO_ROW_TP_ERROR, TOLVEX_ERR_DATABASE. */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_get_error_message(int code, int *origin, int *level,
                                                       char *message);

/* tolvex_generate_rsa_signature signs nLenDataIn bytes of data (any bytes)
 * with the private key nKeyNumber (normally 2) of szInstitutionCode.
 * nHashMethod is the HSM's hash identifier (1 SHA-1, 5 SHA-224, 6 SHA-256,
 * 7 SHA-384, 8 SHA-512; PKCS #1 v1.5). The plain call signs with the key
 * loaded in the HSM at the TP_PKI row's PKI_INDICE_CLAVE_HSM (see
 * tolvex_load_rsa_priv_key); the _th call sends the TH_PKI key valid at the
 * date. Output: the signature as hexadecimal text, 2 characters per
 * modulus byte (256 for a 1024-bit key, 512 for 2048), and its length. */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_signature(
    int nHashMethod, int nLenDataIn, const char *data, const char *szInstitutionCode,
    int nKeyNumber, int *signatureLen, char *signature);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_signature_th(
    int nHashMethod, int nLenDataIn, const char *data, const char *szInstitutionCode,
    int nKeyNumber, const char *szFechayyyymmddhhmmss, int *signatureLen, char *signature);

/* tolvex_validate_rsa_signature checks a signature made by
 * tolvex_generate_rsa_signature: signature is the hexadecimal text and
 * nLenSignatureIn its number of characters (even), nKeyNumber the public
 * key (normally 1) of szInstitutionCode in TP_PKI (TH_PKI with the date).
 * 0 when it verifies, TOLVEX_STATUS_VERIFY_FAILED (1) when it does not,
 * TOLVEX_ERR_DATA_LENGTH (80) for an odd signature length. */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_validate_rsa_signature(
    int nHashMethod, int nLenDataIn, const char *data, int nLenSignatureIn,
    const char *signature, const char *szInstitutionCode, int nKeyNumber);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_validate_rsa_signature_th(
    int nHashMethod, int nLenDataIn, const char *data, int nLenSignatureIn,
    const char *signature, const char *szInstitutionCode, int nKeyNumber,
    const char *szFechayyyymmddhhmmss);

/* tolvex_generate_rsa_auth_message builds an authentication message from
 * szSourceInstitutionCode to szInstitutionCode: the source's
 * authentication text (TP_INSTITUCION.DATO_AUTENTICACION, kept enciphered
 * under the DES key of TP_DEK code szSourceDESKeyCode) re-enciphered under a
 * fresh random DES key, and that key enciphered under public key
 * nPublicKeyIndex (normally 1) of szInstitutionCode. Outputs, both
 * hexadecimal text with their lengths: the protected message (a multiple of
 * 16 characters) and the protected DES key (2 characters per modulus byte
 * of the receiver's key). */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_auth_message(
    const char *szSourceInstitutionCode, const char *szSourceDESKeyCode,
    const char *szInstitutionCode, int nPublicKeyIndex, int *protectedMessageLen,
    char *protectedMessage, int *protectedDESKeyLen, char *protectedDESKey);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_auth_message_th(
    const char *szSourceInstitutionCode, const char *szSourceDESKeyCode,
    const char *szInstitutionCode, int nPublicKeyIndex, const char *szFechayyyymmddhhmmss,
    int *protectedMessageLen, char *protectedMessage, int *protectedDESKeyLen,
    char *protectedDESKey);

/* tolvex_validate_rsa_auth_message checks a message of
 * tolvex_generate_rsa_auth_message at the receiver: the protected DES key
 * is imported with private key nKeyNumber (normally 2, its key text from
 * TP_PKI) of szInstitutionCode, and the source's authentication text,
 * re-enciphered from szDESKeyCode to that key, must equal the protected
 * message. 0 when it does, TOLVEX_STATUS_AUTH_MISMATCH (56) when not. */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_validate_rsa_auth_message(
    int nLenProtectedMessage, const char *protectedMessage, int nLenProtectedDESKey,
    const char *protectedDESKey, const char *szDESKeyCode, const char *szInstitutionCode,
    int nKeyNumber, const char *szSourceInstitutionCode);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_validate_rsa_auth_message_th(
    int nLenProtectedMessage, const char *protectedMessage, int nLenProtectedDESKey,
    const char *protectedDESKey, const char *szDESKeyCode, const char *szInstitutionCode,
    int nKeyNumber, const char *szSourceInstitutionCode, const char *szFechayyyymmddhhmmss);

/* tolvex_encrypt_3des_rsa_message enciphers nLenMessage bytes of message
 * under a fresh random triple-DES key and that key under public key
 * nTargetPublicKeyIndex (normally 1) of szTargetInstitutionCode. The
 * message is bytes of any value: a 0 byte and those after it are
 * enciphered like any other. It is blank-padded to whole 8-byte blocks
 * first. Outputs, hexadecimal text with their lengths:
 * the protected message (16 characters per block) and the protected DES
 * key (2 characters per modulus byte). */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_encrypt_3des_rsa_message(
    int nLenMessage, const char *message, const char *szTargetInstitutionCode,
    int nTargetPublicKeyIndex, int *protectedMessageLen, char *protectedMessage,
    int *protectedDESKeyLen, char *protectedDESKey);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_encrypt_3des_rsa_message_th(
    int nLenMessage, const char *message, const char *szTargetInstitutionCode,
    int nTargetPublicKeyIndex, const char *szFechayyyymmddhhmmss, int *protectedMessageLen,
    char *protectedMessage, int *protectedDESKeyLen, char *protectedDESKey);

/* tolvex_decrypt_3des_rsa_message reverses tolvex_encrypt_3des_rsa_message
 * with private key nKeyNumber (normally 2) of szInstitutionCode: the plain
 * call uses the key loaded in the HSM (PKI_INDICE_CLAVE_HSM of TP_PKI), the
 * _th call the TH_PKI key text valid at the date. Output: the clear message
 * as bytes WITH the blank padding of the encipherment (a multiple of 8
 * bytes; strip trailing blanks if the message had none) and its length.
 * nLenProtectedMessage must be a multiple of 16 (else 80). */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_decrypt_3des_rsa_message(
    int nLenProtectedMessage, const char *protectedMessage, int nLenProtectedDESKey,
    const char *protectedDESKey, const char *szInstitutionCode, int nKeyNumber,
    int *messageLen, char *message);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_decrypt_3des_rsa_message_th(
    int nLenProtectedMessage, const char *protectedMessage, int nLenProtectedDESKey,
    const char *protectedDESKey, const char *szInstitutionCode, int nKeyNumber,
    const char *szFechayyyymmddhhmmss, int *messageLen, char *message);

/* tolvex_generate_rsa_key generates an RSA key pair in the HSM.
 * iPrivKeyLen: modulus length in bits (512 to 4096 on the simulator).
 * PubExpLen: length of the public exponent in bits (17 for 65537; 0 leaves
 * exponent and length to the HSM). PubExpVal: the public exponent (odd,
 * for example 3 or 65537). Outputs, hexadecimal text with their lengths:
 * the DER public key (RSAPublicKey; store it as key 1 in TP_PKI) and the
 * private key enciphered under the HSM's master key (store it as key 2). */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_rsa_key(int iPrivKeyLen, int PubExpLen,
                                                      long PubExpVal, int *publicKeyLen,
                                                      char *publicKey, int *privateKeyLen,
                                                      char *privateKey);
/* tolvex_generate_random_key_3des generates a random DES key under the
 * HSM's master key. iKeyType: 1 for key type 00B, 2 for 00A. nLenType: 0
 * single length (16 characters), 1 double ("U" and 32), 2 triple ("T" and
 * 48). Outputs: the key text and its length, and in checkValue exactly 16
 * characters of check value (no length, no NUL). */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_generate_random_key_3des(int iKeyType, int nLenType,
                                                              int *keyLen, char *key,
                                                              char *checkValue);

/* tolvex_encrypt_message_3des enciphers nMessageLength bytes of message
 * (bytes of any value, 0 bytes enciphered like any other) under the
 * stored DES key of code szDESKeyCode (TP_DEK.DEK_BIN; TH_DEK at the
 * date), blank-padded to whole 8-byte blocks. Output: hexadecimal text, 16
 * characters per block, and its length. */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_encrypt_message_3des(const char *szDESKeyCode,
                                                          int nMessageLength,
                                                          const char *message,
                                                          int *resultLen, char *result);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_encrypt_message_3des_th(
    const char *szDESKeyCode, int nMessageLength, const char *message,
    const char *szFechayyyymmddhhmmss, int *resultLen, char *result);
/* tolvex_dencrypt_message_3des deciphers szEncryptedMessage, the
 * hexadecimal text of tolvex_encrypt_message_3des (nEncryptedMessageLength
 * characters, a multiple of 16, else 80), under the stored DES key of code
 * szDESKeyCode. Output: the clear bytes WITH the blank padding (a multiple
 * of 8 bytes) and their length. */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_dencrypt_message_3des(const char *szDESKeyCode,
                                                           int nEncryptedMessageLength,
                                                           const char *szEncryptedMessage,
                                                           int *messageLen, char *message);
TOLVEX_EXPORT int TOLVEX_CALL tolvex_dencrypt_message_3des_th(
    const char *szDESKeyCode, int nEncryptedMessageLength, const char *szEncryptedMessage,
    const char *szFechayyyymmddhhmmss, int *messageLen, char *message);

/* tolvex_load_rsa_priv_key loads private key nKeyNumber (normally 2) of
 * szInstitutionCode, read from TP_PKI, into HSM key index nKeyIndexHSM (0 to
 * 20 on the simulator), and records that index in PKI_INDICE_CLAVE_HSM of
 * the institution's TP_PKI rows of that number. 0 on success. The key is in
 * the HSM before the index is recorded: when no row was updated the call
 * returns 131 (TOLVEX_ERR_NO_ROW_TP_PKI), 99 when the update failed. */
TOLVEX_EXPORT int TOLVEX_CALL tolvex_load_rsa_priv_key(const char *szInstitutionCode,
                                                       int nKeyNumber, int nKeyIndexHSM);

#ifdef __cplusplus
}
#endif

#endif /* TOLVEX_H */
