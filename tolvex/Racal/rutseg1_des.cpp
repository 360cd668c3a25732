// rutseg1_des.cpp - builders of the DES key and data-block commands A0, M0,
// M2, M4, GK and GI.
#include <cstdio>
#include <cstring>

#include "Racal/call_context.h"
#include "Racal/frame_util.h"
#include "Racal/rutseg1.h"
#include "Racal/varios.h"
#include "common/log.h"
#include "platform.h"

using racal::FieldReader;
using racal::close_frame;
using racal::finish_frame;
using racal::kMaxFrameLen;
using tolvex::ByteWriter;

namespace {

// Key type of A0, M0, M2 and M4 by its selector.
const char *des_key_type(char selector) {
  if (selector == '1') return "00B";
  if (selector == '2') return "00A";
  return nullptr;
}

// One key field of a data-block request: location selector, BIN, the byte
// skipped after it, the 2-digit key length and the key.
struct KeyField {
  char type = 0;
  char location = 0;
  char bin[12] = {0};
  const char *key = nullptr;
  int keyLen = 0;
};

bool read_key_field(FieldReader &f, KeyField *k, bool withType) {
  const char *p;
  if (withType) {
    if (!f.take(1, &p)) return false;
    k->type = p[0];
  }
  if (!f.take(1, &p)) return false;
  k->location = p[0];
  if (!f.text(11, k->bin) || !f.take(1, &p)) return false;
  return f.decimal(2, &k->keyLen) && f.take(k->keyLen, &k->key);
}

// resolve_key's result for a location selector that is neither "1" nor "2"
// (kept apart from the driver error numbers, which are positive).
constexpr int kBadLocation = -100;

// Resolves the key of a field into out (100 bytes): the BIN's DEK for
// location "1", the request's key for "2". Keys pass as they stand (the HSM
// judges their form and answers with its own error code). 0; -1 when the
// DEK is missing or its row could not be composed (no key text);
// kBadLocation for another location.
int resolve_key(racal::CallContext &call, const KeyField &k, char *out, int *outLen,
                char *checkValue) {
  if (k.location == '1') {
    char cv[49] = {0};
    if (getDEKKey(call, k.bin, out, cv) != 0) return -1;
    if (checkValue) std::memcpy(checkValue, cv, sizeof cv);
    *outLen = static_cast<int>(std::strlen(out));
    if (*outLen == 0) {
      LOG('E', "Error, la clave DEK del BIN [%s] esta vacia", k.bin);
      return -1;
    }
    return 0;
  }
  if (k.location == '2') {
    std::memcpy(out, k.key, static_cast<std::size_t>(k.keyLen));
    out[k.keyLen] = '\0';
    *outLen = k.keyLen;
    return 0;
  }
  return kBadLocation;
}

// The key type and the key of one field of a data-block request.
struct DesKey {
  const char *type = nullptr;
  char key[100];
  int len = 0;
};

// The key type and the key of a data-block frame.
void put_key(ByteWriter &w, const DesKey &key) {
  w.put(key.type);
  w.put(key.key, static_cast<std::size_t>(key.len));
}

// Every data-block mode but "00" carries an IV.
bool mode_has_iv(const char *mode) { return std::memcmp(mode, "00", 2) != 0; }

// Fills out for the builder func: an unknown key type logs "Error datos
// entrada <typeName>[%c]" and gives typeError, an unknown location logs
// "Error datos entrada <locationName>[%c]" and gives -1; otherwise
// resolve_key's result.
int des_key(racal::CallContext &call, const char *func, const KeyField &k, const char *typeName,
            int typeError, const char *locationName, DesKey *out) {
  out->type = des_key_type(k.type);
  if (!out->type) {
    LOGF('E', func, "Error datos entrada %s[%c]", typeName, k.type);
    return typeError;
  }
  int rc = resolve_key(call, k, out->key, &out->len, nullptr);
  if (rc == kBadLocation) {
    LOGF('E', func, "Error datos entrada %s[%c]", locationName, k.location);
    return -1;
  }
  return rc;
}

// The end of an M0, M2 or M4 frame: the data length as "%04X", the data,
// the LMK identifier and the trace; logged for the builder func.
int close_data_block(racal::CallContext &call, ByteWriter &w, const char *data, int dataLen,
                     const char *sequence, int *frameLen, const char *func, const char *command,
                     bool dump) {
  char lenHex[8];
  std::snprintf(lenHex, sizeof lenHex, "%04X", static_cast<unsigned>(dataLen));
  w.put(lenHex);
  w.put(data, static_cast<std::size_t>(dataLen));
  int rc = close_frame(call, w, "%", sequence, frameLen);
  if (rc != 0) return rc;
  LOGF('D', func, "nLenMsgIn[%d] nLenMsgInHex[%s]", dataLen, lenHex);
  racal::log_frame(func, command, w.data(), *frameLen, dump);
  return 0;
}

// An M0 or M2 frame: the command, the mode, the input and output formats,
// the key, the IV unless the mode is "00", then the data; logged for the
// builder func under the command's last two letters.
int single_key_block(racal::CallContext &call, const char *command, const char *mode,
                     const char formats[2], const DesKey &key, const char *iv, const char *data,
                     int dataLen, const char *sequence, char *frame, int *frameLen,
                     const char *func) {
  ByteWriter w(frame, kMaxFrameLen);
  w.put(command);
  w.put(mode, 2);
  w.put(formats, 2);
  put_key(w, key);
  if (mode_has_iv(mode)) w.put(iv, 16);
  return close_data_block(call, w, data, dataLen, sequence, frameLen, func,
                          command + std::strlen(command) - 2, false);
}

}  // namespace

