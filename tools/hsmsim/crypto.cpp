// crypto.cpp - DES, MAC and RSA primitives of the simulator (OpenSSL 3).
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>

namespace hsmsim {
namespace {

// Does the simulator's DES, MAC, digest, hexadecimal and RSA work through OpenSSL. crypto_init
// fills the shared cipher and digest handles, so it has to succeed before DES, check values, MACs,
// hash lookup or private-key sealing are used. DES work passes through des_run, which checks
// lengths, expands the key and keeps one context per thread. seal_private_key and open_private_key
// are mirror images: the first stores only e, p and q, the second checks the blob and computes the
// other RSA values again. Public keys pass through the small DER helpers, and the RSA operations
// build a fresh context per call.
EVP_CIPHER *g_ede3_ecb = nullptr;
EVP_CIPHER *g_ede3_cbc = nullptr;
// The positions are fixed: digest_for_id maps identifiers to them, and the private-key blob takes
// its tag from entry 2.
EVP_MD *g_md[5] = {};  // SHA-1, SHA-224, SHA-256, SHA-384, SHA-512

struct CtxFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct PctxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;
struct BnFree {
  // The clearing form of free is used because these numbers include private primes and exponents.
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX *b) const { BN_CTX_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD *b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
};

// Takes over the caller's single reference, which must not be freed separately afterwards.
Pkey wrap(EVP_PKEY *k) { return Pkey(k, PkeyFree()); }

// Expands a DES key of 8, 16 or 24 bytes into the K1 K2 K3 form of EDE3;
// three equal keys compute single DES.
void expand_key(const unsigned char *key, std::size_t n, unsigned char out[24]) {
  if (n == 8) {
    std::memcpy(out, key, 8);
    std::memcpy(out + 8, key, 8);
    std::memcpy(out + 16, key, 8);
  } else if (n == 16) {
    // Two-key form: K1 K2 becomes K1 K2 K1.
    std::memcpy(out, key, 16);
    std::memcpy(out + 16, key, 8);
  } else {
    // Copies 24 bytes for any other n, so the length must have been checked before, as des_run
    // does.
    std::memcpy(out, key, 24);
  }
}

// Shared core of ECB and CBC. Output is exactly as long as input; n = 0 succeeds and writes
// nothing.
bool des_run(const EVP_CIPHER *cipher, const unsigned char *key, std::size_t key_len,
             bool encrypt, const unsigned char *iv, const unsigned char *in, std::size_t n,
             unsigned char *out) {
  if (!des_key_length_ok(key_len) || n % 8 != 0) return false;
  // One context per thread avoids an allocation per call and keeps threads from sharing cipher
  // state.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  unsigned char k[24];
  expand_key(key, key_len, k);
  // Padding must be off: with OpenSSL's default, enciphering 8 bytes would yield 16 and overrun
  // out, and deciphering would try to strip padding.
  bool ok = EVP_CipherInit_ex2(ctx.get(), cipher, k, iv, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1;
  OPENSSL_cleanse(k, sizeof k);
  int outl = 0, fin = 0;
  if (ok && n > 0) {
    // EVP_CipherUpdate takes an int length, so larger inputs are refused before the cast.
    ok = n <= 0x7fffffff && EVP_CipherUpdate(ctx.get(), out, &outl, in, static_cast<int>(n)) == 1;
  }
  if (ok) ok = EVP_CipherFinal_ex(ctx.get(), out + outl, &fin) == 1;
  // Runs on failure too, so neither the key schedule nor the chaining state stays in the thread's
  // context.
  EVP_CIPHER_CTX_reset(ctx.get());
  return ok && static_cast<std::size_t>(outl + fin) == n;
}

// OpenSSL allocates the number because b starts as null; the caller owns it and should hold it in
// a Bn. Null means the key lacks that value.
BIGNUM *get_bn(EVP_PKEY *key, const char *name) {
  BIGNUM *b = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &b) != 1) return nullptr;
  return b;
}

void put_u16(Secret *out, std::size_t v) {
  out->push_back(static_cast<unsigned char>(v >> 8));
  out->push_back(static_cast<unsigned char>(v & 0xff));
}

// Writes a two-byte big-endian length and then the magnitude without leading zeros. For example,
// 65537 becomes 00 03 01 00 01. open_private_key reads the same form back.
void append_bn(Secret *out, const BIGNUM *b) {
  std::size_t len = static_cast<std::size_t>(BN_num_bytes(b));
  put_u16(out, len);
  std::size_t at = out->size();
  out->resize(at + len);
  BN_bn2bin(b, out->data() + at);
}

// Uses the shortest form for lengths up to 65535: 127 gives 7F, 200 gives 81 C8 and 270 gives 82
// 01 0E.
void der_length(Bytes *out, std::size_t len) {
  if (len < 0x80) {
    out->push_back(static_cast<unsigned char>(len));
  } else if (len < 0x100) {
    out->push_back(0x81);
    out->push_back(static_cast<unsigned char>(len));
  } else {
    out->push_back(0x82);
    out->push_back(static_cast<unsigned char>(len >> 8));
    out->push_back(static_cast<unsigned char>(len & 0xff));
  }
}

void der_integer(Bytes *out, const BIGNUM *b, int encoding) {
  Bytes mag(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, mag.data());
  // BN_num_bytes is 0 for the value zero, but a DER INTEGER needs at least one content byte.
  if (mag.empty()) mag.push_back(0);
  // With encoding 2 the value 128 becomes 02 02 00 80, since a set top bit would mean a negative
  // number; with other encodings it is 02 01 80.
  if (encoding == 2 && (mag[0] & 0x80)) mag.insert(mag.begin(), 0);
  out->push_back(0x02);
  der_length(out, mag.size());
  out->insert(out->end(), mag.begin(), mag.end());
}

// Reads a DER tag and length; *len gets the content length, *hdr the bytes
// taken by tag and length.
bool der_header(const unsigned char *p, std::size_t n, unsigned char tag, std::size_t *len,
                std::size_t *hdr) {
  if (n < 2 || p[0] != tag) return false;
  unsigned char b = p[1];
  if (b < 0x80) {
    *len = b;
    *hdr = 2;
  } else {
    // The low seven bits count the length bytes that follow. Zero (the indefinite form) and counts
    // above three are refused, so v stays below 2^24. For example, 82 01 0A gives a length of 266
    // and a header of 4.
    std::size_t k = b & 0x7f;
    if (k == 0 || k > 3 || n < 2 + k) return false;
    std::size_t v = 0;
    for (std::size_t i = 0; i < k; ++i) v = (v << 8) | p[2 + i];
    *len = v;
    *hdr = 2 + k;
  }
  // The header is known to fit in n here, so the subtraction cannot wrap, whereas adding the two
  // lengths would need its own overflow check.
  return *len <= n - *hdr;
}

// Returns a number the caller owns and sets *used to the whole element's size, so the caller can
// step to the next one. An empty INTEGER is refused.
BIGNUM *der_read_integer(const unsigned char *p, std::size_t n, std::size_t *used) {
  std::size_t len = 0, hdr = 0;
  if (!der_header(p, n, 0x02, &len, &hdr) || len == 0) return nullptr;
  *used = hdr + len;
  // Both forms read as unsigned magnitudes: a leading zero byte is harmless.
  return BN_bin2bn(p + hdr, static_cast<int>(len), nullptr);
}

}  // namespace

