// pin_hash.cpp - PBKDF2-HMAC-SHA256 PIN records over libcrypto.
#include "pin_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

#include "hex.h"

namespace p11 {
namespace {

constexpr char kScheme[] = "pbkdf2-sha256";
constexpr std::size_t kSaltLen = 16, kHashLen = 32;
constexpr int kIterationsMax = 100000000;

bool derive(const unsigned char *pin, std::size_t len, const unsigned char *salt,
            std::size_t saltLen, int iterations, unsigned char *out) {
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pin), static_cast<int>(len), salt,
                           static_cast<int>(saltLen), iterations, EVP_sha256(),
                           static_cast<int>(kHashLen), out) == 1;
}

}  // namespace

bool make_pin_record(const std::string &pin, int iterations, std::string *record) {
  unsigned char salt[kSaltLen], hash[kHashLen];
  if (iterations < 1 || iterations > kIterationsMax) return false;
  if (RAND_bytes(salt, sizeof salt) != 1) return false;
  if (!derive(reinterpret_cast<const unsigned char *>(pin.data()), pin.size(), salt, sizeof salt,
              iterations, hash))
    return false;
  *record = std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
            bytes_to_hex(std::string(reinterpret_cast<char *>(salt), sizeof salt)) + "$" +
            bytes_to_hex(std::string(reinterpret_cast<char *>(hash), sizeof hash));
  OPENSSL_cleanse(hash, sizeof hash);
  return true;
}

PinCheck check_pin(const std::string &record, const unsigned char *pin, std::size_t len) {
  const std::size_t a = record.find('$');
  const std::size_t b = a == std::string::npos ? a : record.find('$', a + 1);
  const std::size_t c = b == std::string::npos ? b : record.find('$', b + 1);
  if (c == std::string::npos || record.compare(0, a, kScheme) != 0) return PinCheck::kBadRecord;
  const std::string iter = record.substr(a + 1, b - a - 1);
  if (iter.empty() || iter.size() > 9 || iter.find_first_not_of("0123456789") != std::string::npos)
    return PinCheck::kBadRecord;
  const int iterations = std::atoi(iter.c_str());
  std::string salt, want;
  if (iterations < 1 || !hex_to_bytes(record.substr(b + 1, c - b - 1), &salt) ||
      !hex_to_bytes(record.substr(c + 1), &want) || salt.empty() || want.size() != kHashLen)
    return PinCheck::kBadRecord;
  unsigned char got[kHashLen];
  if (!derive(pin, len, reinterpret_cast<const unsigned char *>(salt.data()), salt.size(),
              iterations, got))
    return PinCheck::kBadRecord;
  const bool same = CRYPTO_memcmp(got, want.data(), kHashLen) == 0;
  OPENSSL_cleanse(got, sizeof got);
  return same ? PinCheck::kMatch : PinCheck::kMismatch;
}

}  // namespace p11