int getDEKKey(racal::CallContext &call, const char *bin, char *key, char *checkValue) {
  char trimmed[12];
  std::memcpy(trimmed, bin, 11);
  trimmed[11] = '\0';
  trim(trimmed);
  // A row the manager cannot compose leaves the outputs as they were: start
  // from empty texts, which the key check then refuses.
  std::memset(key, 0, 50);
  std::memset(checkValue, 0, 49);
  if (call.keys().getDEKKey(call, trimmed, nullptr, key, checkValue) != 0) {
    LOG('E', "Error, no se encontro clave DEK para el BIN [%s][%s]", bin, trimmed);
    return -1;
  }
  LOG('D', "szDEKKey[%s], szDEKKeyChkVal[%s]", key, checkValue);
  return 0;
}

int arma_trama_genera_ran_key(racal::CallContext &call, const char *sequence, const char *fields,
                              int fieldsLen, char *frame, int *frameLen) {
  FieldReader f(fields, fieldsLen);
  char typeSel[2], lenSel[2];
  if (!f.text(1, typeSel) || !f.text(1, lenSel)) return f.error();
  LOG('D', "szkey_type [%s]", typeSel);
  LOG('D', "szlong_type [%s]", lenSel);
  const char *type = des_key_type(typeSel[0]);
  const char *scheme = lenSel[0] == '0' ? "Z" : lenSel[0] == '1' ? "U" : lenSel[0] == '2' ? "T" : nullptr;
  if (!type || !scheme) return -1;
  ByteWriter w(frame, kMaxFrameLen);
  w.put("gkeyA00");
  w.put(type);
  w.put(scheme);
  return finish_frame(call, w, "%", sequence, frameLen, __func__, "A0", true);
}

int arma_trama_encrypt_data_block(racal::CallContext &call, const char *sequence,
                                  const char *fields, int fieldsLen, char *frame, int *frameLen) {
  FieldReader f(fields, fieldsLen);
  const char *mode, *format, *iv, *data;
  KeyField k;
  int dataLen = 0;
  if (!f.take(2, &mode) || !f.take(1, &format) || !read_key_field(f, &k, true) ||
      !f.take(16, &iv) || !f.decimal(4, &dataLen) || !f.take(dataLen, &data))
    return f.error();

  int result = 0;
  if (format[0] == '2') {
    if (dataLen % 8 == 0) {
      LOG('D', "Se llevan los datos a cifrar de texto a binario");
    } else {
      LOG('E', "La longitud debe ser multiplo de 8");
      result = 6;
    }
  } else if (format[0] == '1') {
    if (dataLen % 16 == 0) {
      LOG('D', "Se llevan los datos a cifrar de hexa a binario");
    } else {
      LOG('E', "La longitud debe ser multiplo de 16");
      result = 6;
    }
  } else {
    LOG('E', "Error datos entrada Formato[%c] Len[%d]", format[0], dataLen);
    result = 3;
  }
  LOG('D', "nLenMsgIn[%d]", dataLen);
  if (result != 0) return result;

  DesKey key;
  int rc = des_key(call, __func__, k, "TipoClave", 15, "TipoUbicacion", &key);
  if (rc != 0) return rc;
  const char formats[2] = {format[0], '1'};
  return single_key_block(call, "cmsgM0", mode, formats, key, iv, data, dataLen, sequence, frame,
                          frameLen, __func__);
}

int arma_trama_decrypt_data_block(racal::CallContext &call, const char *sequence,
                                  const char *fields, int fieldsLen, char *frame, int *frameLen) {
  FieldReader f(fields, fieldsLen);
  const char *mode, *inFormat, *outFormat, *iv, *data;
  KeyField k;
  int dataLen = 0;
  if (!f.take(2, &mode) || !f.take(1, &inFormat) || !f.take(1, &outFormat) ||
      !read_key_field(f, &k, true) || !f.take(16, &iv) || !f.decimal(4, &dataLen) ||
      !f.take(dataLen, &data))
    return f.error();

  if (inFormat[0] != '1') {
    LOG('E', "Error datos entrada Formato[%c] Len[%d]", inFormat[0], dataLen);
    LOG('D', "nLenMsgIn[%d]", dataLen);
    return -1;
  }
  LOG('D', "nLenMsgIn[%d]", dataLen);
  if (dataLen % 16 != 0) return -1;

  DesKey key;
  int rc = des_key(call, __func__, k, "TipoClave", -1, "TipoUbicacionClave", &key);
  if (rc != 0) return rc;
  const char formats[2] = {inFormat[0], outFormat[0]};
  return single_key_block(call, "dmsgM2", mode, formats, key, iv, data, dataLen, sequence, frame,
                          frameLen, __func__);
}

