// Operations_stub_tmp.cpp - TEMPORARY: stand-in operations of CTolvexWin32 so
// that the exports link before the real Operations.cpp lands. Each applies
// the gates and then fails with 98. Deleted when Operations.cpp lands.
#include "TolvexWin32/TolvexWin32.h"
#include "codes.h"

namespace {
// Shared body of the operations below. It never returns 0, so no caller can take an operation as
// done, even when both gates pass.
int stub(CTolvexWin32 &t) {
  // Initialisation is checked before the database, so a library that is neither started nor
  // connected reports kNotInitialised, not kNoDatabase.
  int rc = t.validateInitializeParams();
  // A gate's own code wins; only a 0 from the gates becomes kGenericFailure.
  return rc ? rc : tolvex::kGenericFailure;
}
}  // namespace

// Parameters are unnamed because none is read: null pointers or bad lengths change nothing, and
// output buffers and lengths keep the caller's values.
int CTolvexWin32::generate_rsa_signature(int, int, const char *, const char *, int, const char *, int *, char *) { return stub(*this); }
// The result says nothing about the signature: a genuine one fails too.
int CTolvexWin32::validate_rsa_signature(int, int, const char *, int, const char *, const char *, int, const char *) { return stub(*this); }
int CTolvexWin32::generate_rsa_auth_message(const char *, const char *, const char *, int, const char *, int *, char *, int *, char *) { return stub(*this); }
int CTolvexWin32::validate_rsa_auth_message(int, const char *, int, const char *, const char *, const char *, int, const char *, const char *) { return stub(*this); }
int CTolvexWin32::encrypt_3des_rsa_message(int, const char *, const char *, int, const char *, int *, char *, int *, char *) { return stub(*this); }
int CTolvexWin32::decrypt_3des_rsa_message(int, const char *, int, const char *, const char *, int, const char *, int *, char *) { return stub(*this); }
int CTolvexWin32::gen_rsa_keys(int, int, int, int, long, int *, char *, int *, char *) { return stub(*this); }
int CTolvexWin32::generate_random_key_3des(int, int, int *, char *, char *) { return stub(*this); }
int CTolvexWin32::encrypt_message_3des(const char *, int, const char *, const char *, int *, char *) { return stub(*this); }
int CTolvexWin32::dencrypt_message_3des(const char *, int, const char *, const char *, int *, char *) { return stub(*this); }
// No key is loaded or kept, so later calls behave the same.
int CTolvexWin32::load_rsa_priv_key(const char *, int, int) { return stub(*this); }
