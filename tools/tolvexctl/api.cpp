// api.cpp - resolves the exports of libtolvex loaded with dlopen.
#include "api.h"

#include <dlfcn.h>

namespace tvx {
namespace {

template <typename F>
bool resolve(void *handle, const char *name, F *slot, std::string *error) {
  void *p = dlsym(handle, name);
  // A null address counts as a missing export. The slot is then left as it was, and *error holds
  // the name that failed.
  if (!p) {
    *error = std::string("the library has no export ") + name;
    return false;
  }
  *slot = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

// Gives a complete table or none: *api is written only after the last lookup has succeeded, so on
// false the caller's table keeps its old contents. RTLD_NOW makes undefined functions of the
// library fail here instead of at some later call, and RTLD_LOCAL keeps its names from serving
// libraries loaded afterwards. The handle is not handed out, so callers cannot unload the library.
bool load_library(const std::string &path, TolvexApi *api, std::string *error) {
  // Kept loaded until the process ends: the library stops at tolvex_stop.
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror clears its message once read, so it is called a single time and the pointer kept.
    // The fixed text covers a null result, which must not be appended to a std::string.
    const char *why = dlerror();
    *error = "cannot load " + path + ": " + (why ? why : "unknown error");
    return false;
  }
  TolvexApi a;
  // The chain stops at the first missing export, so *error names the first one in this order. The
  // _th exports are required even when no date is ever used. A member added to TolvexApi needs a
  // line here too, or it stays nullptr in a table reported as complete.
  bool ok = resolve(h, "tolvex_init", &a.init, error) &&
            resolve(h, "tolvex_stop", &a.stop, error) &&
            resolve(h, "tolvex_db_connect", &a.db_connect, error) &&
            resolve(h, "tolvex_get_error_message", &a.get_error_message, error) &&
            resolve(h, "tolvex_generate_rsa_signature", &a.generate_rsa_signature, error) &&
            resolve(h, "tolvex_generate_rsa_signature_th", &a.generate_rsa_signature_th, error) &&
            resolve(h, "tolvex_validate_rsa_signature", &a.validate_rsa_signature, error) &&
            resolve(h, "tolvex_validate_rsa_signature_th", &a.validate_rsa_signature_th, error) &&
            resolve(h, "tolvex_generate_rsa_auth_message", &a.generate_rsa_auth_message, error) &&
            resolve(h, "tolvex_generate_rsa_auth_message_th", &a.generate_rsa_auth_message_th,
                    error) &&
            resolve(h, "tolvex_validate_rsa_auth_message", &a.validate_rsa_auth_message, error) &&
            resolve(h, "tolvex_validate_rsa_auth_message_th", &a.validate_rsa_auth_message_th,
                    error) &&
            resolve(h, "tolvex_encrypt_3des_rsa_message", &a.encrypt_3des_rsa_message, error) &&
            resolve(h, "tolvex_encrypt_3des_rsa_message_th", &a.encrypt_3des_rsa_message_th,
                    error) &&
            resolve(h, "tolvex_decrypt_3des_rsa_message", &a.decrypt_3des_rsa_message, error) &&
            resolve(h, "tolvex_decrypt_3des_rsa_message_th", &a.decrypt_3des_rsa_message_th,
                    error) &&
            resolve(h, "tolvex_generate_rsa_key", &a.generate_rsa_key, error) &&
            resolve(h, "tolvex_generate_random_key_3des", &a.generate_random_key_3des, error) &&
            resolve(h, "tolvex_encrypt_message_3des", &a.encrypt_message_3des, error) &&
            resolve(h, "tolvex_encrypt_message_3des_th", &a.encrypt_message_3des_th, error) &&
            resolve(h, "tolvex_dencrypt_message_3des", &a.dencrypt_message_3des, error) &&
            resolve(h, "tolvex_dencrypt_message_3des_th", &a.dencrypt_message_3des_th, error) &&
            resolve(h, "tolvex_load_rsa_priv_key", &a.load_rsa_priv_key, error);
  if (!ok) {
    // The addresses resolved so far point into the library being closed; they are dropped with the
    // local table and never reach *api.
    dlclose(h);
    return false;
  }
  *api = a;
  return true;
}

// The choice rests on the pointer, not on the text: nullptr takes the plain export, while an empty
// string would still go to the _th one. The member is called without a null check, so the table
// must be filled first. The export's return code is passed on unchanged.
int generate_rsa_signature(const TolvexApi &api, const char *date, int hash, int dataLen,
                           const char *data, const char *institution, int key, int *sigLen,
                           char *sig) {
  return date ? api.generate_rsa_signature_th(hash, dataLen, data, institution, key, date, sigLen,
                                              sig)
              : api.generate_rsa_signature(hash, dataLen, data, institution, key, sigLen, sig);
}

// The _th export takes the date last, after key, whereas the generating one takes it between key
// and the outputs.
int validate_rsa_signature(const TolvexApi &api, const char *date, int hash, int dataLen,
                           const char *data, int sigLen, const char *sig, const char *institution,
                           int key) {
  return date ? api.validate_rsa_signature_th(hash, dataLen, data, sigLen, sig, institution, key,
                                              date)
              : api.validate_rsa_signature(hash, dataLen, data, sigLen, sig, institution, key);
}

// Two results come back, each with its own length. No buffer size is passed, so the caller must
// bring enough room for both.
int generate_rsa_auth_message(const TolvexApi &api, const char *date, const char *source,
                              const char *dek, const char *institution, int key, int *msgLen,
                              char *msg, int *desKeyLen, char *desKey) {
  return date ? api.generate_rsa_auth_message_th(source, dek, institution, key, date, msgLen, msg,
                                                 desKeyLen, desKey)
              : api.generate_rsa_auth_message(source, dek, institution, key, msgLen, msg, desKeyLen,
                                              desKey);
}

// Here source follows key, though it comes first when the message is generated. In the dated call
// source and date stand side by side as plain character pointers, so the compiler would not notice
// a swap.
int validate_rsa_auth_message(const TolvexApi &api, const char *date, int msgLen, const char *msg,
                              int desKeyLen, const char *desKey, const char *dek,
                              const char *institution, int key, const char *source) {
  return date ? api.validate_rsa_auth_message_th(msgLen, msg, desKeyLen, desKey, dek, institution,
                                                 key, source, date)
              : api.validate_rsa_auth_message(msgLen, msg, desKeyLen, desKey, dek, institution, key,
                                              source);
}

int encrypt_3des_rsa_message(const TolvexApi &api, const char *date, int dataLen, const char *data,
                             const char *institution, int key, int *msgLen, char *msg,
                             int *desKeyLen, char *desKey) {
  return date ? api.encrypt_3des_rsa_message_th(dataLen, data, institution, key, date, msgLen, msg,
                                                desKeyLen, desKey)
              : api.encrypt_3des_rsa_message(dataLen, data, institution, key, msgLen, msg,
                                             desKeyLen, desKey);
}

int decrypt_3des_rsa_message(const TolvexApi &api, const char *date, int msgLen, const char *msg,
                             int desKeyLen, const char *desKey, const char *institution, int key,
                             int *outLen, char *out) {
  return date ? api.decrypt_3des_rsa_message_th(msgLen, msg, desKeyLen, desKey, institution, key,
                                                date, outLen, out)
              : api.decrypt_3des_rsa_message(msgLen, msg, desKeyLen, desKey, institution, key,
                                             outLen, out);
}

// The key is a stored one named by dek, so there is no institution or key number. data and date
// are neighbours of the same type in the dated call; their order matters.
int encrypt_message_3des(const TolvexApi &api, const char *date, const char *dek, int dataLen,
                         const char *data, int *outLen, char *out) {
  return date ? api.encrypt_message_3des_th(dek, dataLen, data, date, outLen, out)
              : api.encrypt_message_3des(dek, dataLen, data, outLen, out);
}

// The spelling follows the export names, so a search for decrypt_message_3des does not find this
// call. The argument order is the same as for enciphering.
int dencrypt_message_3des(const TolvexApi &api, const char *date, const char *dek, int dataLen,
                          const char *data, int *outLen, char *out) {
  return date ? api.dencrypt_message_3des_th(dek, dataLen, data, date, outLen, out)
              : api.dencrypt_message_3des(dek, dataLen, data, outLen, out);
}

}  // namespace tvx
