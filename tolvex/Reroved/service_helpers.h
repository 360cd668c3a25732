// service_helpers.h - what the service's handlers share: the parsers of the
// service requests (service_requests.cpp), the pure builders of the driver
// requests they compose (driver_requests.cpp), the answer builders
// (answers.cpp) and the HSM helpers, one driver request each (hsm_calls.cpp).
//
// Builders and parsers touch no socket and no database, so they can be
// tested on their own; the helpers send their request through
// SndRcvKuvMessage and read the driver's answer through a bounds-checked
// reader. Helper results: 0, 97 (HSM unreachable), the decimal value of the
// driver's status, or kAnswerTooLong when the driver's answer is malformed.
#pragma once

#include <cstddef>

#include "Racal/call_context.h"
#include "common/bytes.h"
#include "protocol.h"

namespace reroved {

// Capacities of the texts the handlers carry (terminator included).
constexpr int kDesKeyCap = 50;      // "T" + 48 hex characters
constexpr int kCheckValueCap = 17;  // 16 characters
constexpr int kCodeWidth = 11;      // institution codes, DES key codes, BINs
constexpr int kDateWidth = 14;      // yyyymmddhhmmss
extern const char kZeroIV[17];      // "0000000000000000"
extern const char kBlankBin[12];    // 11 blanks

// A DES key imported from the HSM (GI answer) or composed from a stored DEK:
// the input of M2 and the destination of M4.
struct ImportedKey {
  char initValue[17];
  char typeLen;             // key-length type character
  int keyLen;               // characters of key
  char key[kDesKeyCap];
  char checkValue[kCheckValueCap];
};

// Key-length type of a DES key under the LMK: '2' for "T...", '1' for
// "U...", else '0'.
char key_length_type(const char *key);

// Decimal value of two status characters; 98 when they are not digits.
int status_value(const char *two);

// ---- Parsed service requests (pointers into the request) -------------------

struct SigGenRequest {  // "01"
  int hash;
  int dataLen;
  const char *data;
  char selector[3];
  int keyLen;           // only with selector "99"
  const char *key;
};
struct SigValRequest {  // "03"
  int hash;
  int sigLen;           // may be odd or negative: the handler refuses it with 80
  const char *sig;
  int dataLen;
  const char *data;
  int pubLen;
  const char *pub;
};
struct AuthGenRequest {  // "05"
  char source[kCodeWidth + 1];
  char sourceKey[kCodeWidth + 1];
  char institution[kCodeWidth + 1];
  int keyNumber;
  bool hasDate;
  char date[kDateWidth + 1];
};
struct AuthValRequest {  // "07"
  int msgLen;
  const char *msg;
  int keyLen;
  const char *encKey;
  char desKeyCode[kCodeWidth + 1];
  char institution[kCodeWidth + 1];
  int keyNumber;
  char source[kCodeWidth + 1];
  bool hasDate;
  char date[kDateWidth + 1];
};
struct RsaEncRequest {  // "13"
  int msgLen;
  const char *msg;
  int pubLen;
  const char *pub;
};
struct RsaDecRequest {  // "15"
  int msgLen;
  const char *msg;
  int keyLen;
  const char *encKey;
  char selector[3];
  char privLenText[5];  // only with "99"
  int privLen;
  const char *priv;
};
struct DekRequest {  // "20" and "22"
  char keyCode[kCodeWidth + 1];
  int msgLen;
  const char *msg;
  bool hasDate;
  char date[kDateWidth + 1];
};

// Each returns 0, or kBadRequest when the request is shorter than its
// fields say or a number field is not decimal.
int parse_req_01(const char *req, int len, SigGenRequest *out);
int parse_req_03(const char *req, int len, SigValRequest *out);
int parse_req_05(const char *req, int len, AuthGenRequest *out);
int parse_req_07(const char *req, int len, AuthValRequest *out);
int parse_req_13(const char *req, int len, RsaEncRequest *out);
int parse_req_15(const char *req, int len, RsaDecRequest *out);
int parse_req_dek(const char *req, int len, DekRequest *out);

// ---- Driver-request builders (false when the frame does not fit) ----------

// EW: "EW", the request's sequence and hash method, L, data, selector and,
// with "99", K and the key.
bool arma_trama_EW(const char *req, const SigGenRequest &r, tolvex::ByteWriter &w);
bool arma_trama_EO(const char *seq, int pubLen, const char *pub, tolvex::ByteWriter &w);
// EY: "EY", the request's sequence, hash, S and signature, L, data, MAC, P, key.
bool arma_trama_EY(const char *req, const SigValRequest &r, const char *mac,
                   tolvex::ByteWriter &w);
bool arma_trama_A0(const char *seq, int mode, int keyType, tolvex::ByteWriter &w);
bool arma_trama_M4(const char *seq, const char *srcKeyCode, char dstTypeLen, int dstKeyLen,
                   const char *dstKey, int msgLen, const char *msg, tolvex::ByteWriter &w);
bool arma_trama_GI(const char *seq, int mode, int encKeyLen, const char *encKey,
                   const char *selector, const char *privLenText, int privLen,
                   const char *priv, tolvex::ByteWriter &w);
bool arma_trama_GK(const char *seq, int desKeyLen, const char *desKey,
                   const char *checkValue, int pubLen, const char *pub, const char *mac,
                   tolvex::ByteWriter &w);

// M0 fields besides the data. The handlers start from kM0 of
// handlers_crypt.cpp (mode 0, hexadecimal input, key type 2, location 2, a
// blank BIN, skip 2, a zero initial value) and set the key.
struct M0Fields {
  int mode;
  int inputFormat;   // 1 hexadecimal text, else text
  int keyType;
  int keyLocation;
  const char *bin;   // 11 characters
  int skip;
  int keyLen;
  const char *key;
  const char *initValue;
};
// Pads the data (pairs "20" to a multiple of 16 for hexadecimal input,
// blanks to a multiple of 8 otherwise). 0, or kInputTooLong when it does
// not fit.
int arma_trama_M0(const char *seq, const M0Fields &f, int dataLen, const char *data,
                  tolvex::ByteWriter &w);

struct M2Fields {
  int mode;
  int inputFormat;
  int outputFormat;
  int keyType;
  int keyLocation;
  const char *bin;  // 11 characters
};
// 0; 80 when the data length is not a multiple of 8; kInputTooLong when the
// frame does not fit.
int arma_trama_M2(const char *seq, const M2Fields &f, const ImportedKey &key, int dataLen,
                  const char *data, tolvex::ByteWriter &w);

// ---- Answer builders --------------------------------------------------------

// "06"/"14": code, sequence, status; with status 0 the message and the key
// with their 4-digit lengths.
bool arma_trama_rsp_two(const char *code, const char *seq, int status, int msgLen,
                        const char *msg, int keyLen, const char *key, tolvex::ByteWriter &w);
// "16", "21", "23": code, sequence, status; with status 0 the result with
// its 4-digit length.
bool arma_trama_rsp_one(const char *code, const char *seq, int status, int resLen,
                        const char *res, tolvex::ByteWriter &w);

// Writes the error answer code + sequence + status ("%02d") into ans
// (10 bytes): arma_trama_rsp of a request already parsed (8 bytes or more).
void error_answer(const char *code, const char *req, int status, char *ans,
                  unsigned short *ansLen);

// A random DES key under the LMK and its check value (A0).
struct RandomKey {
  char key[kDesKeyCap];
  char checkValue[kCheckValueCap];
  int keyLen;
};

// The answer side of a composed handler: its operation (the answer code,
// and the status set its failures are filtered with), the request and the
// answer buffer. fn names the handler in the lines logged here. Each member
// returns the handler's result.
struct Reply {
  const char *fn;
  const tolvex::OpRow &op;
  const char *req;
  char *ans;
  unsigned short *ansLen;

