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

struct BuilderEntry {
  const char *code;
  Builder build;
};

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

bool same_code(const char *a, const char *b) { return a[0] == b[0] && a[1] == b[1]; }

bool in_set(const char *code, const char *const *set, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (same_code(code, set[i])) return true;
  return false;
}

// Bytes of a request or frame a log line may show.
int shown(int len, bool protegido) {
  if (len < 0) return 0;
  return protegido && len > 8 ? 8 : len;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The bytes of a response that carry its fields: from position 9 to the
// delimiter of the trailer (any non-zero byte, as check_msg_req_rsp takes
// it), or to the end when a refused request came back without one.
ByteReader response_fields(const char *response, int responseLen) {
  int end = responseLen;
  if (responseLen >= 16 && response[responseLen - 8] != '\0') end = responseLen - 8;
  return ByteReader(response + 8, end > 8 ? static_cast<std::size_t>(end - 8) : 0);
}

// Length of the key under the LMK that starts with c.
int lmk_key_length(char c) { return c == 'T' ? 49 : c == 'U' ? 33 : 16; }

}  // namespace

int es_cmdbin(const char *code) {
  static const char *const kBinary[] = {"EI", "EK", "EO", "EQ", "EW", "EY",
                                        "GI", "GK", "M0", "M2", "M4"};
  return in_set(code, kBinary, sizeof kBinary / sizeof kBinary[0]) ? 1 : 0;
}

