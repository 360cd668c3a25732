// rutvalida.cpp - from driver request to HSM frame (valida), and from HSM
// response to driver answer.
#include "Racal/rutvalida.h"

#include <cstdio>
#include <cstring>

#include "Racal/frame_util.h"
#include "Racal/rutseg1.h"
#include "common/log.h"

using tolvex::ByteReader;
using tolvex::ByteWriter;

namespace {

using Builder = CallFrameBuilder *;

// Ties a two-letter command code to the function that turns its request fields into a frame.
struct BuilderEntry {
  const char *code;
  Builder build;
};

// A new command also needs its pair in racal_response_code, or check_msg_req_rsp refuses the
// response, and in the table of arma_resp_err, or its error answers carry "ZX".
const BuilderEntry kBuilders[] = {
    {"EI", arma_trama_genera_rsa_keys},
    {"A0", arma_trama_genera_ran_key},
    {"EK", arma_trama_load_private_rsa_key},
    {"EW", arma_trama_generate_rsa_signature},
    {"EO", arma_trama_generate_mac_rsa_public_key},
    {"EY", arma_trama_validate_rsa_signature},
    {"GI", arma_trama_import_des_key_from_public_key},
    {"GK", arma_trama_export_des_key_to_public_key},
    {"M0", arma_trama_encrypt_data_block},
    {"M2", arma_trama_decrypt_data_block},
    {"M4", arma_trama_translate_data_block},
};

// Looks at two characters only, so it also works on codes inside a request or response, where no
// zero byte follows.
bool same_code(const char *a, const char *b) { return a[0] == b[0] && a[1] == b[1]; }

// Bytes of a request or frame a log line may show.
int shown(int len, bool protegido) {
  // The result is used as the precision of "%.*s", where a negative value counts as no limit and
  // would print up to the next zero byte.
  if (len < 0) return 0;
  // In a request, the 8 bytes still shown for a protected command are the code and the sequence,
  // so none of its fields reach the log.
  return protegido && len > 8 ? 8 : len;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The bytes of a response that carry its fields: from position 9 to the
// delimiter of the trailer (any non-zero byte, as check_msg_req_rsp takes
// it), or to the end when a refused request came back without one.
ByteReader response_fields(const char *response, int responseLen) {
  int end = responseLen;
  // The trailer is 8 bytes: delimiter, 6-character trace, zero byte. In a response of 40 bytes the
  // delimiter is at offset 32 and the fields are offsets 8 to 31; in one of 16 bytes there are no
  // fields.
  if (responseLen >= 16 && response[responseLen - 8] != '\0') end = responseLen - 8;
  return ByteReader(response + 8, end > 8 ? static_cast<std::size_t>(end - 8) : 0);
}

// A key under the LMK as a response carries it: its first character names
// its form and length, and the answers give that length as text.
struct LmkKeyForm {
  char first;
  int length;
  const char *a1Length;  // in the A1 answer
  const char *gjLength;  // in the GJ answer
};

const LmkKeyForm &lmk_key_form(char first) {
  static const LmkKeyForm kForms[] = {
      {'T', 49, "49", "249"}, {'U', 33, "33", "133"}, {'\0', 16, "16", "016"}};
  for (const LmkKeyForm &f : kForms)
    if (f.first == first) return f;
  return kForms[2];
}

// Takes the key under the LMK that begins at r, of the form its first
// character names.
bool take_lmk_key(ByteReader &r, const LmkKeyForm **form, const char **key) {
  *form = &lmk_key_form(r.empty() ? '\0' : *r.ptr());
  return r.take(static_cast<std::size_t>((*form)->length), key);
}

// Whether a response carries a two-digit error code after its header and
// response code.
bool has_error_code(const char *response, int responseLen) {
  return responseLen >= 8 && is_digit(response[6]) && is_digit(response[7]);
}

// The head of every answer: the response code, the request's sequence and
// the error code.
void put_answer_head(ByteWriter &w, const char *response, const char *sequence) {
  w.put(response + 4, 2);
  w.put(sequence, 6);
  w.put(response + 6, 2);
}

// The log lines of the binary answers name the function the caller called.
constexpr char kCmdbin[] = "arma_resp_cmdbin";

// A response of a binary command as its field reader sees it.
struct BinaryResponse {
  const char *bytes;  // the whole response
  int len;
  const char *request;  // the driver request (the M commands' mode flag)
  int requestLen;
};

// What the fields of a response gave: written to the answer; outside the
// bytes received (-1, logged by the caller); or failed, logged (-1).
enum class Fields { kWritten, kOutside, kFailed };

using FieldReader = Fields (*)(const BinaryResponse &, ByteReader &, ByteWriter &);

// EL and ER: the response from position 9 on, trailer included, unchanged.
Fields copy_rest(const BinaryResponse &in, ByteWriter &w) {
  w.put(in.bytes + 8, static_cast<std::size_t>(in.len - 8));
  return Fields::kWritten;
}

Fields loaded_key(const BinaryResponse &in, ByteReader &, ByteWriter &w) {
  copy_rest(in, w);
  LOGF('D', kCmdbin, "trama_out [%.*s]", static_cast<int>(w.size()), w.data());
  LOGF('D', kCmdbin, "Trama rpta len [%d]", static_cast<int>(w.size()));
  LOGF('D', kCmdbin, "Trama rpta [%.*s]", static_cast<int>(w.size()), w.data());
  return Fields::kWritten;
}

Fields rest_copied(const BinaryResponse &in, ByteReader &, ByteWriter &w) {
  copy_rest(in, w);
  LOGF('D', kCmdbin, "trama_out [%.10s]", w.data());
  return Fields::kWritten;
}

// n bytes as their count of hexadecimal characters (4 digits) and the
// characters; true when they fitted.
bool put_counted_hex(ByteWriter &w, const void *bytes, int n, const char *what) {
  w.putf("%04d", n * 2);
  std::size_t hexAt = w.size();
  w.put_hex(bytes, static_cast<std::size_t>(n));
  if (what && w.ok()) LOGF('D', kCmdbin, "%s: [%.*s]", what, n * 2, w.data() + hexAt);
  return w.ok();
}

// EJ: the DER public key, then the private key under the LMK as a 4-digit
// count and its bytes; both as hexadecimal text.
Fields generated_keys(const BinaryResponse &, ByteReader &r, ByteWriter &w) {
  unsigned char pub[racal::kWorkBufSize];
  int pubLen = getPublicKeyFromHSMResponse(reinterpret_cast<const unsigned char *>(r.ptr()),
                                           static_cast<int>(r.remaining()), pub, sizeof pub);
  if (pubLen < 0) {
    LOGF('E', kCmdbin, "Error getting Public Key...");
    return Fields::kFailed;
  }
  r.skip(static_cast<std::size_t>(pubLen));
  const char *priv = nullptr;
  int privLen = 0;
  if (!r.decimal(4, &privLen) || !r.take(static_cast<std::size_t>(privLen), &priv))
    return Fields::kOutside;
  put_counted_hex(w, pub, pubLen, "Public Key Hex");
  put_counted_hex(w, priv, privLen, "Private Key");
  return Fields::kWritten;
}

// A 4-digit count and that many bytes.
Fields counted_bytes(ByteReader &r, const char **bytes, int *n) {
  return r.decimal(4, n) && r.take(static_cast<std::size_t>(*n), bytes) ? Fields::kWritten
                                                                        : Fields::kOutside;
}

// EX: the signature, the last field of the response: a count that leaves
// bytes before the trailer does not describe it.
Fields signature(const BinaryResponse &, ByteReader &r, ByteWriter &w) {
  const char *bytes = nullptr;
  int n = 0;
  if (counted_bytes(r, &bytes, &n) != Fields::kWritten) return Fields::kOutside;
  if (!r.empty()) {
    LOGF('E', kCmdbin, "Firma de [%d] bytes que no cubre los [%d] bytes de la respuesta", n,
         n + static_cast<int>(r.remaining()));
    return Fields::kOutside;
  }
  put_counted_hex(w, bytes, n, nullptr);
  return Fields::kWritten;
}

// GL: the DES key under the public key, behind 16 zeros.
Fields exported_key(const BinaryResponse &, ByteReader &r, ByteWriter &w) {
  const char *bytes = nullptr;
  int n = 0;
  if (counted_bytes(r, &bytes, &n) != Fields::kWritten) return Fields::kOutside;
  w.put("0000000000000000");
  put_counted_hex(w, bytes, n, nullptr);
  return Fields::kWritten;
}

// EP: the 4-byte MAC as hexadecimal text; the public key after it is only
// measured for the log.
Fields public_key_mac(const BinaryResponse &, ByteReader &r, ByteWriter &w) {
  const char *mac = nullptr;
  if (!r.take(4, &mac)) return Fields::kOutside;
  w.put_hex(mac, 4);
  unsigned char pub[racal::kWorkBufSize];
  int pubLen = getPublicKeyFromHSMResponse(reinterpret_cast<const unsigned char *>(r.ptr()),
                                           static_cast<int>(r.remaining()), pub, sizeof pub);
  LOGF('D', kCmdbin, "Longitud DER Enconding Public Key [%d]", pubLen);
  return Fields::kWritten;
}

// GJ: the DES key under the LMK and its 16-character check value, behind 16
// zeros and the key's length.
Fields imported_key(const BinaryResponse &, ByteReader &r, ByteWriter &w) {
  const LmkKeyForm *form = nullptr;
  const char *key = nullptr, *check = nullptr;
  if (!take_lmk_key(r, &form, &key) || !r.take(16, &check)) return Fields::kOutside;
  w.put("0000000000000000");
  w.put(form->gjLength);
  w.put(key, static_cast<std::size_t>(form->length));
  w.put(check, 16);
  return Fields::kWritten;
}

// M1, M3 and M5: ivCount IVs of 16 characters (zeros, not in the response,
// when the request's mode flag is 00), a 4-digit hexadecimal count and the
// data; the count written back in decimal.
Fields data_block(const BinaryResponse &in, ByteReader &r, ByteWriter &w, int ivCount) {
  bool zeroIv = in.requestLen >= 10 && in.request[8] == '0' && in.request[9] == '0';
  const char *iv[2] = {"0000000000000000", "0000000000000000"};
  if (!zeroIv)
    for (int i = 0; i < ivCount; ++i)
      if (!r.take(16, &iv[i])) return Fields::kOutside;
  int msgLen = 0;
  const char *msg = nullptr;
  if (!r.hex_number(4, &msgLen) || !r.take(static_cast<std::size_t>(msgLen), &msg))
    return Fields::kOutside;
  LOGF('D', kCmdbin, "nlenmsg[%d]", msgLen);
  for (int i = 0; i < ivCount; ++i) w.put(iv[i], 16);
  w.putf("%04d", msgLen);
  w.put(msg, static_cast<std::size_t>(msgLen));
  return Fields::kWritten;
}

Fields one_iv_block(const BinaryResponse &in, ByteReader &r, ByteWriter &w) {
  return data_block(in, r, w, 1);
}

Fields two_iv_block(const BinaryResponse &in, ByteReader &r, ByteWriter &w) {
  return data_block(in, r, w, 2);
}

// The binary commands: request code, its response code, whether log lines
// may show its data, and what the fields of its response add to the answer
// (nullptr: nothing but the head).
struct BinaryCommand {
  const char *request;
  const char *response;
  bool protegido;
  bool evenOnError;  // fields read whatever the error code
  FieldReader fields;
};

const BinaryCommand kBinaryCommands[] = {
    {"EI", "EJ", false, false, generated_keys}, {"EK", "EL", false, true, loaded_key},
    {"EO", "EP", false, false, public_key_mac}, {"EQ", "ER", false, true, rest_copied},
    {"EW", "EX", true, false, signature},       {"EY", "EZ", true, false, nullptr},
    {"GI", "GJ", false, false, imported_key},   {"GK", "GL", false, false, exported_key},
    {"M0", "M1", true, false, one_iv_block},    {"M2", "M3", true, false, one_iv_block},
    {"M4", "M5", false, false, two_iv_block},
};

const BinaryCommand *by_request(const char *code) {
  for (const BinaryCommand &c : kBinaryCommands)
    if (same_code(code, c.request)) return &c;
  return nullptr;
}

const BinaryCommand *by_response(const char *code) {
  for (const BinaryCommand &c : kBinaryCommands)
    if (same_code(code, c.response)) return &c;
  return nullptr;
}

// The last log line of a binary answer: M1 and M3 show its first bytes,
// protected commands 8, others all of it.
void log_binary_answer(const char *rcode, bool protegido, const char *answer, int len) {
  if (same_code(rcode, "M1"))
    LOGF('D', kCmdbin, "Trama Len [%d] Data (por seguridad solo se muestran 8 bytes) [%8.8s]", len,
         answer);
  else if (same_code(rcode, "M3"))
    LOGF('D', kCmdbin, "Trama Len [%d] Data (solo se muestran 10 bytes) [%10.10s] ", len, answer);
  else if (protegido)
    LOGF('D', kCmdbin, "Trama Len [%d] Data [%.8s]", len, answer);
  else
    LOGF('D', kCmdbin, "Trama Len [%d] Data [%.*s]", len, len, answer);
}

}  // namespace

int es_cmdbin(const char *code) { return by_request(code) ? 1 : 0; }

int es_cmd_protegido(const char *code) {
  const BinaryCommand *c = by_request(code);
  return c && c->protegido ? 1 : 0;
}

int valida(const char *request, int requestLen, char *frame, int *frameLen, char *sequence,
           int binary, int protegido) {
  racal::OutsideCall outside;
  return valida(outside.ctx, request, requestLen, frame, frameLen, sequence, binary, protegido);
}

int valida(racal::CallContext &call, const char *request, int requestLen, char *frame,
           int *frameLen, char *sequence, int binary, int protegido) {
  if (requestLen < 8) {
    LOG('E', "Codigo errado");
    return -1;
  }
  char code[3] = {request[0], request[1], '\0'};
  std::memcpy(sequence, request + 2, 6);
  sequence[6] = '\0';
  LOG('D', "Flag comando protegido = [%d]", protegido);
  LOG('D', "Trama Entrada=[%.*s] ", shown(requestLen, protegido != 0), request);

  for (const BuilderEntry &b : kBuilders) {
    if (!same_code(code, b.code)) continue;
    if (same_code(code, "A0") || same_code(code, "M4"))
      LOG('D', "Trama %s [%.*s]", b.code, requestLen, request);
    int len = 0;
    int e = b.build(call, sequence, request + 8, requestLen - 8, frame, &len);
    if (e != 0) {
      LOG('E', "Error [%d] al generar trama [%s]", e, b.code);
      return e;
    }
    *frameLen = len;
    if (binary)
      LOG('D', "Longitud Trama Generada=[%d]", len);
    else
      LOG('D', "Trama Generada: Len[%d] Trama[%.*s]", len, shown(len, protegido != 0), frame);
    LOG('D', "secuencia [%s]", sequence);
    return 0;
  }
  LOG('E', "Codigo errado");
  return -1;
}

// Finds where the DER public key at the start of data ends, copies it whole to out and returns its
// length, or -1. The walk goes from the SEQUENCE header over the modulus INTEGER to the exponent
// INTEGER. Callers use the length to find what follows the key.
int getPublicKeyFromHSMResponse(const unsigned char *data, int available, unsigned char *out,
                                int outCap) {
  LOG('D', "Getting Public Key from...");
  if (available < 2) {
    LOG('E', "Sequence Identifier unknown [0x%X]", available > 0 ? data[0] : 0u);
    return -1;
  }
  LOG('D', "Sequence Identifier [0x%X]", data[0]);
  if (data[0] != 0x30) {
    LOG('E', "Sequence Identifier unknown [0x%X]", data[0]);
    return -1;
  }
  // Every offset below is checked against the bytes received before it is
  // read: a length that points past them ends the parse with -1.
  auto past = [&](long long end) {
    // end is the offset just behind the bytes wanted, so being equal to available is still inside.
    // It is 64 bits wide because a modulus length of four bytes can exceed an int.
    if (end <= available) return false;
    LOG('E', "Public Key len [%lld] past the response [%d]", end, available);
    return true;
  };
  // The SEQUENCE's own length is not used: only where its content starts
  // (after the length bytes of the long form).
  const unsigned b = data[1];
  LOG('D', "Byte Length [0x%X]", b);
  // In the long form the low bits of b count the length bytes. X'82' gives 130 - 126 = 4: the
  // identifier, X'82' itself and two length bytes come before the content.
  long long at = b >= 0x7F ? static_cast<long long>(b) - 126 : 2;
  if (past(at + 2)) return -1;
  LOG('D', "Integer Identifier [0x%X]", data[at]);
  if (data[at] != 0x02) {
    LOG('E', "Integer Identifier unknown [0x%X]", data[at]);
    return -1;
  }
  // Modulus length: below X'7F' the length itself, X'81'..X'84' the number
  // of length bytes that follow, most significant first.
  const unsigned m = data[at + 1];
  long long modulusLen = 0;
  at += 2;
  if (m < 0x7F) {
    modulusLen = m;
  } else if (m >= 0x81 && m <= 0x84) {
    const unsigned n = m - 0x80;
    if (past(at + n)) return -1;
    // Each step shifts in one more byte: X'82' followed by X'01' X'01' gives 1 * 256 + 1 = 257.
    for (unsigned i = 0; i < n; ++i) modulusLen = (modulusLen << 8) | data[at + i];
    at += n;
  } else {
    LOG('E', "Modulus length grater than sizeof(int)=[%d]", 4);
    return -1;
  }
  LOG('D', "Modulus length [0x%X]", m);
  LOG('D', "Modulus:  %lld bytes from", modulusLen);
  // The modulus is skipped unread. A length that is too large only moves the offset, and the next
  // check stops the parse before anything is read there.
  at += modulusLen;
  // The exponent's identifier (not tested) and its length byte e.
  if (past(at + 2)) return -1;
  LOG('D', "Integer Identifier [0x%X]", data[at]);
  const unsigned e = data[at + 1];
  LOG('D', "Exponent length [0x%02X]", e);
  // The key ends at the exponent's last byte; a length of 0 or 1 counts as
  // one byte of exponent.
  const long long eAt = at + 1;
  // Example: 30 81 89, 02 81 81, 129 modulus bytes, 02 03 and 01 00 01. The exponent's length byte
  // is at offset 136, so the key has 136 + 3 + 1 = 140 bytes.
  const long long total = e >= 2 ? eAt + e + 1 : eAt + 2;
  if (past(total)) return -1;
  // Fitting the response does not mean fitting the caller's buffer, so the capacity is checked
  // separately before the copy.
  if (total > outCap) {
    LOG('E', "Public Key len [%lld] larger than its buffer [%d]", total, outCap);
    return -1;
  }
  LOG('D', "Public Key len [%d]", static_cast<int>(total));
  std::memcpy(out, data, static_cast<std::size_t>(total));
  return static_cast<int>(total);
}

int arma_resp_err(const char *request, int requestLen, char *answer, const char *sequence,
                  int number) {
  char code[3] = {requestLen > 0 ? request[0] : ' ', requestLen > 1 ? request[1] : ' ', '\0'};
  bool protegido = es_cmd_protegido(code) != 0;
  LOG('D', " TramaIn[%.*s] ", shown(requestLen, protegido), request);
  const BinaryCommand *c = by_request(code);
  const char *answerCode = c ? c->response : "ZX";
  LOG('D', " codope[%s] ", answerCode);
  // Error numbers have two digits; anything else would not fit the field.
  if (number < 0 || number > 99) number = tolvex::kDrvLengthOutOfRange;
  std::snprintf(answer, 16, "%s%.6s%02d", answerCode, sequence, number);
  LOG('D', " TramaOut[%s] ", answer);
  return 0;
}

int arma_resp(const char *response, int responseLen, char *answer, int *answerLen,
              const char *sequence, const char *code) {
  LOG('D', " TramaIn[%.*s] sec[%s] cod_cmd[%s] xchg_key[%s]", responseLen, response, sequence,
      code, "");
  if (!has_error_code(response, responseLen)) return -1;
  ByteWriter w(answer, racal::kMaxAnswerLen);
  put_answer_head(w, response, sequence);
  LOG('D', "codope [%.2s]", response + 4);
  bool ok = response[6] == '0' && response[7] == '0';
  if (ok && same_code(response + 4, "A1")) {
    ByteReader r = response_fields(response, responseLen);
    const LmkKeyForm *form = nullptr;
    const char *key, *check;
    if (!take_lmk_key(r, &form, &key) || !r.take(6, &check)) return -1;
    w.put(form->a1Length);
    w.put(key, static_cast<std::size_t>(form->length));
    w.put(check, 6);
    w.put("0000000000");
    LOG('D', "temp1 [%.6s]", check);
  }
  if (!w.ok() || !w.terminate()) return -tolvex::kDrvAnswerTooLong;
  *answerLen = static_cast<int>(w.size());
  LOG('D', " TramaOut[%s] ", answer);
  return 0;
}

int arma_resp_cmdbin(const char *response, int responseLen, char *answer, int *answerLen,
                     const char *sequence, const char *code, const char *request,
                     int requestLen) {
  bool protegido = es_cmd_protegido(code) != 0;
  LOG('D', " LenTramaIn[%d] TramaIn[%.*s] cod_cmd[%s]", responseLen,
      responseLen < 8 ? (responseLen > 0 ? responseLen : 0) : 8, response, code);
  if (!protegido) muestra_hex_log(response, responseLen, "DEB");
  if (!has_error_code(response, responseLen)) {
    LOG('E', "Respuesta del HSM sin codigo de error [%d]", responseLen);
    return -1;
  }
  char rcode[3] = {response[4], response[5], '\0'};
  LOG('D', "codope [%s]", rcode);
  LOG('D', "codresp [%.2s]", response + 6);

  ByteWriter w(answer, racal::kMaxAnswerLen);
  put_answer_head(w, response, sequence);
  // An HSM error: the answer carries its code; the fields of a refused
  // request are not read (EL and ER copy theirs all the same).
  const bool ok = response[6] == '0' && response[7] == '0';
  const BinaryCommand *c = by_response(rcode);
  Fields f = Fields::kWritten;
  if (c && c->fields && (ok || c->evenOnError)) {
    ByteReader r = response_fields(response, responseLen);
    f = c->fields({response, responseLen, request, requestLen}, r, w);
  }
  if (f == Fields::kFailed) return -1;
  if (f == Fields::kOutside) {
    LOG('E', "Campos de la respuesta [%s] fuera de la trama recibida [%d]", rcode, responseLen);
    return -1;
  }
  if (!w.ok() || !w.terminate()) {
    LOG('E', "Respuesta [%s] no cabe en la trama de salida [%d]", rcode, racal::kMaxAnswerLen);
    return -tolvex::kDrvAnswerTooLong;
  }
  *answerLen = static_cast<int>(w.size());
  log_binary_answer(rcode, protegido, answer, *answerLen);
  return 0;
}
