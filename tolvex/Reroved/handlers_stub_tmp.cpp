// handlers_stub_tmp.cpp - TEMPORARY: stand-in service handlers so that the
// library links before the real handlers land. Each answers its request with
// status 98. Deleted when the real handlers_*.cpp files land.
#include "Reroved/handlers.h"

#include "Reroved/rutreroved.h"
#include "codes.h"

namespace {

// Builds the answer code as the request code plus one, so "07" gives 0 * 10 + 7 + 1 = 8 and the
// frame opens with "08". The caller must supply at least eight characters, or arma_trama_rsp
// refuses the request. A built frame returns 0, so process_command treats the failure status
// inside it as an ordinary answer.
int stub_answer(const char *req, int len, char *ans, unsigned short *ansLen) {
  // The cast to unsigned comes before the remainder, which keeps the code within 0 to 99 and lets
  // the next line split it into two decimal digits.
  unsigned code = static_cast<unsigned>((req[0] - '0') * 10 + (req[1] - '0') + 1) % 100;
  char answerCode[3] = {static_cast<char>('0' + code / 10), static_cast<char>('0' + code % 10), 0};
  return arma_trama_rsp(req, len, answerCode, tolvex::kGenericFailure, ans, ansLen);
}

}  // namespace

int gen_rsa_signature(const char *r, int l, char *a, unsigned short *al) { return stub_answer(r, l, a, al); }
int validate_rsa_signature(const char *r, int l, char *a, unsigned short *al) { return stub_answer(r, l, a, al); }
int gen_msg_autentification_3des_rsa(const char *r, int l, char *a, unsigned short *al) { return stub_answer(r, l, a, al); }
int validate_msg_autentification_3des_rsa(const char *r, int l, char *a, unsigned short *al) { return stub_answer(r, l, a, al); }
int encrypt_msg_with_3des_rsa(const char *r, int l, char *a, unsigned short *al) { return stub_answer(r, l, a, al); }
int dencrypt_msg_with_3des_rsa(const char *r, int l, char *a, unsigned short *al) { return stub_answer(r, l, a, al); }
int gen_rsa_keys(const char *r, int l, char *a, unsigned short *al) { return stub_answer(r, l, a, al); }
int generate_random_key_3des(const char *r, int l, char *a, unsigned short *al) { return stub_answer(r, l, a, al); }
int encrypt_message_3des(const char *r, int l, char *a, unsigned short *al) { return stub_answer(r, l, a, al); }
int decrypt_message_3des(const char *r, int l, char *a, unsigned short *al) { return stub_answer(r, l, a, al); }
int load_rsa_private_key(const char *r, int l, char *a, unsigned short *al) { return stub_answer(r, l, a, al); }
