// rsa_check.h - OpenSSL's own verdict on the HSM's RSA signatures, for
// tests that sign through the library and check each signature against the
// data of its own call.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <string>

namespace e2e {

inline std::string bin_of(const std::string &hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The RSA public key of the HSM's DER (SEQUENCE of modulus and exponent,
// whatever length forms it uses); null when it does not parse.
inline RSA *public_key(const std::string &der) {
  std::size_t at = 0;
  auto header = [&](unsigned char tag, std::size_t *len) {
    if (at + 2 > der.size() || static_cast<unsigned char>(der[at]) != tag) return false;
    ++at;
    unsigned char b = static_cast<unsigned char>(der[at++]);
    *len = b;
    if (b >= 0x80) {
      *len = 0;
      for (int n = b & 0x7f; n > 0; --n) {
        if (at >= der.size()) return false;
        *len = (*len << 8) | static_cast<unsigned char>(der[at++]);
      }
    }
    return at + *len <= der.size();
  };
  std::size_t len = 0;
  if (!header(0x30, &len) || !header(0x02, &len)) return nullptr;
  BIGNUM *n = BN_bin2bn(reinterpret_cast<const unsigned char *>(der.data() + at),
                        static_cast<int>(len), nullptr);
  at += len;
  if (!header(0x02, &len)) {
    BN_free(n);
    return nullptr;
  }
  BIGNUM *e = BN_bin2bn(reinterpret_cast<const unsigned char *>(der.data() + at),
                        static_cast<int>(len), nullptr);
  RSA *rsa = RSA_new();
  RSA_set0_key(rsa, n, e, nullptr);
  return rsa;
}

// OpenSSL's verdict on a SHA-1 PKCS#1 signature (hexadecimal) of data.
inline bool verifies(RSA *rsa, const std::string &data, const std::string &sigHex) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest);
  std::string sig = bin_of(sigHex);
  return RSA_verify(NID_sha1, digest, sizeof digest,
                    reinterpret_cast<const unsigned char *>(sig.data()),
                    static_cast<unsigned>(sig.size()), rsa) == 1;
}

}  // namespace e2e
