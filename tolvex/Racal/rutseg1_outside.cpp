// rutseg1_outside.cpp - the plain forms of the command builders and key
// reads: each runs the form of the call on a call of its own, for callers
// outside an export (tests, tools).
#include "Racal/call_context.h"
#include "Racal/rutseg1.h"

namespace {

template <CallFrameBuilder *Build>
int outside(const char *sequence, const char *fields, int fieldsLen, char *frame, int *frameLen) {
  racal::OutsideCall call;
  return Build(call.ctx, sequence, fields, fieldsLen, frame, frameLen);
}

}  // namespace

#define TOLVEX_PLAIN_BUILDER(name)                                                                \
  int name(const char *sequence, const char *fields, int fieldsLen, char *frame, int *frameLen) { \
    return outside<static_cast<CallFrameBuilder *>(name)>(sequence, fields, fieldsLen, frame,     \
                                                          frameLen);                              \
  }

TOLVEX_PLAIN_BUILDER(arma_trama_genera_rsa_keys)
TOLVEX_PLAIN_BUILDER(arma_trama_load_private_rsa_key)
TOLVEX_PLAIN_BUILDER(arma_trama_generate_rsa_signature)
TOLVEX_PLAIN_BUILDER(arma_trama_generate_mac_rsa_public_key)
TOLVEX_PLAIN_BUILDER(arma_trama_validate_rsa_signature)
TOLVEX_PLAIN_BUILDER(arma_trama_genera_ran_key)
TOLVEX_PLAIN_BUILDER(arma_trama_encrypt_data_block)
TOLVEX_PLAIN_BUILDER(arma_trama_decrypt_data_block)
TOLVEX_PLAIN_BUILDER(arma_trama_translate_data_block)
TOLVEX_PLAIN_BUILDER(arma_trama_export_des_key_to_public_key)
TOLVEX_PLAIN_BUILDER(arma_trama_import_des_key_from_public_key)

#undef TOLVEX_PLAIN_BUILDER

int getPKIKey(const char *institution, const char *keyNumber, int *keyLen, unsigned char *key) {
  racal::OutsideCall call;
  return getPKIKey(call.ctx, institution, keyNumber, keyLen, key);
}

int getDEKKey(const char *bin, char *key, char *checkValue) {
  racal::OutsideCall call;
  return getDEKKey(call.ctx, bin, key, checkValue);
}
