// rutseg1.h - the HSM command builders, the driver's and the HSM's error
// texts, and the check that a response belongs to its request.
//
// Every builder reads the fields of a driver request (fields: position 9 on,
// fieldsLen bytes) and writes the HSM frame (header, command, fields,
// optional LMK identifier, X'19', the 6-character sequence) into frame
// (racal::kWorkBufSize bytes). 0 with *frameLen set, or the driver error
// number of the answer: 1 a field runs past the request or a selector or
// length is wrong (also -1, as the tables of the commands have it), 2 a
// non-digit or non-hex character, 3/6/15 the M0 data checks, 83 the frame
// would not fit.
#pragma once

namespace racal {
class CallContext;
}

// The signature every builder has: the call whose settings (the LMK) and
// key source it uses, and the plain form, which builds on a call of its own
// (racal::OutsideCall) for callers outside a call.
using CallFrameBuilder = int(racal::CallContext &call, const char *sequence, const char *fields,
                             int fieldsLen, char *frame, int *frameLen);
using FrameBuilder = int(const char *sequence, const char *fields, int fieldsLen, char *frame,
                         int *frameLen);

// RSA commands.
FrameBuilder arma_trama_genera_rsa_keys;  // EI
CallFrameBuilder arma_trama_genera_rsa_keys;
FrameBuilder arma_trama_load_private_rsa_key;  // EK
CallFrameBuilder arma_trama_load_private_rsa_key;
FrameBuilder arma_trama_generate_rsa_signature;  // EW
CallFrameBuilder arma_trama_generate_rsa_signature;
FrameBuilder arma_trama_generate_mac_rsa_public_key;  // EO
CallFrameBuilder arma_trama_generate_mac_rsa_public_key;
FrameBuilder arma_trama_validate_rsa_signature;  // EY
CallFrameBuilder arma_trama_validate_rsa_signature;

// DES key and data-block commands.
FrameBuilder arma_trama_genera_ran_key;  // A0
CallFrameBuilder arma_trama_genera_ran_key;
FrameBuilder arma_trama_encrypt_data_block;  // M0
CallFrameBuilder arma_trama_encrypt_data_block;
FrameBuilder arma_trama_decrypt_data_block;  // M2
CallFrameBuilder arma_trama_decrypt_data_block;
FrameBuilder arma_trama_translate_data_block;  // M4
CallFrameBuilder arma_trama_translate_data_block;
FrameBuilder arma_trama_export_des_key_to_public_key;  // GK
CallFrameBuilder arma_trama_export_des_key_to_public_key;
FrameBuilder arma_trama_import_des_key_from_public_key;  // GI
CallFrameBuilder arma_trama_import_des_key_from_public_key;

// Capacity of the key buffer of getPKIKey, in bytes.
constexpr int kPkiKeyMaxBytes = 4096;
// An institution's private key (under the LMK) from the key database, as
// bytes. keyNumber is text read with decimal parsing (leading blanks, a
// sign, digits; " 2" and "2 " are key 2). 0, or non-zero when there is none
// or its stored text is damaged.
int getPKIKey(const char *institution, const char *keyNumber, int *keyLen, unsigned char *key);
int getPKIKey(racal::CallContext &call, const char *institution, const char *keyNumber, int *keyLen,
              unsigned char *key);
// The DEK of a BIN (11 characters, trimmed here) and its check value from
// the key database. key needs 50 bytes, checkValue 49. 0 or -1.
int getDEKKey(const char *bin, char *key, char *checkValue);
int getDEKKey(racal::CallContext &call, const char *bin, char *key, char *checkValue);

// "Secur Mode: Error [nn], " and the driver error's text, in a buffer of the
// calling thread that the next call on that thread overwrites.
const char *str_ms_err(int number);
// "Codigo retornado por el RACAL: Error [nn], " and the HSM error's text,
// into buffer (at least 200 bytes). Returns buffer.
char *msg_err_racal(int number, char *buffer);

// 0 when the response belongs to the request frame: same header, the
// paired response code, and (for error code "00") the same trace behind a
// non-zero delimiter byte (X'19' from the HSM); -1 when not.
//
// uniqueTrace: the frame's trace is the request's own, unlike the sequence,
// which repeats from call to call; then the trace of an HSM error answer is
// compared too when the answer carries one, and an error answer without a
// trailer is taken but gives 1, since nothing proves it is this request's.
int check_msg_req_rsp(const char *frame, int frameLen, const char *response, int responseLen,
                      bool uniqueTrace = false);
// The response code paired with a command code (EW -> EX), nullptr for a
// code without a pair.
const char *racal_response_code(const char *command);