int es_cmd_protegido(const char *code) {
  static const char *const kProtected[] = {"EW", "EY", "M0", "M2"};
  return in_set(code, kProtected, sizeof kProtected / sizeof kProtected[0]) ? 1 : 0;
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
    if (end <= available) return false;
    LOG('E', "Public Key len [%lld] past the response [%d]", end, available);
    return true;
  };
  // The SEQUENCE's own length is not used: only where its content starts
  // (after the length bytes of the long form).
  const unsigned b = data[1];
  LOG('D', "Byte Length [0x%X]", b);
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
    for (unsigned i = 0; i < n; ++i) modulusLen = (modulusLen << 8) | data[at + i];
    at += n;
  } else {
    LOG('E', "Modulus length grater than sizeof(int)=[%d]", 4);
    return -1;
  }
  LOG('D', "Modulus length [0x%X]", m);
  LOG('D', "Modulus:  %lld bytes from", modulusLen);
  at += modulusLen;
  // The exponent's identifier (not tested) and its length byte e.
  if (past(at + 2)) return -1;
  LOG('D', "Integer Identifier [0x%X]", data[at]);
  const unsigned e = data[at + 1];
  LOG('D', "Exponent length [0x%02X]", e);
  // The key ends at the exponent's last byte; a length of 0 or 1 counts as
  // one byte of exponent.
  const long long eAt = at + 1;
  const long long total = e >= 2 ? eAt + e + 1 : eAt + 2;
  if (past(total)) return -1;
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
  static const char *const kPairs[][2] = {
      {"EI", "EJ"}, {"EK", "EL"}, {"EO", "EP"}, {"EQ", "ER"}, {"EW", "EX"}, {"EY", "EZ"},
      {"GI", "GJ"}, {"GK", "GL"}, {"M0", "M1"}, {"M2", "M3"}, {"M4", "M5"},
  };
  char code[3] = {requestLen > 0 ? request[0] : ' ', requestLen > 1 ? request[1] : ' ', '\0'};
  bool protegido = es_cmd_protegido(code) != 0;
  LOG('D', " TramaIn[%.*s] ", shown(requestLen, protegido), request);
  const char *answerCode = "ZX";
  for (const auto &p : kPairs)
    if (same_code(code, p[0])) answerCode = p[1];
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
  if (responseLen < 8 || !is_digit(response[6]) || !is_digit(response[7])) return -1;
  ByteWriter w(answer, racal::kMaxAnswerLen);
  w.put(response + 4, 2);
  w.put(sequence, 6);
  w.put(response + 6, 2);
  LOG('D', "codope [%.2s]", response + 4);
  bool ok = response[6] == '0' && response[7] == '0';
  if (ok && same_code(response + 4, "A1")) {
    ByteReader r = response_fields(response, responseLen);
    const char *key, *check;
    if (r.empty()) return -1;
    char first = *r.ptr();
    int keyLen = lmk_key_length(first);
    if (!r.take(static_cast<std::size_t>(keyLen), &key) || !r.take(6, &check)) return -1;
    w.put(first == 'T' ? "49" : first == 'U' ? "33" : "16");
    w.put(key, static_cast<std::size_t>(keyLen));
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
  if (responseLen < 8 || !is_digit(response[6]) || !is_digit(response[7])) {
    LOG('E', "Respuesta del HSM sin codigo de error [%d]", responseLen);
    return -1;
  }
  char rcode[3] = {response[4], response[5], '\0'};
  char ecode[3] = {response[6], response[7], '\0'};
  LOG('D', "codope [%s]", rcode);
  LOG('D', "codresp [%s]", ecode);

  ByteWriter w(answer, racal::kMaxAnswerLen);
  w.put(rcode, 2);
  w.put(sequence, 6);
  w.put(ecode, 2);
  bool ok = ecode[0] == '0' && ecode[1] == '0';
  ByteReader r = response_fields(response, responseLen);
  bool parsed = true;

  if (same_code(rcode, "EL") || same_code(rcode, "ER")) {
    // The response from position 9 on, trailer included, unchanged.
    w.put(response + 8, static_cast<std::size_t>(responseLen - 8));
    if (same_code(rcode, "EL")) {
      LOG('D', "trama_out [%.*s]", static_cast<int>(w.size()), answer);
      LOG('D', "Trama rpta len [%d]", static_cast<int>(w.size()));
      LOG('D', "Trama rpta [%.*s]", static_cast<int>(w.size()), answer);
    } else {
      LOG('D', "trama_out [%.10s]", answer);
    }
  } else if (!ok) {
    // An HSM error: the answer carries its code; the fields of a refused
    // request are not read.
  } else if (same_code(rcode, "EJ")) {
    unsigned char pub[racal::kWorkBufSize];
    int pubLen = getPublicKeyFromHSMResponse(reinterpret_cast<const unsigned char *>(r.ptr()),
                                             static_cast<int>(r.remaining()), pub, sizeof pub);
    const char *priv = nullptr;
    int privLen = 0;
    if (pubLen < 0) {
      LOG('E', "Error getting Public Key...");
      return -1;
    }
    r.skip(static_cast<std::size_t>(pubLen));
    parsed = r.decimal(4, &privLen) && r.take(static_cast<std::size_t>(privLen), &priv);
    if (parsed) {
      w.putf("%04d", pubLen * 2);
      std::size_t hexAt = w.size();
      w.put_hex(pub, static_cast<std::size_t>(pubLen));
      if (w.ok()) LOG('D', "Public Key Hex: [%.*s]", pubLen * 2, answer + hexAt);
      w.putf("%04d", privLen * 2);
      hexAt = w.size();
      w.put_hex(priv, static_cast<std::size_t>(privLen));
      if (w.ok()) LOG('D', "Private Key: [%.*s]", privLen * 2, answer + hexAt);
    }
  } else if (same_code(rcode, "EX") || same_code(rcode, "GL")) {
    int n = 0;
    const char *bytes = nullptr;
    parsed = r.decimal(4, &n) && r.take(static_cast<std::size_t>(n), &bytes);
    if (parsed && same_code(rcode, "EX") && !r.empty()) {
      // The signature is the last field of EX: a length that leaves bytes
      // before the trailer does not describe the response.
      LOG('E', "Firma de [%d] bytes que no cubre los [%d] bytes de la respuesta", n,
          n + static_cast<int>(r.remaining()));
      parsed = false;
    }
    if (parsed) {
      if (same_code(rcode, "GL")) w.put("0000000000000000");
      w.putf("%04d", n * 2);
      w.put_hex(bytes, static_cast<std::size_t>(n));
    }
  } else if (same_code(rcode, "EP")) {
    const char *mac = nullptr;
    parsed = r.take(4, &mac);
    if (parsed) {
      w.put_hex(mac, 4);
      unsigned char pub[racal::kWorkBufSize];
      int pubLen = getPublicKeyFromHSMResponse(reinterpret_cast<const unsigned char *>(r.ptr()),
                                               static_cast<int>(r.remaining()), pub, sizeof pub);
      LOG('D', "Longitud DER Enconding Public Key [%d]", pubLen);
    }
  } else if (same_code(rcode, "EZ")) {
    // nothing but the header
  } else if (same_code(rcode, "GJ")) {
    const char *key = nullptr, *check = nullptr;
    char first = r.empty() ? '\0' : *r.ptr();
    int keyLen = lmk_key_length(first);
    parsed = r.take(static_cast<std::size_t>(keyLen), &key) && r.take(16, &check);
    if (parsed) {
      w.put("0000000000000000");
      w.put(first == 'T' ? "249" : first == 'U' ? "133" : "016");
      w.put(key, static_cast<std::size_t>(keyLen));
      w.put(check, 16);
    }
  } else if (same_code(rcode, "M1") || same_code(rcode, "M3") || same_code(rcode, "M5")) {
    int ivCount = same_code(rcode, "M5") ? 2 : 1;
    bool zeroIv = requestLen >= 10 && request[8] == '0' && request[9] == '0';
    const char *iv[2] = {"0000000000000000", "0000000000000000"};
    if (!zeroIv)
      for (int i = 0; i < ivCount && parsed; ++i) parsed = r.take(16, &iv[i]);
    int msgLen = 0;
    const char *msg = nullptr;
    parsed = parsed && r.hex_number(4, &msgLen) && r.take(static_cast<std::size_t>(msgLen), &msg);
    if (parsed) {
      LOG('D', "nlenmsg[%d]", msgLen);
      for (int i = 0; i < ivCount; ++i) w.put(iv[i], 16);
      w.putf("%04d", msgLen);
      w.put(msg, static_cast<std::size_t>(msgLen));
    }
  }
  if (!parsed) {
    LOG('E', "Campos de la respuesta [%s] fuera de la trama recibida [%d]", rcode, responseLen);
    return -1;
  }
  if (!w.ok() || !w.terminate()) {
    LOG('E', "Respuesta [%s] no cabe en la trama de salida [%d]", rcode, racal::kMaxAnswerLen);
    return -tolvex::kDrvAnswerTooLong;
  }
  *answerLen = static_cast<int>(w.size());
  if (same_code(rcode, "M1"))
    LOG('D', "Trama Len [%d] Data (por seguridad solo se muestran 8 bytes) [%8.8s]", *answerLen,
        answer);
  else if (same_code(rcode, "M3"))
    LOG('D', "Trama Len [%d] Data (solo se muestran 10 bytes) [%10.10s] ", *answerLen, answer);
  else if (protegido)
    LOG('D', "Trama Len [%d] Data [%.8s]", *answerLen, answer);
  else
    LOG('D', "Trama Len [%d] Data [%.*s]", *answerLen, *answerLen, answer);
  return 0;
}