bool crypto_init() {
  // Only triple DES is fetched, because expand_key expresses single DES through it; OpenSSL 3
  // keeps plain DES in its legacy provider.
  g_ede3_ecb = EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
  g_ede3_cbc = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
  // This order must match the positions that digest_for_id returns.
  const char *names[5] = {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
  for (int i = 0; i < 5; ++i) {
    g_md[i] = EVP_MD_fetch(nullptr, names[i], nullptr);
    if (!g_md[i]) return false;
  }
  return g_ede3_ecb && g_ede3_cbc;
}

// Returns only when all n bytes are filled, so callers have no failure to handle.
void random_bytes(unsigned char *out, std::size_t n) {
  if (n > 0x7fffffff || RAND_bytes(out, static_cast<int>(n)) != 1) {
    // Without randomness no key may be made; stopping is the only safe answer.
    std::abort();
  }
}

bool des_key_length_ok(std::size_t n) { return n == 8 || n == 16 || n == 24; }

void set_odd_parity(unsigned char *key, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // The low bit of each byte is the parity bit; the other seven are kept. 00 becomes 01, and 03
    // becomes 02, which already has one bit set.
    unsigned char b = key[i] & 0xfe;
    int ones = __builtin_popcount(b);
    key[i] = static_cast<unsigned char>(b | ((ones % 2 == 0) ? 1 : 0));
  }
}

// Counts all eight bits of each byte; an empty key passes.
bool has_odd_parity(const unsigned char *key, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (__builtin_popcount(key[i]) % 2 == 0) return false;
  }
  return true;
}

