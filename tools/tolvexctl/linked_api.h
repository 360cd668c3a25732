// linked_api.h - the export table over the library a program links.
#pragma once

#include "api.h"

namespace tvx {

// Counterpart of load_library for programs that link the library: the linker resolves the names,
// so there is no error to report. Only addresses are taken and nothing is started, so init and
// stop remain the caller's task.
inline TolvexApi linked_api() {
  TolvexApi a;
  // The table has to be kept in step by hand. A member added to TolvexApi without a line here
  // still compiles but stays nullptr, and calling through it would crash; load_library needs a
  // matching lookup too.
  a.init = &::tolvex_init;
  a.stop = &::tolvex_stop;
  a.db_connect = &::tolvex_db_connect;
  a.get_error_message = &::tolvex_get_error_message;
  a.generate_rsa_signature = &::tolvex_generate_rsa_signature;
  a.generate_rsa_signature_th = &::tolvex_generate_rsa_signature_th;
  a.validate_rsa_signature = &::tolvex_validate_rsa_signature;
  a.validate_rsa_signature_th = &::tolvex_validate_rsa_signature_th;
  a.generate_rsa_auth_message = &::tolvex_generate_rsa_auth_message;
  a.generate_rsa_auth_message_th = &::tolvex_generate_rsa_auth_message_th;
  a.validate_rsa_auth_message = &::tolvex_validate_rsa_auth_message;
  a.validate_rsa_auth_message_th = &::tolvex_validate_rsa_auth_message_th;
  a.encrypt_3des_rsa_message = &::tolvex_encrypt_3des_rsa_message;
  a.encrypt_3des_rsa_message_th = &::tolvex_encrypt_3des_rsa_message_th;
  a.decrypt_3des_rsa_message = &::tolvex_decrypt_3des_rsa_message;
  a.decrypt_3des_rsa_message_th = &::tolvex_decrypt_3des_rsa_message_th;
  a.generate_rsa_key = &::tolvex_generate_rsa_key;
  a.generate_random_key_3des = &::tolvex_generate_random_key_3des;
  a.encrypt_message_3des = &::tolvex_encrypt_message_3des;
  a.encrypt_message_3des_th = &::tolvex_encrypt_message_3des_th;
  a.dencrypt_message_3des = &::tolvex_dencrypt_message_3des;
  a.dencrypt_message_3des_th = &::tolvex_dencrypt_message_3des_th;
  a.load_rsa_priv_key = &::tolvex_load_rsa_priv_key;
  return a;
}

}  // namespace tvx
