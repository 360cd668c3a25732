// cng.cpp - the module's cryptography over the system's CNG (bcrypt.dll).
// CNG hashes with SHA-1, SHA-256, SHA-384 and SHA-512; it has no SHA-224.
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "crypto.h"

namespace p11 {
namespace crypto {
namespace {

// Verifies RSA signatures, derives PBKDF2 output and draws random bytes through CNG. Apart from
// the random bytes, everything takes its algorithm handle from one shared Providers object, where
// a null handle means the service is not available. A PublicKey wraps an imported key; a Verifier
// is started with such a key and a hash, fed by update() and closed by finish(), which hashes once
// and checks the signature. Failures come back as false or null, and the Impl destructors release
// the CNG handles.
bool ok(NTSTATUS s) { return s >= 0; }

// The algorithm providers, opened once and kept for the process (CNG's
// algorithm handles may be shared by threads).
struct Providers {
  BCRYPT_ALG_HANDLE rsa = nullptr, hmacSha256 = nullptr;
  BCRYPT_ALG_HANDLE hash[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  Providers() {
    BCryptOpenAlgorithmProvider(&rsa, BCRYPT_RSA_ALGORITHM, nullptr, 0);
    // BCryptDeriveKeyPBKDF2 uses the provider as its keyed pseudo-random function, so it must be
    // opened with the HMAC flag; the plain SHA-256 handle in hash[] cannot serve here.
    BCryptOpenAlgorithmProvider(&hmacSha256, BCRYPT_SHA256_ALGORITHM, nullptr,
                                BCRYPT_ALG_HANDLE_HMAC_FLAG);
    // The order must follow the enumerators of Hash, because has_hash() and start() index the
    // array by their value. The null at index 1 is kSha224.
    const wchar_t *names[5] = {BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_SHA256_ALGORITHM,
                               BCRYPT_SHA384_ALGORITHM, BCRYPT_SHA512_ALGORITHM};
    for (int i = 0; i < 5; ++i)
      if (names[i]) BCryptOpenAlgorithmProvider(&hash[i], names[i], nullptr, 0);
  }
};

const Providers &providers() {
  // A function-local static is built on first use, and the language makes that initialisation
  // happen once even when threads race for it.
  static const Providers p;
  return p;
}

// Gives the name that finish() puts into the padding information. start() refuses a hash without a
// provider, so the null for kSha224 does not get that far.
const wchar_t *hash_name(Hash h) {
  switch (h) {
    case Hash::kSha1:
      return BCRYPT_SHA1_ALGORITHM;
    case Hash::kSha256:
      return BCRYPT_SHA256_ALGORITHM;
    case Hash::kSha384:
      return BCRYPT_SHA384_ALGORITHM;
    case Hash::kSha512:
      return BCRYPT_SHA512_ALGORITHM;
    default:
      return nullptr;
  }
}

}  // namespace

struct PublicKey::Impl {
  BCRYPT_KEY_HANDLE key = nullptr;
  ~Impl() {
    if (key) BCryptDestroyKey(key);
  }
};

struct Verifier::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Shared ownership keeps the key handle valid until this verification ends, even if the caller
  // drops its own reference first.
  std::shared_ptr<PublicKey> key;
  Hash h = Hash::kSha256;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

bool has_hash(Hash h) { return providers().hash[static_cast<int>(h)] != nullptr; }

bool random_bytes(unsigned char *out, std::size_t n) {
  // CNG takes a ULONG count; without the limit a larger n would be cut short and success reported
  // for a partly filled buffer. The system-preferred flag requires the null algorithm handle.
  return n <= 0xffffffffu &&
         ok(BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

bool pbkdf2_sha256(const unsigned char *pass, std::size_t passLen, const unsigned char *salt,
                   std::size_t saltLen, unsigned long iterations, unsigned char *out,
                   std::size_t outLen) {
  const BCRYPT_ALG_HANDLE alg = providers().hmacSha256;
  if (!alg || iterations < 1 || passLen > 0xffffffffu || saltLen > 0xffffffffu ||
      outLen > 0xffffffffu)
    return false;
  // CNG takes non-const buffers it does not write.
  return ok(BCryptDeriveKeyPBKDF2(alg, const_cast<PUCHAR>(pass), static_cast<ULONG>(passLen),
                                  const_cast<PUCHAR>(salt), static_cast<ULONG>(saltLen), iterations,
                                  out, static_cast<ULONG>(outLen), 0));
}

PublicKey::PublicKey(std::unique_ptr<Impl> impl, std::size_t size)
    : impl_(std::move(impl)), size_(size) {}
PublicKey::~PublicKey() = default;

std::shared_ptr<PublicKey> PublicKey::from_rsa(const std::string &modulus,
                                               const std::string &exponent, const std::string &) {
  const BCRYPT_ALG_HANDLE alg = providers().rsa;
  // The byte count of the modulus becomes both the key's bit length and the expected signature
  // length, so a leading zero byte is refused: 256 bytes give 2048 bits, but the same key with a
  // zero in front would give 2056 and a length of 257.
  if (!alg || modulus.empty() || exponent.empty() || modulus.size() > 4096 ||
      exponent.size() > modulus.size() || modulus[0] == 0)
    return nullptr;
  // BCRYPT_RSAPUBLIC_BLOB: the header, the exponent, the modulus (big-endian).
  std::vector<unsigned char> blob(sizeof(BCRYPT_RSAKEY_BLOB) + exponent.size() + modulus.size());
  BCRYPT_RSAKEY_BLOB head = {};
  head.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  head.BitLength = static_cast<ULONG>(modulus.size() * 8);
  head.cbPublicExp = static_cast<ULONG>(exponent.size());
  head.cbModulus = static_cast<ULONG>(modulus.size());
  std::memcpy(blob.data(), &head, sizeof head);
  std::memcpy(blob.data() + sizeof head, exponent.data(), exponent.size());
  std::memcpy(blob.data() + sizeof head + exponent.size(), modulus.data(), modulus.size());
  // The Impl exists before the import so that its destructor owns the handle on every path after
  // it.
  auto impl = std::make_unique<Impl>();
  if (!ok(BCryptImportKeyPair(alg, nullptr, BCRYPT_RSAPUBLIC_BLOB, &impl->key, blob.data(),
                              static_cast<ULONG>(blob.size()), 0)))
    return nullptr;
  return std::make_shared<PublicKey>(std::move(impl), modulus.size());
}

Verifier::Verifier() = default;
Verifier::~Verifier() = default;
Verifier::Verifier(Verifier &&) noexcept = default;
Verifier &Verifier::operator=(Verifier &&) noexcept = default;

bool Verifier::start(const std::shared_ptr<PublicKey> &key, Hash h) {
  // Any earlier verification is dropped first, so a failed start leaves the object inactive rather
  // than still running on the old key.
  impl_.reset();
  const BCRYPT_ALG_HANDLE alg = providers().hash[static_cast<int>(h)];
  if (!key || !alg) return false;
  auto impl = std::make_unique<Impl>();
  // With no object buffer given, CNG allocates the hash state itself and frees it in
  // BCryptDestroyHash.
  if (!ok(BCryptCreateHash(alg, &impl->hash, nullptr, 0, nullptr, 0, 0))) return false;
  impl->key = key;
  impl->h = h;
  impl_ = std::move(impl);
  return true;
}

bool Verifier::update(const void *data, std::size_t len) {
  if (!impl_) return false;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  // ULONG lengths: a larger part goes in pieces.
  while (len > 0) {
    const ULONG n = len > 0x40000000u ? 0x40000000u : static_cast<ULONG>(len);
    if (!ok(BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), n, 0))) {
      // A lost part would make the digest meaningless, so the verification ends here and a later
      // finish() returns false.
      impl_.reset();
      return false;
    }
    p += n;
    len -= n;
  }
  return true;
}

bool Verifier::finish(const unsigned char *sig, std::size_t len) {
  if (!impl_) return false;
  // Taking the state out of the member ends the verification on every return below, whether it
  // succeeds or not.
  std::unique_ptr<Impl> impl = std::move(impl_);
  unsigned char digest[64];
  DWORD size = 0;
  ULONG got = 0;
  // The digest length comes from the hash object, for example 32 for SHA-256; the buffer holds the
  // 64 bytes of SHA-512, the longest offered.
  if (!ok(BCryptGetProperty(impl->hash, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&size),
                            sizeof size, &got, 0)) ||
      size > sizeof digest || !ok(BCryptFinishHash(impl->hash, digest, size, 0)))
    return false;
  if (len != impl->key->size()) return false;
  // PKCS #1 v1.5 padding encodes the hash algorithm beside the digest, so this name must match the
  // hash that produced it.
  BCRYPT_PKCS1_PADDING_INFO pad = {hash_name(impl->h)};
  // Compared with zero instead of using ok(), which would also accept positive status values; only
  // plain success counts as a valid signature.
  return BCryptVerifySignature(impl->key->impl().key, &pad, digest, size, const_cast<PUCHAR>(sig),
                               static_cast<ULONG>(len), BCRYPT_PAD_PKCS1) == 0;
}

}  // namespace crypto
}  // namespace p11
