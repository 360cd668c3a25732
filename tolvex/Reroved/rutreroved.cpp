// rutreroved.cpp - the service's dispatcher by function code, its hand-off to
// the HSM driver, its sequence generator, the bare answer frame and the table
// of error codes each operation may report.
#include "Reroved/rutreroved.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Racal/drvracal.h"
#include "Reroved/handlers.h"
#include "codes.h"
#include "common/log.h"
#include "protocol.h"

using tolvex::Op;
using tolvex::op_row;

namespace {

using Handler = CallServiceHandler *;

struct Operation {
  Op op;                  // its codes: protocol.h
  const char *text;       // logged after "Procesando requerimiento"
  const char *answerTag;  // "Trama de respuesta <tag> [len=%d]"
  bool showAnswer;        // the answer text follows in the log line
  Handler handler;
};

// In the order the codes are compared.
const Operation kOperations[] = {
    {Op::kSign, "Generar Firma RSA", "Generar Firma", true, gen_rsa_signature},
    {Op::kVerify, "Validar una Firma RSA ", "Validar Firma", true, validate_rsa_signature},
    {Op::kAuthGenerate, "Generar un mensaje de autenticaci\xF3n usando 3DES y RSA", "GenMsgAut",
     true, gen_msg_autentification_3des_rsa},
    {Op::kAuthValidate, "Validar un mensaje de autenticaci\xF3n usando 3DES y RSA", "ValMsgAut",
     true, validate_msg_autentification_3des_rsa},
    {Op::kRsaEncipher, "Cifrar un mensaje empleando 3DES y RSA", "CifrarMsg", true,
     encrypt_msg_with_3des_rsa},
    {Op::kRsaDecipher, "Decifrar un mensaje empleando 3DES y RSA", "DesCifrarMsg", false,
     dencrypt_msg_with_3des_rsa},
    {Op::kRsaKeys, "Generar claves RSA", "gen_rsa_keys", false, gen_rsa_keys},
    {Op::kRandomKey, "Generar clave aleatoria 3DES", "generate_random_key_3des", false,
     generate_random_key_3des},
    {Op::kDekEncipher, "Cifrar mensaje usando 3DES", "encrypt_message_3des", false,
     encrypt_message_3des},
    {Op::kDekDecipher, "Decifrar mensaje usando 3DES", "decrypt_message_3des", false,
     decrypt_message_3des},
    {Op::kLoadPrivateKey, "Cargar una clave privada RSA", "load_rsa_private_key", false,
     load_rsa_private_key},
};

// Length of the text at p, looking at no more than max bytes.
std::size_t bounded_length(const char *p, std::size_t max) {
  // Frames need no terminator, so a missing null within max bytes means the text fills the whole
  // length given.
  const void *nul = std::memchr(p, '\0', max);
  return nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - p) : max;
}

// Answer to a code the service does not know: the request itself with status
// "30". Needs the code, the sequence and the status positions in the text.
int answer_unknown(const char *request, int requestLen, char *answer,
                   unsigned short *answerLen) {
  // The precision in %2.2s stops the log at two characters, since the request may have no
  // terminator.
  LOG('E', "Error, comando [%2.2s] no identificado", request);
  std::size_t n = bounded_length(request, static_cast<std::size_t>(requestLen));
  // The dispatcher has checked requestLen, but an early null can still shorten the text: twelve
  // bytes with a null at position 7 give n = 7. Positions 8 and 9 are overwritten below and must
  // exist.
  if (n < 10) {
    LOG('E', "Error, requerimiento de %u caracteres, menor que 10", static_cast<unsigned>(n));
    return tolvex::kBadRequest;
  }
  if (n > static_cast<std::size_t>(tolvex::kApiFrameSize)) {
    LOG('E', "Error, la respuesta de %u bytes excede %d", static_cast<unsigned>(n),
        tolvex::kApiFrameSize);
    return tolvex::kAnswerTooLong;
  }
  // memmove and not memcpy, because a caller may pass one buffer as both request and answer.
  std::memmove(answer, request, n);
  answer[8] = '3';
  answer[9] = '0';
  *answerLen = static_cast<unsigned short>(n);
  LOG('D', "Trama de respuesta [%d]", static_cast<int>(*answerLen));
  return 0;
}

std::atomic<reroved::ServiceEntry> g_service{nullptr};

}  // namespace

namespace reroved {

void install_service(ServiceEntry entry) { g_service.store(entry); }

ServiceEntry installed_service() {
  ServiceEntry e = g_service.load();
  return e ? e : static_cast<ServiceEntry>(process_command);
}

}  // namespace reroved

int process_command(const char *request, int requestLen, char *answer,
                    unsigned short *answerLen) {
  racal::OutsideCall outside;
  return process_command(outside.ctx, request, requestLen, answer, answerLen);
}

