// rutseg1_des.cpp - builders of the DES key and data-block commands A0, M0,
// M2, M4, GK and GI.
#include <cstdio>
#include <cstring>

#include "Db/OleDBManager.h"
#include "Racal/frame_util.h"
#include "Racal/rutseg1.h"
#include "Racal/varios.h"
#include "common/log.h"
#include "platform.h"

using racal::FieldReader;
using racal::close_frame;
using racal::kMaxFrameLen;
using tolvex::ByteWriter;

namespace {

// Key type of A0, M0, M2 and M4 by its selector.
const char *des_key_type(char selector) {
  if (selector == '1') return "00B";
  if (selector == '2') return "00A";
  return nullptr;
}

// A key under the LMK: 16 hexadecimal characters, "U" and 32, or "T" and 48.
// The HSM finds the end of the key by its first character, so a key of
// another form would shift every later field. 0, or the driver error.
int check_lmk_key(const char *key, int len) {
  int start = 0;
  int want = 16;
  if (len > 0 && (key[0] == 'U' || key[0] == 'u')) {
    start = 1;
    want = 33;
  } else if (len > 0 && (key[0] == 'T' || key[0] == 't')) {
    start = 1;
    want = 49;
  }
  if (len != want) return tolvex::kDrvLengthOutOfRange;
  for (int i = start; i < len; ++i)
    if (racal::hex_value(static_cast<unsigned char>(key[i])) < 0)
      return tolvex::kDrvInvalidCharacter;
  return 0;
}

int check_hex(const char *text, int len) {
  for (int i = 0; i < len; ++i)
    if (racal::hex_value(static_cast<unsigned char>(text[i])) < 0)
      return tolvex::kDrvInvalidCharacter;
  return 0;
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

// Resolves the key of a field into out (50 bytes): the BIN's DEK for
// location "1", the request's key for "2". 0; -1 when the DEK is missing or
// malformed; kBadLocation for another location; or the driver error of a
// bad key.
int resolve_key(const KeyField &k, char *out, int *outLen, char *checkValue) {
  if (k.location == '1') {
    char cv[49] = {0};
    if (getDEKKey(k.bin, out, cv) != 0) return -1;
    if (checkValue) std::memcpy(checkValue, cv, sizeof cv);
    *outLen = static_cast<int>(std::strlen(out));
    return check_lmk_key(out, *outLen) == 0 ? 0 : -1;
  }
  if (k.location == '2') {
    int rc = check_lmk_key(k.key, k.keyLen);
    if (rc != 0) return rc;
    std::memcpy(out, k.key, static_cast<std::size_t>(k.keyLen));
    out[k.keyLen] = '\0';
    *outLen = k.keyLen;
    return 0;
  }
  return kBadLocation;
}

}  // namespace

int getDEKKey(const char *bin, char *key, char *checkValue) {
  char trimmed[12];
  std::memcpy(trimmed, bin, 11);
  trimmed[11] = '\0';
  trim(trimmed);
  // A row the manager cannot compose leaves the outputs as they were: start
  // from empty texts, which the key check then refuses.
  std::memset(key, 0, 50);
  std::memset(checkValue, 0, 49);
  if (theDB().getDEKKey(trimmed, nullptr, key, checkValue) != 0) {
    LOG('E', "Error, no se encontro clave DEK para el BIN [%s][%s]", bin, trimmed);
    return -1;
  }
  LOG('D', "szDEKKey[%s], szDEKKeyChkVal[%s]", key, checkValue);
  return 0;
}

int arma_trama_genera_ran_key(const char *sequence, const char *fields, int fieldsLen,
                              char *frame, int *frameLen) {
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
  int rc = close_frame(w, "%", sequence, frameLen);
  if (rc != 0) return rc;
  LOG('D', "Longitud comando A0: [%d]", *frameLen);
  muestra_hex_log(frame, *frameLen, "DEB");
  return 0;
}

int arma_trama_encrypt_data_block(const char *sequence, const char *fields, int fieldsLen,
                                  char *frame, int *frameLen) {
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

  const char *type = des_key_type(k.type);
  if (!type) {
    LOG('E', "Error datos entrada TipoClave[%c]", k.type);
    return 15;
  }
  char key[100];
  int keyLen = 0;
  int rc = resolve_key(k, key, &keyLen, nullptr);
  if (rc == kBadLocation) {
    LOG('E', "Error datos entrada TipoUbicacion[%c]", k.location);
    return -1;
  }
  if (rc != 0) return rc;
  bool withIv = std::memcmp(mode, "00", 2) != 0;
  if (withIv && check_hex(iv, 16) != 0) return tolvex::kDrvInvalidCharacter;

  ByteWriter w(frame, kMaxFrameLen);
  w.put("cmsgM0");
  w.put(mode, 2);
  w.put(format, 1);
  w.put("1");
  w.put(type);
  w.put(key, static_cast<std::size_t>(keyLen));
  if (withIv) w.put(iv, 16);
  char lenHex[8];
  std::snprintf(lenHex, sizeof lenHex, "%04X", static_cast<unsigned>(dataLen));
  w.put(lenHex);
  w.put(data, static_cast<std::size_t>(dataLen));
  rc = close_frame(w, "%", sequence, frameLen);
  if (rc != 0) return rc;
  LOG('D', "nLenMsgIn[%d] nLenMsgInHex[%s]", dataLen, lenHex);
  LOG('D', "Longitud comando M0: [%d]", *frameLen);
  return 0;
}

int arma_trama_decrypt_data_block(const char *sequence, const char *fields, int fieldsLen,
                                  char *frame, int *frameLen) {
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

  const char *type = des_key_type(k.type);
  if (!type) {
    LOG('E', "Error datos entrada TipoClave[%c]", k.type);
    return -1;
  }
  char key[100];
  int keyLen = 0;
  int rc = resolve_key(k, key, &keyLen, nullptr);
  if (rc == kBadLocation) {
    LOG('E', "Error datos entrada TipoUbicacionClave[%c]", k.location);
    return -1;
  }
  if (rc != 0) return rc;
  bool withIv = std::memcmp(mode, "00", 2) != 0;
  if (withIv && check_hex(iv, 16) != 0) return tolvex::kDrvInvalidCharacter;

  ByteWriter w(frame, kMaxFrameLen);
  w.put("dmsgM2");
  w.put(mode, 2);
  w.put(inFormat, 1);
  w.put(outFormat, 1);
  w.put(type);
  w.put(key, static_cast<std::size_t>(keyLen));
  if (withIv) w.put(iv, 16);
  char lenHex[8];
  std::snprintf(lenHex, sizeof lenHex, "%04X", static_cast<unsigned>(dataLen));
  w.put(lenHex);
  w.put(data, static_cast<std::size_t>(dataLen));
  rc = close_frame(w, "%", sequence, frameLen);
  if (rc != 0) return rc;
  LOG('D', "nLenMsgIn[%d] nLenMsgInHex[%s]", dataLen, lenHex);
  LOG('D', "Longitud comando M2: [%d]", *frameLen);
  return 0;
}

int arma_trama_translate_data_block(const char *sequence, const char *fields, int fieldsLen,
                                    char *frame, int *frameLen) {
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

  const char *srcType = des_key_type(src.type);
  if (!srcType) {
    LOG('E', "Error datos entrada TipoClaveOrigen[%c]", src.type);
    return -1;
  }
  char srcKey[100], dstKey[100];
  int srcKeyLen = 0, dstKeyLen = 0;
  int rc = resolve_key(src, srcKey, &srcKeyLen, nullptr);
  if (rc == kBadLocation) {
    LOG('E', "Error datos entrada TipoUbicacionOri[%c]", src.location);
    return -1;
  }
  if (rc != 0) return rc;
  const char *dstType = des_key_type(dst.type);
  if (!dstType) {
    LOG('E', "Error datos entrada TipoClaveDestino[%c]", dst.type);
    return -1;
  }
  rc = resolve_key(dst, dstKey, &dstKeyLen, nullptr);
  if (rc == kBadLocation) {
    LOG('E', "Error datos entrada TipoUbicacionDes[%c]", dst.location);
    return -1;
  }
  if (rc != 0) return rc;
  bool withIv = std::memcmp(mode, "00", 2) != 0;
  if (withIv && (check_hex(srcIv, 16) != 0 || check_hex(dstIv, 16) != 0))
    return tolvex::kDrvInvalidCharacter;

  ByteWriter w(frame, kMaxFrameLen);
  w.put("tmsgM4");
  w.put(mode, 2);
  w.put(mode, 2);
  w.put("11");
  w.put(srcType);
  w.put(srcKey, static_cast<std::size_t>(srcKeyLen));
  w.put(dstType);
  w.put(dstKey, static_cast<std::size_t>(dstKeyLen));
  if (withIv) {
    w.put(srcIv, 16);
    w.put(dstIv, 16);
  }
  char lenHex[8];
  std::snprintf(lenHex, sizeof lenHex, "%04X", static_cast<unsigned>(dataLen));
  w.put(lenHex);
  w.put(data, static_cast<std::size_t>(dataLen));
  rc = close_frame(w, "%", sequence, frameLen);
  if (rc != 0) return rc;
  LOG('D', "nLenMsgIn[%d] nLenMsgInHex[%s]", dataLen, lenHex);
  LOG('D', "Longitud comando M4: [%d]", *frameLen);
  muestra_hex_log(frame, *frameLen, "DEB");
  return 0;
}

int arma_trama_export_des_key_to_public_key(const char *sequence, const char *fields,
                                            int fieldsLen, char *frame, int *frameLen) {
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

  char key[100];
  char checkValue[49] = {0};
  int keyLen = 0;
  if (k.location == '1') {
    int rc = resolve_key(k, key, &keyLen, checkValue);
    if (rc != 0) return rc;
  } else {
    int rc = check_lmk_key(k.key, k.keyLen);
    if (rc != 0) return rc;
    std::memcpy(key, k.key, static_cast<std::size_t>(k.keyLen));
    keyLen = k.keyLen;
    // The request's check value ends at its first NUL, if any; trailing
    // blanks are filler of a short value (the service pads it on the
    // right), so that it is right-aligned below like a stored one.
    std::size_t n = 0;
    while (n < 16 && kcvField[n]) ++n;
    while (n > 0 && kcvField[n - 1] == ' ') --n;
    std::memcpy(checkValue, kcvField, n);
  }
  char kcv[17];
  std::snprintf(kcv, sizeof kcv, "%16.16s", checkValue);

  ByteWriter w(frame, kMaxFrameLen);
  w.put("expkGK0101");
  w.put(type);
  w.put(key[0] == 'T' || key[0] == 't' ? "2" : key[0] == 'U' || key[0] == 'u' ? "1" : "0");
  w.put(key, static_cast<std::size_t>(keyLen));
  w.put(kcv, 16);
  w.put(mac, 4);
  w.put(pub, pubW.size());
  w.put(";03");
  int rc = close_frame(w, nullptr, sequence, frameLen);
  if (rc != 0) return rc;
  LOG('D', "Longitud comando GK: [%d]", *frameLen);
  muestra_hex_log(frame, *frameLen, "DEB");
  return 0;
}

int arma_trama_import_des_key_from_public_key(const char *sequence, const char *fields,
                                              int fieldsLen, char *frame, int *frameLen) {
  FieldReader f(fields, fieldsLen);
  const char *typeSel, *selector;
  int encHexLen = 0;
  if (!f.take(1, &typeSel) || !f.decimal(4, &encHexLen)) return f.error();
  ByteWriter w(frame, kMaxFrameLen);
  w.put("impkGI0101");
  w.put(typeSel[0] == '1' ? "3200" : "3000");
  w.putf("%04d", encHexLen / 2);
  if (!f.hex_into(encHexLen, w) || !f.take(2, &selector)) return f.error();
  w.put_char(';');
  w.put(selector, 2);
  if (std::memcmp(selector, "99", 2) == 0) {
    int keyHexLen = 0;
    if (!f.decimal(4, &keyHexLen)) return f.error();
    LOG('D', "iPKIKeyHexLen[%d]", keyHexLen);
    w.putf("%04d", keyHexLen / 2);
    if (!f.hex_into(keyHexLen, w)) return f.error();
    LOG('D', "nLenPKIKeyBin[%d]", keyHexLen / 2);
  }
  w.put(";TT1=03");
  int rc = close_frame(w, "%", sequence, frameLen);
  if (rc != 0) return rc;
  LOG('D', "Longitud comando GI: [%d]", *frameLen);
  muestra_hex_log(frame, *frameLen, "DEB");
  return 0;
}
