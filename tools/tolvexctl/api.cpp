// api.cpp - resolves the exports of libtolvex loaded with dlopen.
#include "api.h"

#include <dlfcn.h>

namespace tvx {
namespace {

// F is deduced from the slot's own type, so the cast in the body yields exactly the signature that
// the table member declares. On failure the slot keeps its value and the error names the export
// that was not found.
template <typename F>
bool resolve(void *handle, const char *name, F *slot, std::string *error) {
  void *p = dlsym(handle, name);
  if (!p) {
    *error = std::string("the library has no export ") + name;
    return false;
  }
  *slot = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

// A failure leaves *api as it was, since the table is copied over only after the last lookup has
// succeeded.
bool load_library(const std::string &path, TolvexApi *api, std::string *error) {
  // Kept loaded until the process ends: the library stops at tolvex_stop.
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes the loader bind the library's undefined functions during dlopen, so an
  // unresolved one shows up here and not in the middle of a later call.
  if (!h) {
    // dlerror clears its message when read, so it is called once and the pointer kept. The null
    // check below is needed because a string cannot be built from a null pointer.
    const char *why = dlerror();
    *error = "cannot load " + path + ": " + (why ? why : "unknown error");
    return false;
  }
  TolvexApi a;
  // The chain stops at the first missing export, so the error names that one. An export is
  // required even when the command being run does not call it.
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
    // Pointers already found die with the handle, which is why they were gathered in a local
    // table.
    dlclose(h);
    return false;
  }
  *api = a;
  return true;
}

}  // namespace tvx
