// openssl.cpp - the module's cryptography over libcrypto.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "crypto.h"

namespace p11 {
namespace crypto {
namespace {

constexpr int kHashCount = 5;

const EVP_MD *md_of(Hash h) {
  switch (h) {
    case Hash::kSha1:
      return EVP_sha1();
    case Hash::kSha224:
      return EVP_sha224();
    case Hash::kSha256:
      return EVP_sha256();
    case Hash::kSha384:
      return EVP_sha384();
    case Hash::kSha512:
      return EVP_sha512();
  }
  return nullptr;
}

struct CtxFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

}  // namespace

struct PublicKey::Impl {
  EVP_PKEY *key = nullptr;
  // A verification set up once per hash, copied for each signature (cheaper
  // than a new set-up each time).
  Ctx prepared[kHashCount];
  ~Impl() { EVP_PKEY_free(key); }
};

struct Verifier::Impl {
  Ctx ctx;
};

bool has_hash(Hash) { return true; }

bool random_bytes(unsigned char *out, std::size_t n) {
  return n <= 0x7fffffff && RAND_bytes(out, static_cast<int>(n)) == 1;
}

bool pbkdf2_sha256(const unsigned char *pass, std::size_t passLen, const unsigned char *salt,
                   std::size_t saltLen, unsigned long iterations, unsigned char *out,
                   std::size_t outLen) {
  if (passLen > 0x7fffffff || saltLen > 0x7fffffff || outLen > 0x7fffffff || iterations < 1 ||
      iterations > 0x7fffffff)
    return false;
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pass), static_cast<int>(passLen), salt,
                           static_cast<int>(saltLen), static_cast<int>(iterations), EVP_sha256(),
                           static_cast<int>(outLen), out) == 1;
}

PublicKey::PublicKey(std::unique_ptr<Impl> impl, std::size_t size)
    : impl_(std::move(impl)), size_(size) {}
PublicKey::~PublicKey() = default;

std::shared_ptr<PublicKey> PublicKey::from_rsa(const std::string &modulus,
                                               const std::string &exponent,
                                               const std::string &spki) {
  auto impl = std::make_unique<Impl>();
  const unsigned char *p = reinterpret_cast<const unsigned char *>(spki.data());
  impl->key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  bool ok = impl->key && !modulus.empty() && !exponent.empty() &&
            EVP_PKEY_get_base_id(impl->key) == EVP_PKEY_RSA;
  for (int h = 0; ok && h < kHashCount; ++h) {
    impl->prepared[h].reset(EVP_MD_CTX_new());
    ok = impl->prepared[h] &&
         EVP_DigestVerifyInit(impl->prepared[h].get(), nullptr, md_of(static_cast<Hash>(h)),
                              nullptr, impl->key) == 1;
  }
  if (!ok) return nullptr;
  const int size = EVP_PKEY_get_size(impl->key);
  if (size <= 0) return nullptr;
  return std::make_shared<PublicKey>(std::move(impl), static_cast<std::size_t>(size));
}

Verifier::Verifier() = default;
Verifier::~Verifier() = default;
Verifier::Verifier(Verifier &&) noexcept = default;
Verifier &Verifier::operator=(Verifier &&) noexcept = default;

bool Verifier::start(const std::shared_ptr<PublicKey> &key, Hash h) {
  impl_.reset();
  if (!key) return false;
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(EVP_MD_CTX_new());
  if (!impl->ctx ||
      EVP_MD_CTX_copy_ex(impl->ctx.get(), key->impl().prepared[static_cast<int>(h)].get()) != 1)
    return false;
  impl_ = std::move(impl);
  return true;
}

bool Verifier::update(const void *data, std::size_t len) {
  if (!impl_) return false;
  if (len == 0) return true;
  if (EVP_DigestVerifyUpdate(impl_->ctx.get(), data, len) == 1) return true;
  impl_.reset();
  return false;
}

bool Verifier::finish(const unsigned char *sig, std::size_t len) {
  if (!impl_) return false;
  const bool good = EVP_DigestVerifyFinal(impl_->ctx.get(), sig, len) == 1;
  impl_.reset();
  return good;
}

}  // namespace crypto
}  // namespace p11
