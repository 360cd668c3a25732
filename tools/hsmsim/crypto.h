// crypto.h - the simulator's cryptography on top of OpenSSL 3: DES and
// triple DES, key check values, the public-key MAC, RSA keys (generation,
// the private key under the LMK, the DER public key) and RSA operations.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hsmsim {

using Bytes = std::vector<unsigned char>;

// An allocator that wipes memory before releasing it, for key material and
// clear message data.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U> &) {}
  T *allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T *p, std::size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U> &) const { return true; }
  template <class U>
  bool operator!=(const WipingAllocator<U> &) const { return false; }
};
using Secret = std::vector<unsigned char, WipingAllocator<unsigned char>>;

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;

// crypto_init fetches the ciphers and digests once; false when OpenSSL
// lacks one of them.
bool crypto_init();

void random_bytes(unsigned char *out, std::size_t n);

// DES keys: 8 (single), 16 (double) or 24 (triple) bytes.
bool des_key_length_ok(std::size_t n);
void set_odd_parity(unsigned char *key, std::size_t n);
bool has_odd_parity(const unsigned char *key, std::size_t n);

// des_ecb / des_cbc encipher or decipher n bytes (a multiple of 8) with a
// DES key of 8, 16 or 24 bytes; out may equal in. False on an OpenSSL error.
bool des_ecb(const unsigned char *key, std::size_t key_len, bool encrypt,
             const unsigned char *in, std::size_t n, unsigned char *out);
bool des_cbc(const unsigned char *key, std::size_t key_len, bool encrypt,
             const unsigned char iv[8], const unsigned char *in, std::size_t n,
             unsigned char *out);

// check_value returns the first `digits` upper-case hexadecimal digits of the
// key's encipherment of eight zero bytes.
std::string check_value(const unsigned char *key, std::size_t key_len, std::size_t digits);

// mac4 computes the 4-byte MAC of data: triple-DES CBC-MAC under a 16-byte
// key, padded with X'80' and zeros, first 4 bytes of the last block.
bool mac4(const unsigned char key[16], const unsigned char *data, std::size_t n,
          unsigned char out[4]);

// Hash identifiers of the signature commands ("01", "05".."08"); nullptr for
// any other.
const EVP_MD *digest_for_id(const char id[2]);

// The RSA private key under the LMK: IV || 3DES-CBC(version, e, p, q, tag,
// padding). seal_private_key enciphers the compact form; open_private_key
// checks and rebuilds the full key, nullptr when the blob is not one of ours
// (wrong LMK, corrupted, truncated).
bool seal_private_key(const unsigned char lmk[16], EVP_PKEY *key, Bytes *blob);
Pkey open_private_key(const unsigned char lmk[16], const unsigned char *blob, std::size_t n);

// generate_rsa creates a key pair; nullptr on failure.
Pkey generate_rsa(int bits, std::uint64_t exponent);

// DER RSAPublicKey. encoding 1: INTEGERs as unsigned magnitudes; 2: two's
// complement (a leading zero byte when the top bit is set).
bool encode_public_key(EVP_PKEY *key, int encoding, Bytes *der);
// parse_public_key reads one DER RSAPublicKey at the start of data (either
// INTEGER form accepted) and returns its length in *der_len; nullptr when the
// bytes are not one.
Pkey parse_public_key(const unsigned char *data, std::size_t n, std::size_t *der_len);

// RSA PKCS #1 v1.5 operations; false on failure.
bool rsa_sign(EVP_PKEY *key, const EVP_MD *md, const unsigned char *data, std::size_t n,
              Bytes *sig);
bool rsa_verify(EVP_PKEY *key, const EVP_MD *md, const unsigned char *data, std::size_t n,
                const unsigned char *sig, std::size_t sig_len);
bool rsa_encrypt(EVP_PKEY *key, const unsigned char *in, std::size_t n, Bytes *out);
bool rsa_decrypt(EVP_PKEY *key, const unsigned char *in, std::size_t n, Secret *out);

std::string to_hex(const unsigned char *p, std::size_t n);
// from_hex decodes exactly n characters (n even); false on a non-hex one.
bool from_hex(const char *text, std::size_t n, unsigned char *out);

}  // namespace hsmsim
