// pin_hash.cpp - PBKDF2-HMAC-SHA256 PIN records over the platform's
// cryptography (crypto.h).
#include "pin_hash.h"

#include <cstdlib>

#include "crypto.h"
#include "hex.h"
#include "platform.h"

namespace p11 {
namespace {

// Creates and checks salted PIN records. make_pin_record writes scheme, iteration count, salt and
// hash as one text; check_pin splits that text and repeats the derivation with the stored count
// and salt, so existing records stay checkable when new ones use another count. Both go through
// derive, which fixes the hash length.
constexpr char kScheme[] = "pbkdf2-sha256";
constexpr std::size_t kSaltLen = 16, kHashLen = 32;
// Has nine digits, the most check_pin accepts; the largest such number, 999999999, still fits a
// 32-bit int, so atoi there cannot overflow.
constexpr int kIterationsMax = 100000000;

bool derive(const unsigned char *pin, std::size_t len, const unsigned char *salt,
            std::size_t saltLen, int iterations, unsigned char *out) {
  return crypto::pbkdf2_sha256(pin, len, salt, saltLen, static_cast<unsigned long>(iterations), out,
                               kHashLen);
}

// Equal bytes, in a time that does not depend on where they differ.
bool same_bytes(const unsigned char *a, const unsigned char *b, std::size_t n) {
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace

bool make_pin_record(const std::string &pin, int iterations, std::string *record) {
  unsigned char salt[kSaltLen], hash[kHashLen];
  if (iterations < 1 || iterations > kIterationsMax) return false;
  if (!crypto::random_bytes(salt, sizeof salt)) return false;
  if (!derive(reinterpret_cast<const unsigned char *>(pin.data()), pin.size(), salt, sizeof salt,
              iterations, hash))
    return false;
  *record = std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
            bytes_to_hex(std::string(reinterpret_cast<char *>(salt), sizeof salt)) + "$" +
            bytes_to_hex(std::string(reinterpret_cast<char *>(hash), sizeof hash));
  platform::secure_zero(hash, sizeof hash);
  return true;
}

PinCheck check_pin(const std::string &record, const unsigned char *pin, std::size_t len) {
  const std::size_t a = record.find('$');
  // npos + 1 would wrap to 0 and search from the start again, so a missing separator is passed on
  // as npos. In a record with 600000 iterations the first two separators are at 13 and 20.
  const std::size_t b = a == std::string::npos ? a : record.find('$', a + 1);
  const std::size_t c = b == std::string::npos ? b : record.find('$', b + 1);
  if (c == std::string::npos || record.compare(0, a, kScheme) != 0) return PinCheck::kBadRecord;
  const std::string iter = record.substr(a + 1, b - a - 1);
  if (iter.empty() || iter.size() > 9 || iter.find_first_not_of("0123456789") != std::string::npos)
    return PinCheck::kBadRecord;
  const int iterations = std::atoi(iter.c_str());
  std::string salt, want;
  // same_bytes reads kHashLen bytes of want, so its size has to be exact; the salt may have any
  // length but zero.
  if (iterations < 1 || !hex_to_bytes(record.substr(b + 1, c - b - 1), &salt) ||
      !hex_to_bytes(record.substr(c + 1), &want) || salt.empty() || want.size() != kHashLen)
    return PinCheck::kBadRecord;
  unsigned char got[kHashLen];
  if (!derive(pin, len, reinterpret_cast<const unsigned char *>(salt.data()), salt.size(),
              iterations, got))
    return PinCheck::kBadRecord;
  const bool same = same_bytes(got, reinterpret_cast<const unsigned char *>(want.data()), kHashLen);
  platform::secure_zero(got, sizeof got);
  return same ? PinCheck::kMatch : PinCheck::kMismatch;
}

}  // namespace p11
