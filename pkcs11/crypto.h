// crypto.h - the few cryptographic services of the module: random bytes,
// PBKDF2-HMAC-SHA256 for PIN records, and RSA PKCS #1 v1.5 verification
// with a public key (every signature the HSM returns is checked). One side
// per platform, chosen by the build: libcrypto (crypto/openssl.cpp) or the
// system's CNG (crypto/cng.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace p11 {
namespace crypto {

enum class Hash { kSha1, kSha224, kSha256, kSha384, kSha512 };

// True when this side hashes with h (CNG has no SHA-224).
bool has_hash(Hash h);

bool random_bytes(unsigned char *out, std::size_t n);

bool pbkdf2_sha256(const unsigned char *pass, std::size_t passLen, const unsigned char *salt,
                   std::size_t saltLen, unsigned long iterations, unsigned char *out,
                   std::size_t outLen);

// An RSA public key, shared by the verifications made with it.
class PublicKey {
 public:
  struct Impl;
  // From the unsigned big-endian modulus and exponent and the same key as
  // SubjectPublicKeyInfo DER (each side reads the form it takes); null when
  // they are no usable RSA key.
  static std::shared_ptr<PublicKey> from_rsa(const std::string &modulus,
                                             const std::string &exponent, const std::string &spki);
  PublicKey(std::unique_ptr<Impl> impl, std::size_t size);
  ~PublicKey();
  PublicKey(const PublicKey &) = delete;
  PublicKey &operator=(const PublicKey &) = delete;
  // The modulus length in bytes: the length of every signature.
  std::size_t size() const { return size_; }
  const Impl &impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
  std::size_t size_ = 0;
};

// One verification of a PKCS #1 v1.5 signature over data given in parts.
class Verifier {
 public:
  struct Impl;
  Verifier();
  ~Verifier();
  Verifier(Verifier &&) noexcept;
  Verifier &operator=(Verifier &&) noexcept;
  // Starts over with key and h; false when it cannot (h not offered).
  bool start(const std::shared_ptr<PublicKey> &key, Hash h);
  bool active() const { return impl_ != nullptr; }
  bool update(const void *data, std::size_t len);
  // True when sig is the signature of the data given; ends the verification.
  bool finish(const unsigned char *sig, std::size_t len);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace crypto
}  // namespace p11