  // Ends a handler that failed with code k: the codes of this library for
  // bad requests and oversized or malformed frames are returned as they
  // are, without answer; any other code is filtered with the type and
  // answered with code + sequence + that status.
  int fail(int k) const;
  // Answers with status and, when it is 0, the result with its 4-digit
  // length: status, or kAnswerTooLong (answer wiped) when it does not fit.
  int with_result(int status, int resLen, const char *res) const;
  // Answers status 0 with the message and the key, each with its 4-digit
  // length: 0, or kAnswerTooLong when it does not fit.
  int with_message_and_key(int msgLen, const char *msg, int keyLen, const char *key) const;
  // The last steps of "05" and "13": the MAC of the public key (EO), the
  // random key exported under the public key (GK), and the answer with the
  // message and the enciphered key.
  int export_and_answer(racal::CallContext &call, const RandomKey &k, int pubLen, const char *pub,
                        int msgLen, const char *msg) const;
};

// Copies a driver answer into the API's answer buffer with its first two
// characters replaced; kAnswerTooLong when it would not fit kApiFrameSize.
int relay_answer(const char *drv, unsigned short drvLen, const char *code, char *ans,
                 unsigned short *ansLen);

// Sends one driver request of call; 0 with the answer, 97 when the HSM was
// unreachable, kAnswerTooLong when the answer is shorter than its header.
int exchange(racal::CallContext &call, const char *req, std::size_t len, char *ans,
             unsigned short *ansLen);

}  // namespace reroved

