// rutseg1.cpp - builders of the RSA commands EI, EK, EW, EO and EY.
#include "Racal/rutseg1.h"

#include <cstdlib>
#include <cstring>

#include "Racal/call_context.h"
#include "Racal/frame_util.h"
#include "common/log.h"
#include "platform.h"

using racal::FieldReader;
using racal::close_frame;
using racal::finish_frame;
using racal::put_key_selector;
using racal::kMaxFrameLen;
using tolvex::ByteWriter;

int getPKIKey(racal::CallContext &call, const char *institution, const char *keyNumber, int *keyLen,
              unsigned char *key) {
  int number = std::atoi(keyNumber);
  LOG('D', "Obtniendo la PKI desde la BD para [Institucion=%s][Numero=%d]", institution, number);
  return call.keys().getPKIKeyBin(call, institution, number, nullptr, key, keyLen);
}

int arma_trama_genera_rsa_keys(racal::CallContext &call, const char *sequence, const char *fields,
                               int fieldsLen, char *frame, int *frameLen) {
  FieldReader f(fields, fieldsLen);
  const char *keyType, *modulusLen, *encoding, *expLen;
  if (!f.take(1, &keyType) || !f.take(4, &modulusLen) || !f.take(2, &encoding) ||
      !f.take(4, &expLen))
    return f.error();
  // The exponent is everything up to the end of the request: the API writes
  // it with all its digits (two up to 98). It is copied as it stands; the
  // HSM judges what it holds.
  const char *exponent = f.ptr();
  int expDigits = f.remaining();

  ByteWriter w(frame, kMaxFrameLen);
  w.put("grsaEI");
  w.put(keyType, 1);
  w.put(modulusLen, 4);
  w.put(encoding, 2);
  if (std::memcmp(expLen, "0000", 4) != 0) w.put(expLen, 4);
  if (!(expDigits == 2 && std::memcmp(exponent, "00", 2) == 0)) w.put(exponent, expDigits);
  return close_frame(call, w, "%", sequence, frameLen);
}

int arma_trama_load_private_rsa_key(racal::CallContext &call, const char *sequence,
                                    const char *fields, int fieldsLen, char *frame, int *frameLen) {
  FieldReader f(fields, fieldsLen);
  const char *index;
  char institution[12], keyNumber[3];
  // The key number is read with decimal parsing in getPKIKey.
  if (!f.take(2, &index) || !f.text(11, institution) || !f.text(2, keyNumber)) return f.error();

  unsigned char key[kPkiKeyMaxBytes] = {0};
  int keyLen = 0;
  if (getPKIKey(call, institution, keyNumber, &keyLen, key) != 0) return -1;
  if (keyLen < 0 || keyLen > kPkiKeyMaxBytes) {
    platform::secure_zero(key, sizeof key);
    return tolvex::kDrvLengthOutOfRange;
  }

  ByteWriter w(frame, kMaxFrameLen);
  w.put("ldpkEK");
  w.put(index, 2);
  w.putf("%04d", keyLen);
  w.put(key, static_cast<std::size_t>(keyLen));
  platform::secure_zero(key, sizeof key);
  return finish_frame(call, w, "%", sequence, frameLen, __func__, "EK", true);
}

int arma_trama_generate_rsa_signature(racal::CallContext &call, const char *sequence,
                                      const char *fields, int fieldsLen, char *frame,
                                      int *frameLen) {
  LOG('D', "Armando la trama EW");
  FieldReader f(fields, fieldsLen);
  const char *hashId, *data, *selector;
  int dataLen = 0;
  if (!f.take(2, &hashId) || !f.decimal(4, &dataLen)) return f.error();
  LOG('D', "nlen_datos_firmar_bin[%d]", dataLen);
  if (!f.take(dataLen, &data) || !f.take(2, &selector)) return f.error();

  ByteWriter w(frame, kMaxFrameLen);
  w.put("gsigEW");
  w.put(hashId, 2);
  w.put("0101");
  w.putf("%04d", dataLen);
  w.put(data, static_cast<std::size_t>(dataLen));
  if (!put_key_selector(f, w, selector, __func__)) return f.error();
  int rc = finish_frame(call, w, "%", sequence, frameLen, __func__, "EW", false);
  if (rc == 0) LOG('D', "Se armo el comando EW");
  return rc;
}

int arma_trama_generate_mac_rsa_public_key(racal::CallContext &call, const char *sequence,
                                           const char *fields, int fieldsLen, char *frame,
                                           int *frameLen) {
  FieldReader f(fields, fieldsLen);
  int keyHexLen = 0;
  if (!f.decimal(4, &keyHexLen)) return f.error();
  ByteWriter w(frame, kMaxFrameLen);
  w.put("gmpkEO01");
  if (!f.hex_into(keyHexLen, w)) return f.error();
  return finish_frame(call, w, "~%", sequence, frameLen, __func__, "EO", true);
}

int arma_trama_validate_rsa_signature(racal::CallContext &call, const char *sequence,
                                      const char *fields, int fieldsLen, char *frame,
                                      int *frameLen) {
  FieldReader f(fields, fieldsLen);
  const char *hashId, *data;
  int sigHexLen = 0, dataLen = 0, keyHexLen = 0;
  if (!f.take(2, &hashId) || !f.decimal(4, &sigHexLen)) return f.error();

  ByteWriter w(frame, kMaxFrameLen);
  w.put("vsigEY");
  w.put(hashId, 2);
  w.put("0101");
  w.putf("%04d", sigHexLen / 2);
  if (!f.hex_into(sigHexLen, w)) return f.error();
  w.put_char(';');
  if (!f.decimal(4, &dataLen) || !f.take(dataLen, &data)) return f.error();
  w.putf("%04d", dataLen);
  w.put(data, static_cast<std::size_t>(dataLen));
  w.put_char(';');
  if (!f.hex_into(8, w)) return f.error();  // the MAC of the public key
  if (!f.decimal(4, &keyHexLen) || !f.hex_into(keyHexLen, w)) return f.error();
  return finish_frame(call, w, "~%", sequence, frameLen, __func__, "EY", false);
}
