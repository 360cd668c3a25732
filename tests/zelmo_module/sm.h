// sm.h - helpers of the security-module tests: single DES from OpenSSL as
// the reference, key fields for a known key, commands built field by field
// and a temporary directory with files.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/util.h"
#include "rutdes.h"
#include "zel_log.h"

namespace smtest {

using Bytes = std::vector<unsigned char>;

// Single DES through libcrypto (ECB without padding, or CBC with a zero IV).
inline Bytes ossl_des(const char *cipher, const unsigned char key[8], const Bytes &in,
                      bool encrypt) {
  static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)deflt;
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
  EXPECT_NE(c, nullptr) << "OpenSSL legacy provider missing";
  Bytes out(in.size() + 16);
  if (!c) return {};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[8] = {0};
  EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0, f = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &f);
  out.resize(static_cast<std::size_t>(n + f));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}
inline Bytes ecb_enc(const unsigned char key[8], const Bytes &in) {
  return ossl_des("DES-ECB", key, in, true);
}
inline Bytes ecb_dec(const unsigned char key[8], const Bytes &in) {
  return ossl_des("DES-ECB", key, in, false);
}
// The DES MAC by OpenSSL: DES-CBC with a zero IV over the zero-padded data,
// first four bytes of the last block as upper-case hex.
inline std::string ossl_mac(const unsigned char key[8], Bytes data) {
  data.resize(data.empty() ? 8 : (data.size() + 7) / 8 * 8, 0);
  Bytes c = ossl_des("DES-CBC", key, data, true);
  return testutil::hex(c.data() + c.size() - 8, 4);
}

// A key field that the module deciphers under lmk to key.
inline std::string key_field(const unsigned char lmk[8], const unsigned char key[8]) {
  Bytes k(key, key + 8);
  return testutil::hex(ecb_enc(lmk, k));
}

// A command built field by field.
struct Cmd {
  std::string b;
  explicit Cmd(const std::string &name_code) : b(name_code) {}
  Cmd &add(const std::string &s) {
    b += s;
    return *this;
  }
  Cmd &add(const Bytes &v) {
    b.append(reinterpret_cast<const char *>(v.data()), v.size());
    return *this;
  }
  Cmd &num5(long n) {
    char t[8];
    std::snprintf(t, sizeof t, "%05ld", n);
    b += t;
    return *this;
  }
  Cmd &padded(const std::string &s, std::size_t width) {
    std::string p = s;
    p.resize(width, ' ');
    b += p;
    return *this;
  }
};

// The answer of one command.
struct Answer {
  std::vector<char> buf = std::vector<char>(zelmo::kAnswerSize);
  int len = 0;
  std::string head() const { return std::string(buf.data(), 8); }
  std::string text(std::size_t off, std::size_t n) const {
    return std::string(buf.data() + off, n);
  }
  Bytes bytes(std::size_t off, std::size_t n) const {
    return Bytes(buf.begin() + static_cast<long>(off), buf.begin() + static_cast<long>(off + n));
  }
};

inline Answer run(const Cmd &c, const unsigned char lmk[8], const unsigned char lmk2[8]) {
  Answer a;
  a.len = zelmo::modulo_seguridad(a.buf.data(), a.buf.size(), c.b.data(), c.b.size(), lmk, lmk2);
  return a;
}

// The module's log at level 'D' in a directory of its own while it lives;
// the previous directory and level come back afterwards.
class LogCapture {
 public:
  LogCapture() : level_(zelmo::zel_log_level()) {
    zelmo::zel_log_get_dir(saved_, sizeof saved_);
    zelmo::zel_log_set_dir(dir_.path().c_str());
    zelmo::zel_log_set_level('D');
  }
  ~LogCapture() {
    zelmo::zel_log_set_dir(saved_);
    zelmo::zel_log_set_level(level_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  std::string text() const { return testutil::read_files(dir_.path(), "zel"); }

 private:
  testutil::TempDir dir_;
  char saved_[300] = {0};
  char level_;
};

inline Bytes seq(std::size_t n, unsigned seed = 0) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + seed * 13 + (i >> 8));
  return v;
}

inline void write_bytes(const std::string &path, const Bytes &v) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!v.empty()) std::fwrite(v.data(), 1, v.size(), f);
  std::fclose(f);
}
inline Bytes read_bytes(const std::string &path) {
  std::string s = testutil::read_file(path);
  return Bytes(s.begin(), s.end());
}

}  // namespace smtest