bool des_ecb(const unsigned char *key, std::size_t key_len, bool encrypt,
             const unsigned char *in, std::size_t n, unsigned char *out) {
  return des_run(g_ede3_ecb, key, key_len, encrypt, nullptr, in, n, out);
}

bool des_cbc(const unsigned char *key, std::size_t key_len, bool encrypt,
             const unsigned char iv[8], const unsigned char *in, std::size_t n,
             unsigned char *out) {
  return des_run(g_ede3_cbc, key, key_len, encrypt, iv, in, n, out);
}

// An empty string signals a bad key length or a cipher failure. The block gives 16 digits, so a
// larger request still returns 16.
std::string check_value(const unsigned char *key, std::size_t key_len, std::size_t digits) {
  unsigned char zero[8] = {0}, out[8];
  if (!des_ecb(key, key_len, true, zero, 8, out)) return std::string();
  return to_hex(out, 8).substr(0, digits);
}

bool mac4(const unsigned char key[16], const unsigned char *data, std::size_t n,
          unsigned char out[4]) {
  Bytes padded(data, data + n);
  // The marker byte is added even when data already fills its blocks, so messages differing only
  // in trailing zeros get different MACs. Five bytes are padded to 8, eight bytes to 16, and empty
  // data to one block.
  padded.push_back(0x80);
  while (padded.size() % 8) padded.push_back(0);
  unsigned char iv[8] = {0};
  // Enciphers in place with a zero IV. Each block chains into the next, so the last one depends on
  // the whole message.
  if (!des_cbc(key, 16, true, iv, padded.data(), padded.size(), padded.data())) return false;
  std::memcpy(out, padded.data() + padded.size() - 8, 4);
  return true;
}

// Reads exactly two characters and needs no terminator. "06" gives SHA-256; the result is the
// shared handle and must not be freed by the caller.
const EVP_MD *digest_for_id(const char id[2]) {
  if (id[0] != '0') return nullptr;
  switch (id[1]) {
    case '1': return g_md[0];
    case '5': return g_md[1];
    case '6': return g_md[2];
    case '7': return g_md[3];
    case '8': return g_md[4];
    default: return nullptr;
  }
}