// ---- HSM helpers ------------------------------------------------------------
// Each sends its driver request for call (its key source, latches and HSM
// exchange).

// EO: the 8-character MAC of a public key (mac needs 9 bytes).
int gen_mac_from_pubkey_rsa(racal::CallContext &call, const char *pubKey, int len, char *mac);
// A0: a random DES key under the LMK and its check value.
int get_random_key_dek(racal::CallContext &call, int mode, int keyType, char *key, int *keyLen,
                       char *checkValue);
// M4: re-enciphers msg from the stored DES key srcKeyCode (11 characters) to
// the given key; 4 for any refusal.
int translate_msg_by_blocks(racal::CallContext &call, const char *srcKeyCode, char dstTypeLen,
                            int dstKeyLen, const char *dstKey, int msgLen, const char *msg,
                            char *out, int outCap, int *outLen);
// GI: imports a DES key enciphered under an RSA public key.
int imp_sim_key_from_pubkey_rsa(racal::CallContext &call, int mode, const char *encKey,
                                int encKeyLen, const char *selector, const char *privLenText,
                                int privLen, const char *priv, reroved::ImportedKey *out);
// GK: exports a DES key under an RSA public key.
int export_sim_encrypt_key(racal::CallContext &call, int desKeyLen, const char *desKey,
                           const char *checkValue, int pubLen, const char *pub, const char *mac,
                           char *out, int outCap, int *outLen);
// M0 and M2.
int encrypt_msg_by_blocks(racal::CallContext &call, const reroved::M0Fields &f, int dataLen,
                          const char *data, char *out, int outCap, int *outLen);
int decrypt_msg_by_blocks(racal::CallContext &call, const reroved::M2Fields &f,
                          const reroved::ImportedKey &key, int dataLen, const char *data,
                          int *outLen, char *out, int outCap);

// The same, each on a call of its own (racal::OutsideCall), for callers
// outside an export.
int gen_mac_from_pubkey_rsa(const char *pubKey, int len, char *mac);
int get_random_key_dek(int mode, int keyType, char *key, int *keyLen, char *checkValue);
int translate_msg_by_blocks(const char *srcKeyCode, char dstTypeLen, int dstKeyLen,
                            const char *dstKey, int msgLen, const char *msg, char *out, int outCap,
                            int *outLen);
int imp_sim_key_from_pubkey_rsa(int mode, const char *encKey, int encKeyLen, const char *selector,
                                const char *privLenText, int privLen, const char *priv,
                                reroved::ImportedKey *out);
int export_sim_encrypt_key(int desKeyLen, const char *desKey, const char *checkValue, int pubLen,
                           const char *pub, const char *mac, char *out, int outCap, int *outLen);
int encrypt_msg_by_blocks(const reroved::M0Fields &f, int dataLen, const char *data, char *out,
                          int outCap, int *outLen);
int decrypt_msg_by_blocks(const reroved::M2Fields &f, const reroved::ImportedKey &key, int dataLen,
                          const char *data, int *outLen, char *out, int outCap);
