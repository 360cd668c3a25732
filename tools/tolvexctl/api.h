// api.h - the exports of libtolvex as a table of function pointers, so the
// same code runs over a library loaded at run time (tolvexctl) or linked
// (tools/demo, see linked_api.h).
#pragma once

#include <string>

#include "tolvex.h"

namespace tvx {

struct TolvexApi {
  decltype(&::tolvex_init) init = nullptr;
  decltype(&::tolvex_stop) stop = nullptr;
  decltype(&::tolvex_db_connect) db_connect = nullptr;
  decltype(&::tolvex_get_error_message) get_error_message = nullptr;
  decltype(&::tolvex_generate_rsa_signature) generate_rsa_signature = nullptr;
  decltype(&::tolvex_generate_rsa_signature_th) generate_rsa_signature_th = nullptr;
  decltype(&::tolvex_validate_rsa_signature) validate_rsa_signature = nullptr;
  decltype(&::tolvex_validate_rsa_signature_th) validate_rsa_signature_th = nullptr;
  decltype(&::tolvex_generate_rsa_auth_message) generate_rsa_auth_message = nullptr;
  decltype(&::tolvex_generate_rsa_auth_message_th) generate_rsa_auth_message_th = nullptr;
  decltype(&::tolvex_validate_rsa_auth_message) validate_rsa_auth_message = nullptr;
  decltype(&::tolvex_validate_rsa_auth_message_th) validate_rsa_auth_message_th = nullptr;
  decltype(&::tolvex_encrypt_3des_rsa_message) encrypt_3des_rsa_message = nullptr;
  decltype(&::tolvex_encrypt_3des_rsa_message_th) encrypt_3des_rsa_message_th = nullptr;
  decltype(&::tolvex_decrypt_3des_rsa_message) decrypt_3des_rsa_message = nullptr;
  decltype(&::tolvex_decrypt_3des_rsa_message_th) decrypt_3des_rsa_message_th = nullptr;
  decltype(&::tolvex_generate_rsa_key) generate_rsa_key = nullptr;
  decltype(&::tolvex_generate_random_key_3des) generate_random_key_3des = nullptr;
  decltype(&::tolvex_encrypt_message_3des) encrypt_message_3des = nullptr;
  decltype(&::tolvex_encrypt_message_3des_th) encrypt_message_3des_th = nullptr;
  decltype(&::tolvex_dencrypt_message_3des) dencrypt_message_3des = nullptr;
  decltype(&::tolvex_dencrypt_message_3des_th) dencrypt_message_3des_th = nullptr;
  decltype(&::tolvex_load_rsa_priv_key) load_rsa_priv_key = nullptr;
};

// Loads the shared library at path (a bare file name goes through the
// loader's search) and resolves every export. Loading runs the library's
// start-up, which reads tolvex.ini. False with *error.
bool load_library(const std::string &path, TolvexApi *api, std::string *error);

// The operations that have a dated form, one call each: with date (the 14
// digits yyyymmddhhmmss) the _th export over the historic tables, without
// it (nullptr) the plain export. The other arguments are the exports'.
int generate_rsa_signature(const TolvexApi &api, const char *date, int hash, int dataLen,
                           const char *data, const char *institution, int key, int *sigLen,
                           char *sig);
int validate_rsa_signature(const TolvexApi &api, const char *date, int hash, int dataLen,
                           const char *data, int sigLen, const char *sig, const char *institution,
                           int key);
int generate_rsa_auth_message(const TolvexApi &api, const char *date, const char *source,
                              const char *dek, const char *institution, int key, int *msgLen,
                              char *msg, int *desKeyLen, char *desKey);
int validate_rsa_auth_message(const TolvexApi &api, const char *date, int msgLen, const char *msg,
                              int desKeyLen, const char *desKey, const char *dek,
                              const char *institution, int key, const char *source);
int encrypt_3des_rsa_message(const TolvexApi &api, const char *date, int dataLen, const char *data,
                             const char *institution, int key, int *msgLen, char *msg,
                             int *desKeyLen, char *desKey);
int decrypt_3des_rsa_message(const TolvexApi &api, const char *date, int msgLen, const char *msg,
                             int desKeyLen, const char *desKey, const char *institution, int key,
                             int *outLen, char *out);
int encrypt_message_3des(const TolvexApi &api, const char *date, const char *dek, int dataLen,
                         const char *data, int *outLen, char *out);
int dencrypt_message_3des(const TolvexApi &api, const char *date, const char *dek, int dataLen,
                          const char *data, int *outLen, char *out);

}  // namespace tvx