int process_command(racal::CallContext &call, const char *request, int requestLen, char *answer,
                    unsigned short *answerLen) {
  LOG('D', "Procesando requerimiento");
  if (!request || !answer || !answerLen) {
    LOG('E', "Error, parametros nulos");
    return tolvex::kGenericFailure;
  }
  // Code, sequence and status or first field: nothing shorter is a request.
  if (requestLen < 10) {
    LOG('E', "Error, longitud de requerimiento invalida [%d]", requestLen);
    return tolvex::kBadRequest;
  }
  if (requestLen > tolvex::kServiceFrameSize) {
    LOG('E', "Error, el requerimiento de %d bytes excede %d", requestLen,
        tolvex::kServiceFrameSize);
    return tolvex::kInputTooLong;
  }
  for (const Operation &op : kOperations) {
    if (std::memcmp(request, op_row(op.op).request, 2) != 0) continue;
    LOG('D', "Procesando requerimiento [%s]", op.text);
    unsigned short len = 0;
    int rc = op.handler(call, request, requestLen, answer, &len);
    if (rc != 0) return rc;
    if (len > tolvex::kApiFrameSize) {
      LOG('E', "Error, la respuesta de %u bytes excede %d", static_cast<unsigned>(len),
          tolvex::kApiFrameSize);
      return tolvex::kAnswerTooLong;
    }
    *answerLen = len;
    if (op.showAnswer)
      LOG('D', "Trama de respuesta %s [len=%d][%.*s]", op.answerTag, static_cast<int>(len),
          static_cast<int>(len), answer);
    else
      LOG('D', "Trama de respuesta %s [len=%d]", op.answerTag, static_cast<int>(len));
    LOG('D', "Trama de respuesta [%d]", static_cast<int>(len));
    return 0;
  }
  return answer_unknown(request, requestLen, answer, answerLen);
}

int SndRcvKuvMessage(const char *request, int len, char *answer, unsigned short *answerLen,
                     const char *tag) {
  racal::OutsideCall outside;
  return SndRcvKuvMessage(outside.ctx, request, len, answer, answerLen, tag);
}

int SndRcvKuvMessage(racal::CallContext &call, const char *request, int len, char *answer,
                     unsigned short *answerLen, const char * /*tag*/) {
  int rc = static_cast<int>(racal_process_command(call, request, len, answer, answerLen));
  if (rc != 0) {
    LOG('E', "Client response error rc(%d)", rc);
    return -1;
  }
  return 0;
}

// Writes six decimal digits and a terminator, so out needs at least seven bytes. The digits come
// from std::rand and therefore depend on the generator state shared by the whole process.
int gen_sec(char *out) {
  for (int i = 0; i < 6; ++i) out[i] = static_cast<char>('0' + std::rand() % 10);
  out[6] = '\0';
  LOG('D', "Secuencia (%s)", out);
  return 1;
}

// Builds the bare ten-character answer: two of code, the six of sequence taken from request
// positions 2 to 7, and the status. Status 5 for request "01123456" with answer code "02" gives
// "0212345605".
int arma_trama_rsp(const char *request, int requestLen, const char *answerCode, int status,
                   char *answer, unsigned short *answerLen) {
  if (!request || requestLen < 8 || !answerCode || !answer || !answerLen) {
    LOG('E', "Error, requerimiento de %d caracteres, menor que 8", requestLen);
    return tolvex::kBadRequest;
  }
  char frame[24];
  std::memcpy(frame, answerCode, 2);
  std::memcpy(frame + 2, request + 2, 6);
  // The 16 bytes left in frame hold any int in decimal, so even an unexpected status is not cut.
  int n = std::snprintf(frame + 8, sizeof frame - 8, "%02d", status);
  std::size_t len = 8 + static_cast<std::size_t>(n > 0 ? n : 0);
  // The request may share the answer buffer: build aside, then copy.
  std::memcpy(answer, frame, len);
  *answerLen = static_cast<unsigned short>(len);
  LOG('D', "Devolviendo [%d bytes][%.*s]", static_cast<int>(len), static_cast<int>(len), frame);
  return 0;
}

int filter_error_code(int type, int code) {
  // The sets as the service defines them, by number.
  static const int kType1[] = {0, 3, 4, 5, 6, 7, 12, 74, 76, 78, 80, 97, 98, 99};
  static const int kType3[] = {0, 1, 2, 4, 5, 6, 7, 74, 76, 77, 78, 79, 80, 97, 98, 99};
  static const int kType5[] = {0, 1, 2, 3, 4, 5, 80, 97, 98, 99};
  static const int kType7[] = {0, 1, 2, 4, 6, 56, 80, 97, 98, 99};
  static const int kType13[] = {1, 2, 5, 80, 97, 98, 99};
  static const int kType15[] = {1, 2, 6, 80, 97, 98, 99};
  const int *set = nullptr;
  std::size_t n = 0;
  switch (type) {
    case tolvex::kSetSignature: set = kType1; n = sizeof kType1 / sizeof *kType1; break;
    case tolvex::kSetVerify: set = kType3; n = sizeof kType3 / sizeof *kType3; break;
    case tolvex::kSetAuthGenerate: set = kType5; n = sizeof kType5 / sizeof *kType5; break;
    case tolvex::kSetAuthValidate: set = kType7; n = sizeof kType7 / sizeof *kType7; break;
    case tolvex::kSetEncipher: set = kType13; n = sizeof kType13 / sizeof *kType13; break;
    case tolvex::kSetDecipher: set = kType15; n = sizeof kType15 / sizeof *kType15; break;
    default: return tolvex::kOk;  // no set: see rutreroved.h
  }
  for (std::size_t i = 0; i < n; ++i)
    if (set[i] == code) return code;
  return tolvex::kGenericFailure;
}
