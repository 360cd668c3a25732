// driver_requests.cpp - the builders of the driver requests the handlers
// compose: pure functions from fields to a frame.
#include "Reroved/service_helpers.h"

#include <cstring>

#include "codes.h"
#include "common/log.h"

using tolvex::ByteWriter;

namespace reroved {

bool arma_trama_EW(const char *req, const SigGenRequest &r, ByteWriter &w) {
  w.put("EW");
  w.put(req + 2, 8);  // sequence and hash method
  w.putf("%4.4d", r.dataLen);
  w.put(r.data, static_cast<std::size_t>(r.dataLen));
  w.put(r.selector, 2);
  if (std::strcmp(r.selector, "99") == 0) {
    w.putf("%4.4d", r.keyLen);
    w.put(r.key, static_cast<std::size_t>(r.keyLen));
  }
  return w.ok();
}

bool arma_trama_EO(const char *seq, int pubLen, const char *pub, ByteWriter &w) {
  w.put("EO");
  w.put(seq, 6);
  w.putf("%4.4d", pubLen);
  w.put(pub, static_cast<std::size_t>(pubLen));
  return w.ok();
}

bool arma_trama_EY(const char *req, const SigValRequest &r, const char *mac, ByteWriter &w) {
  w.put("EY");
  w.put(req + 2, 12);  // sequence, hash method, signature length
  w.put(r.sig, static_cast<std::size_t>(r.sigLen));
  w.putf("%4.4d", r.dataLen);
  w.put(r.data, static_cast<std::size_t>(r.dataLen));
  w.put(mac, 8);
  w.putf("%4.4d", r.pubLen);
  w.put(r.pub, static_cast<std::size_t>(r.pubLen));
  return w.ok();
}

bool arma_trama_A0(const char *seq, int mode, int keyType, ByteWriter &w) {
  w.put("A0");
  w.put(seq, 6);
  w.putf("%01d%01d", mode, keyType);
  return w.ok();
}

bool arma_trama_M4(const char *seq, const char *srcKeyCode, char dstTypeLen, int dstKeyLen,
                   const char *dstKey, int msgLen, const char *msg, ByteWriter &w) {
  w.put("M4");
  w.put(seq, 6);
  // Mode 0, source: key type 2, stored key of the code, no key text.
  w.putf("%.2d%.1d%.1d%-11.11s%.1d%.2d", 0, 2, 1, srcKeyCode, 2, 0);
  // Destination: key type 2, key given here.
  w.putf("%.1d%.1d%-11s", 2, 2, "");
  w.put_char(dstTypeLen);
  w.putf("%.2d", dstKeyLen);
  w.put(dstKey, static_cast<std::size_t>(dstKeyLen));
  w.putf("%16.16s%16.16s", kZeroIV, kZeroIV);
  w.putf("%04d", msgLen);
  w.put(msg, static_cast<std::size_t>(msgLen));
  return w.ok();
}

bool arma_trama_GI(const char *seq, int mode, int encKeyLen, const char *encKey,
                   const char *selector, const char *privLenText, int privLen,
                   const char *priv, ByteWriter &w) {
  w.put("GI");
  w.put(seq, 6);
  w.putf("%01d%04d", mode, encKeyLen);
  w.put(encKey, static_cast<std::size_t>(encKeyLen));
  w.put(selector, 2);
  if (std::strncmp(selector, "99", 2) == 0) {
    w.put(privLenText, 4);
    w.put(priv, static_cast<std::size_t>(privLen));
  }
  return w.ok();
}

bool arma_trama_GK(const char *seq, int desKeyLen, const char *desKey,
                   const char *checkValue, int pubLen, const char *pub, const char *mac,
                   ByteWriter &w) {
  w.put("GK");
  w.put(seq, 6);
  w.putf("%01d%01d%-11s%01d%02d", 2, 2, "", 2, desKeyLen);
  w.put(desKey, static_cast<std::size_t>(desKeyLen));
  w.put(checkValue);  // as its text stands (16 characters from the A0 answer)
  w.putf("%04d", pubLen);
  w.put(pub, static_cast<std::size_t>(pubLen));
  w.put(mac, 8);
  return w.ok();
}

int arma_trama_M0(const char *seq, const M0Fields &f, int dataLen, const char *data,
                  ByteWriter &w) {
  const bool hex = f.inputFormat == 1;
  const int block = hex ? 16 : 8;
  const int rest = dataLen % block;
  const int add = rest ? block - rest : 0;
  LOG('D', "longitud_msg [%d] nresto [%d] nespacios [%d]", dataLen, rest, add);
  if (hex)
    LOG('D', "Se le agrega [%d] espacios en blanco en representacion hexadecimal", add / 2);
  else
    LOG('D', "Se le agrega [%d] espacios en blanco", add);
  w.put("M0");
  w.put(seq, 6);
  w.putf("%02d%01d%01d%01d%-11.11s%01d%02d", f.mode, f.inputFormat, f.keyType, f.keyLocation,
         f.bin, f.skip, f.keyLen);
  w.put(f.key, static_cast<std::size_t>(f.keyLen));
  w.putf("%-16.16s%04d", f.initValue, dataLen + add);
  w.put(data, static_cast<std::size_t>(dataLen));
  for (int i = 0; i < (hex ? add / 2 : add); ++i) w.put(hex ? "20" : " ");
  return w.ok() ? 0 : tolvex::kInputTooLong;
}

int arma_trama_M2(const char *seq, const M2Fields &f, const ImportedKey &key, int dataLen,
                  const char *data, ByteWriter &w) {
  LOG('D', "p_iProtectedMessageLen [%d] - p_iInputDataFormat [%d]", dataLen, f.inputFormat);
  if (dataLen % 8 != 0) {
    LOG('E', "Error en la longitud del mensaje");
    return tolvex::kDataLength;
  }
  w.put("M2");
  w.put(seq, 6);
  w.putf("%02d%01d%01d%01d%01d%-11.11s", f.mode, f.inputFormat, f.outputFormat, f.keyType,
         f.keyLocation, f.bin);
  w.put_char(key.typeLen);
  w.putf("%02d", key.keyLen);
  w.put(key.key, static_cast<std::size_t>(key.keyLen));
  w.putf("%-16.16s%04d", key.initValue, dataLen);
  w.put(data, static_cast<std::size_t>(dataLen));
  return w.ok() ? 0 : tolvex::kInputTooLong;
}
}  // namespace reroved