// Needs a key that exposes its primes, so a public key alone makes this fail. The clear form is
// built in a Secret, which wipes its memory on release.
bool seal_private_key(const unsigned char lmk[16], EVP_PKEY *key, Bytes *blob) {
  Bn e(get_bn(key, OSSL_PKEY_PARAM_RSA_E)), p(get_bn(key, OSSL_PKEY_PARAM_RSA_FACTOR1)),
      q(get_bn(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
  if (!e || !p || !q) return false;
  Secret plain;
  plain.push_back(1);  // format version
  append_bn(&plain, e.get());
  append_bn(&plain, p.get());
  append_bn(&plain, q.get());
  unsigned char tag[32];
  // The tag is the first 8 bytes of SHA-256 over the version and the three numbers. It lets
  // open_private_key recognise a wrong LMK or altered data.
  if (EVP_Digest(plain.data(), plain.size(), tag, nullptr, g_md[2], nullptr) != 1) return false;
  plain.insert(plain.end(), tag, tag + 8);
  // Adds 1 to 8 bytes, each holding the count: 21 bytes get three bytes of 03, and 16 bytes get a
  // full block of 08, so removal is unambiguous.
  std::size_t pad = 8 - plain.size() % 8;
  plain.insert(plain.end(), pad, static_cast<unsigned char>(pad));
  blob->assign(8 + plain.size(), 0);
  // A fresh IV makes two seals of the same key differ. It is stored in clear as the first 8 bytes.
  random_bytes(blob->data(), 8);
  return des_cbc(lmk, 16, true, blob->data(), plain.data(), plain.size(), blob->data() + 8);
}

Pkey open_private_key(const unsigned char lmk[16], const unsigned char *blob, std::size_t n) {
  // The minimum is the IV plus two cipher blocks. The upper limit bounds the work done on an
  // oversized blob.
  if (n < 24 || n % 8 != 0 || n > 4096) return nullptr;
  Secret plain(n - 8);
  // Deciphering with a wrong LMK still succeeds and yields noise; the padding and tag checks below
  // catch it.
  if (!des_cbc(lmk, 16, false, blob, blob + 8, n - 8, plain.data())) return nullptr;
  std::size_t pad = plain.back();
  if (pad < 1 || pad > 8 || pad > plain.size()) return nullptr;
  for (std::size_t i = plain.size() - pad; i < plain.size(); ++i) {
    if (plain[i] != pad) return nullptr;
  }
  std::size_t body = plain.size() - pad;
  // The version byte and the 8-byte tag are the least that must remain, and this keeps body - 8
  // from wrapping.
  if (body < 9) return nullptr;
  unsigned char tag[32];
  // The tag is compared in constant time, before any length field is read from the deciphered
  // data.
  if (EVP_Digest(plain.data(), body - 8, tag, nullptr, g_md[2], nullptr) != 1 ||
      CRYPTO_memcmp(tag, plain.data() + body - 8, 8) != 0) {
    return nullptr;
  }
  if (plain[0] != 1) return nullptr;
  std::size_t at = 1, end = body - 8;
  Bn parts[3];
  for (auto &part : parts) {
    // at never passes end, so the unsigned subtraction cannot wrap.
    if (end - at < 2) return nullptr;
    std::size_t len = (static_cast<std::size_t>(plain[at]) << 8) | plain[at + 1];
    at += 2;
    // 512 bytes hold 4096 bits, the largest modulus accepted further down.
    if (len == 0 || len > end - at || len > 512) return nullptr;
    part.reset(BN_bin2bn(plain.data() + at, static_cast<int>(len), nullptr));
    if (!part) return nullptr;
    at += len;
  }
  // Bytes left over between the last number and the tag make the blob invalid.
  if (at != end) return nullptr;
  const BIGNUM *e = parts[0].get(), *p = parts[1].get(), *q = parts[2].get();
  // Rejects an even exponent or 1, equal factors and very small factors before any arithmetic is
  // done.
  if (!BN_is_odd(e) || BN_num_bits(e) < 2 || BN_cmp(p, q) == 0 || BN_num_bits(p) < 64 ||
      BN_num_bits(q) < 64) {
    return nullptr;
  }
  std::unique_ptr<BN_CTX, BnCtxFree> bctx(BN_CTX_new());
  Bn nn(BN_new()), p1(BN_new()), q1(BN_new()), g(BN_new()), lambda(BN_new()), d(BN_new()),
      dp(BN_new()), dq(BN_new()), qinv(BN_new());
  if (!bctx || !nn || !p1 || !q1 || !g || !lambda || !d || !dp || !dq || !qinv) return nullptr;
  BN_CTX *c = bctx.get();
  // Computes lambda = (p-1)(q-1)/gcd(p-1, q-1) and d as the inverse of e modulo lambda. With p =
  // 11, q = 17 and e = 3: gcd 2, lambda 80, d = 27, dp = 7, dq = 11, qinv = 2. An inverse that
  // does not exist, as when e shares a factor with lambda, ends in nullptr.
  if (!BN_mul(nn.get(), p, q, c) || !BN_sub(p1.get(), p, BN_value_one()) ||
      !BN_sub(q1.get(), q, BN_value_one()) || !BN_gcd(g.get(), p1.get(), q1.get(), c) ||
      !BN_mul(lambda.get(), p1.get(), q1.get(), c) ||
      !BN_div(lambda.get(), nullptr, lambda.get(), g.get(), c) ||
      !BN_mod_inverse(d.get(), e, lambda.get(), c) ||
      !BN_mod(dp.get(), d.get(), p1.get(), c) || !BN_mod(dq.get(), d.get(), q1.get(), c) ||
      !BN_mod_inverse(qinv.get(), q, p, c)) {
    // OpenSSL's error queue belongs to the thread; entries left here could be mistaken for errors
    // of a later call.
    ERR_clear_error();
    return nullptr;
  }
  int bits = BN_num_bits(nn.get());
  if (bits < 512 || bits > 4096) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps references to the numbers, so they must stay alive until
  // OSSL_PARAM_BLD_to_param has copied them.
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, nn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Pctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return wrap(out);
}

// OpenSSL judges the size and exponent; values it refuses give nullptr. The context does not take
// over e, which the Bn still frees.
Pkey generate_rsa(int bits, std::uint64_t exponent) {
  Pctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  Bn e(BN_new());
  if (!ctx || !e || !BN_set_word(e.get(), exponent)) return nullptr;
  EVP_PKEY *out = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 ||
      EVP_PKEY_generate(ctx.get(), &out) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return wrap(out);
}

bool encode_public_key(EVP_PKEY *key, int encoding, Bytes *der) {
  Bn n(get_bn(key, OSSL_PKEY_PARAM_RSA_N)), e(get_bn(key, OSSL_PKEY_PARAM_RSA_E));
  if (!n || !e) return false;
  // The content is built first because its length has to precede it in the SEQUENCE.
  Bytes content;
  der_integer(&content, n.get(), encoding);
  der_integer(&content, e.get(), encoding);
  der->clear();
  der->push_back(0x30);
  der_length(der, content.size());
  der->insert(der->end(), content.begin(), content.end());
  return true;
}

// Bytes after the SEQUENCE are allowed, and *der_len tells the caller where they start; it is set
// only on success.
Pkey parse_public_key(const unsigned char *data, std::size_t n, std::size_t *der_len) {
  std::size_t len = 0, hdr = 0, used_n = 0, used_e = 0;
  if (!der_header(data, n, 0x30, &len, &hdr)) return nullptr;
  const unsigned char *p = data + hdr;
  Bn mod(der_read_integer(p, len, &used_n));
  if (!mod) return nullptr;
  Bn exp(der_read_integer(p + used_n, len - used_n, &used_e));
  // The two INTEGERs must fill the SEQUENCE exactly.
  if (!exp || used_n + used_e != len) return nullptr;
  int bits = BN_num_bits(mod.get());
  // Accepts moduli of 512 to 4096 bits, as open_private_key does, and odd exponents from 3 up to
  // 64 bits.
  if (bits < 512 || bits > 4096 || !BN_is_odd(exp.get()) || BN_num_bits(exp.get()) < 2 ||
      BN_num_bits(exp.get()) > 64) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, mod.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, exp.get())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Pctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  *der_len = hdr + len;
  return wrap(out);
}

bool rsa_sign(EVP_PKEY *key, const EVP_MD *md, const unsigned char *data, std::size_t n,
              Bytes *sig) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  // The data is hashed here, and the digest is signed. Setting the signature digest below makes
  // OpenSSL wrap it in the DigestInfo that PKCS #1 v1.5 requires.
  if (EVP_Digest(data, n, digest, &dlen, md, nullptr) != 1) return false;
  Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t len = 0;
  bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
            EVP_PKEY_sign(ctx.get(), nullptr, &len, digest, dlen) == 1;
  if (ok) {
    // The call with a null buffer gave the maximum size; the second call sets the real one.
    sig->resize(len);
    ok = EVP_PKEY_sign(ctx.get(), sig->data(), &len, digest, dlen) == 1;
    sig->resize(len);
  }
  if (!ok) ERR_clear_error();
  return ok;
}

