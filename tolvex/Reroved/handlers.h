// handlers.h - the service's handlers, one per request code (beside each);
// the parsers, builders and HSM calls they share are in service_helpers.h.
// Each handler takes the request frame and its length and writes the answer
// frame; 0 or an error code. The form with a call runs on that call's
// settings, key source and latches; the plain one on a call of its own
// (racal::OutsideCall), for callers outside an export.
#pragma once

#include "Racal/call_context.h"

// The two forms of every handler.
using ServiceHandler = int(const char *req, int len, char *ans, unsigned short *ansLen);
using CallServiceHandler = int(racal::CallContext &call, const char *req, int len, char *ans,
                               unsigned short *ansLen);

ServiceHandler gen_rsa_signature;  // "01"
CallServiceHandler gen_rsa_signature;
ServiceHandler validate_rsa_signature;  // "03"
CallServiceHandler validate_rsa_signature;
ServiceHandler gen_msg_autentification_3des_rsa;  // "05"
CallServiceHandler gen_msg_autentification_3des_rsa;
ServiceHandler validate_msg_autentification_3des_rsa;  // "07"
CallServiceHandler validate_msg_autentification_3des_rsa;
ServiceHandler encrypt_msg_with_3des_rsa;  // "13"
CallServiceHandler encrypt_msg_with_3des_rsa;
ServiceHandler dencrypt_msg_with_3des_rsa;  // "15"
CallServiceHandler dencrypt_msg_with_3des_rsa;
ServiceHandler gen_rsa_keys;  // "16"
CallServiceHandler gen_rsa_keys;
ServiceHandler generate_random_key_3des;  // "18"
CallServiceHandler generate_random_key_3des;
ServiceHandler encrypt_message_3des;  // "20"
CallServiceHandler encrypt_message_3des;
ServiceHandler decrypt_message_3des;  // "22"
CallServiceHandler decrypt_message_3des;
ServiceHandler load_rsa_private_key;  // "24"
CallServiceHandler load_rsa_private_key;
