// handlers_outside.cpp - the plain forms of the service's handlers: each
// runs the handler on a call of its own, for callers outside an export.
#include "Reroved/handlers.h"

namespace {

template <CallServiceHandler *Handle>
int outside(const char *req, int len, char *ans, unsigned short *ansLen) {
  racal::OutsideCall call;
  return Handle(call.ctx, req, len, ans, ansLen);
}

}  // namespace

#define TOLVEX_PLAIN_HANDLER(name)                                                  \
  int name(const char *req, int len, char *ans, unsigned short *ansLen) {           \
    return outside<static_cast<CallServiceHandler *>(name)>(req, len, ans, ansLen); \
  }

TOLVEX_PLAIN_HANDLER(gen_rsa_signature)
TOLVEX_PLAIN_HANDLER(validate_rsa_signature)
TOLVEX_PLAIN_HANDLER(gen_msg_autentification_3des_rsa)
TOLVEX_PLAIN_HANDLER(validate_msg_autentification_3des_rsa)
TOLVEX_PLAIN_HANDLER(encrypt_msg_with_3des_rsa)
TOLVEX_PLAIN_HANDLER(dencrypt_msg_with_3des_rsa)
TOLVEX_PLAIN_HANDLER(gen_rsa_keys)
TOLVEX_PLAIN_HANDLER(generate_random_key_3des)
TOLVEX_PLAIN_HANDLER(encrypt_message_3des)
TOLVEX_PLAIN_HANDLER(decrypt_message_3des)
TOLVEX_PLAIN_HANDLER(load_rsa_private_key)

#undef TOLVEX_PLAIN_HANDLER