// False covers both a wrong signature and an OpenSSL failure.
bool rsa_verify(EVP_PKEY *key, const EVP_MD *md, const unsigned char *data, std::size_t n,
                const unsigned char *sig, std::size_t sig_len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (EVP_Digest(data, n, digest, &dlen, md, nullptr) != 1) return false;
  Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
            EVP_PKEY_verify(ctx.get(), sig, sig_len, digest, dlen) == 1;
  // Cleared in either case, as a mere mismatch also leaves entries in the queue.
  ERR_clear_error();
  return ok;
}

// PKCS #1 v1.5 padding takes at least 11 bytes, so a 2048-bit key accepts up to 245 bytes; longer
// input returns false.
bool rsa_encrypt(EVP_PKEY *key, const unsigned char *in, std::size_t n, Bytes *out) {
  Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t len = 0;
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, n) == 1;
  if (ok) {
    out->resize(len);
    ok = EVP_PKEY_encrypt(ctx.get(), out->data(), &len, in, n) == 1;
    out->resize(len);
  }
  if (!ok) ERR_clear_error();
  return ok;
}

bool rsa_decrypt(EVP_PKEY *key, const unsigned char *in, std::size_t n, Secret *out) {
  Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t len = 0;
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, n) == 1;
  if (ok) {
    out->resize(len);
    ok = EVP_PKEY_decrypt(ctx.get(), out->data(), &len, in, n) == 1;
    // The sizing call only gives an upper bound, so the buffer is cut to the real message length,
    // or emptied when deciphering fails.
    out->resize(ok ? len : 0);
  }
  if (!ok) ERR_clear_error();
  return ok;
}

std::string to_hex(const unsigned char *p, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: byte 3F gives "3F".
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

// Takes both letter cases; out needs n / 2 bytes. On a bad character the bytes decoded before it
// have already been written.
bool from_hex(const char *text, std::size_t n, unsigned char *out) {
  if (n % 2) return false;
  for (std::size_t i = 0; i < n; i += 2) {
    int v = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      char c = text[i + j];
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                       : -1;
      if (d < 0) return false;
      // For "3f" v goes from 3 to 3 * 16 + 15 = 63.
      v = v * 16 + d;
    }
    out[i / 2] = static_cast<unsigned char>(v);
  }
  return true;
}

}  // namespace hsmsim
