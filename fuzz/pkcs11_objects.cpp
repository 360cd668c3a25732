// pkcs11_objects - what the PKCS #11 module takes from its callers and its
// key database, fuzzed: a public key's DER (TP_PKI) and a certificate
// (TP_P11_CERT) made into objects, a template of attribute types, lengths
// and buffers read and matched as C_GetAttributeValue and C_FindObjectsInit
// do, and a stored PIN record checked. Input: 2-byte DER length, the DER,
// 2-byte certificate length, the certificate, 1-byte record length, the
// record, then template entries of 5 bytes (type 4, length 1; a length of
// 255 stands for a NULL buffer).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "objects.h"
#include "pin_hash.h"

namespace {

// A real RSA public key, so that templates meet real objects too.
const std::string &good_der() {
  static const std::string der = [] {
    EVP_PKEY *k = EVP_RSA_gen(1024);
    unsigned char *p = nullptr;
    const int n = k ? i2d_PUBKEY(k, &p) : 0;
    std::string s(reinterpret_cast<char *>(p), n > 0 ? static_cast<std::size_t>(n) : 0);
    OPENSSL_free(p);
    EVP_PKEY_free(k);
    return s;
  }();
  return der;
}

struct Cursor {
  const uint8_t *p;
  std::size_t n;
  bool take(std::size_t k, std::string *out) {
    if (k > n) return false;
    out->assign(reinterpret_cast<const char *>(p), k);
    p += k;
    n -= k;
    return true;
  }
  bool len(std::size_t bytes, std::size_t *out) {
    std::string s;
    if (!take(bytes, &s)) return false;
    *out = 0;
    for (unsigned char c : s) *out = *out * 256 + c;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  Cursor c{data, size};
  std::size_t derLen = 0, certLen = 0, recLen = 0;
  p11::KeyPair pair;
  pair.institution = "FUZZ";
  pair.privateNumber = 2;
  std::string record;
  if (!c.len(2, &derLen) || !c.take(derLen, &pair.publicDer) || !c.len(2, &certLen) ||
      !c.take(certLen, &pair.certDer) || !c.len(1, &recLen) || !c.take(recLen, &record))
    return 0;
  std::vector<p11::Object> objects;
  p11::make_objects(pair, 0, &objects);
  p11::KeyPair real = pair;
  real.publicDer = good_der();
  p11::make_objects(real, 1, &objects);

  std::vector<CK_ATTRIBUTE> tmpl;
  std::vector<std::vector<unsigned char>> buffers;
  while (c.n >= 5 && tmpl.size() < 32) {
    std::size_t type = 0, len = 0;
    c.len(4, &type);
    c.len(1, &len);
    buffers.emplace_back(len == 255 ? 0 : len);
    tmpl.push_back({static_cast<CK_ATTRIBUTE_TYPE>(type), len == 255 ? nullptr : buffers.back().data(),
                    len == 255 ? 0 : len});
  }
  for (const p11::Object &o : objects) {
    std::vector<CK_ATTRIBUTE> t = tmpl;
    for (std::size_t i = 0; i < t.size(); ++i) t[i].pValue = tmpl[i].pValue;
    p11::get_attributes(o, t.data(), static_cast<CK_ULONG>(t.size()));
    p11::matches(o, tmpl.data(), static_cast<CK_ULONG>(tmpl.size()));
  }
  // Records of up to 999 iterations are hashed: more would only slow the
  // run down.
  const std::size_t dollar = record.find('$');
  std::size_t digits = 0;
  while (dollar != std::string::npos && dollar + 1 + digits < record.size() &&
         record[dollar + 1 + digits] >= '0' && record[dollar + 1 + digits] <= '9')
    ++digits;
  if (digits <= 3) p11::check_pin(record, reinterpret_cast<const unsigned char *>("1234"), 4);
  return 0;
}