int arma_trama_translate_data_block(racal::CallContext &call, const char *sequence,
                                    const char *fields, int fieldsLen, char *frame, int *frameLen) {
  FieldReader f(fields, fieldsLen);
  const char *mode, *srcIv, *dstIv, *data;
  KeyField src, dst;
  int dataLen = 0;
  if (!f.take(2, &mode) || !read_key_field(f, &src, true) || !read_key_field(f, &dst, true) ||
      !f.take(16, &srcIv) || !f.take(16, &dstIv) || !f.decimal(4, &dataLen) ||
      !f.take(dataLen, &data))
    return f.error();
  if (dataLen % 16 != 0) {
    LOG('D', "nLenMsgIn[%d]", dataLen);
    return -1;
  }

  DesKey srcKey, dstKey;
  int rc = des_key(call, __func__, src, "TipoClaveOrigen", -1, "TipoUbicacionOri", &srcKey);
  if (rc != 0) return rc;
  rc = des_key(call, __func__, dst, "TipoClaveDestino", -1, "TipoUbicacionDes", &dstKey);
  if (rc != 0) return rc;

  ByteWriter w(frame, kMaxFrameLen);
  w.put("tmsgM4");
  w.put(mode, 2);
  w.put(mode, 2);
  w.put("11");
  put_key(w, srcKey);
  put_key(w, dstKey);
  if (mode_has_iv(mode)) {
    w.put(srcIv, 16);
    w.put(dstIv, 16);
  }
  return close_data_block(call, w, data, dataLen, sequence, frameLen, __func__, "M4", true);
}

int arma_trama_export_des_key_to_public_key(racal::CallContext &call, const char *sequence,
                                            const char *fields, int fieldsLen, char *frame,
                                            int *frameLen) {
  FieldReader f(fields, fieldsLen);
  KeyField k;
  const char *kcvField, *p;
  if (!f.take(1, &p)) return f.error();
  k.type = p[0];
  if (!read_key_field(f, &k, false) || !f.take(16, &kcvField)) return f.error();
  const char *type = k.type == '1' ? "3200" : k.type == '2' ? "3000" : nullptr;
  if (!type) {
    LOG('E', "Error datos entrada TipoClave[%c]", k.type);
    return -1;
  }
  // The public key comes before the MAC in the request, after it in the
  // frame.
  int pubHexLen = 0;
  char pub[racal::kWorkBufSize];
  ByteWriter pubW(pub, sizeof pub);
  if (!f.decimal(4, &pubHexLen) || !f.hex_into(pubHexLen, pubW)) return f.error();
  char mac[4];
  ByteWriter macW(mac, sizeof mac);
  if (!f.hex_into(8, macW)) return f.error();

  char key[100] = {0};
  char checkValue[49] = {0};
  int keyLen = 0;
  if (k.location == '1') {
    int rc = resolve_key(call, k, key, &keyLen, checkValue);
    if (rc != 0) return rc;
  } else {
    std::memcpy(key, k.key, static_cast<std::size_t>(k.keyLen));
    keyLen = k.keyLen;
    // The request's check value as text: up to its first NUL, if any.
    std::size_t n = 0;
    while (n < 16 && kcvField[n]) ++n;
    std::memcpy(checkValue, kcvField, n);
  }
  // Right-aligned in 16 characters and cut there ("%16.16s"): a full field
  // travels unchanged, blanks and all.
  char kcv[17];
  std::snprintf(kcv, sizeof kcv, "%16.16s", checkValue);

  ByteWriter w(frame, kMaxFrameLen);
  w.put("expkGK0101");
  w.put(type);
  // Key scheme by the key's first character, as the HSM writes it.
  w.put(key[0] == 'T' ? "2" : key[0] == 'U' ? "1" : "0");
  w.put(key, static_cast<std::size_t>(keyLen));
  w.put(kcv, 16);
  w.put(mac, 4);
  w.put(pub, pubW.size());
  w.put(";03");
  return finish_frame(call, w, nullptr, sequence, frameLen, __func__, "GK", true);
}

int arma_trama_import_des_key_from_public_key(racal::CallContext &call, const char *sequence,
                                              const char *fields, int fieldsLen, char *frame,
                                              int *frameLen) {
  FieldReader f(fields, fieldsLen);
  const char *typeSel, *selector;
  int encHexLen = 0;
  if (!f.take(1, &typeSel) || !f.decimal(4, &encHexLen)) return f.error();
  ByteWriter w(frame, kMaxFrameLen);
  w.put("impkGI0101");
  w.put(typeSel[0] == '1' ? "3200" : "3000");
  w.putf("%04d", encHexLen / 2);
  if (!f.hex_into(encHexLen, w) || !f.take(2, &selector) ||
      !racal::put_key_selector(f, w, selector, __func__))
    return f.error();
  w.put(";TT1=03");
  return finish_frame(call, w, "%", sequence, frameLen, __func__, "GI", true);
}
