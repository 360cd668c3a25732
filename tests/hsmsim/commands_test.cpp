// Each host command against the real simulator, checked with OpenSSL.
#include "commands.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <memory>

using namespace simtest;

namespace {

// Drives one simulator process with host commands and checks its answers against OpenSSL, as a
// library and once through its command line. The helpers up to the fixture do the OpenSSL side:
// verifying, RSA and DES operations, key generation and DER. The fixture starts the simulator once
// for the suite and makes one RSA key pair, with its MAC, that the tests share and must not
// change. Each test builds a message, passes it through send() and compares the error code and the
// fields cut from the answer at fixed offsets. Keys made by one command go into the next, so a
// result also proves that the commands agree with each other.
struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// True only when OpenSSL accepts the signature; a mismatch and a failure to set up the check both
// give false. No padding is set, so an RSA key is checked with OpenSSL's default, PKCS#1 v1.5.
bool openssl_verify(EVP_PKEY *key, const EVP_MD *md, const Bytes &data, const Bytes &sig) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(sig.data()),
                             sig.size(), reinterpret_cast<const unsigned char *>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // A refused signature leaves entries in OpenSSL's per-thread error queue; they are dropped so
  // that an expected failure is not seen by a later call.
  ERR_clear_error();
  return ok;
}

using PkeyInit = int (*)(EVP_PKEY_CTX *);
using PkeyOp = int (*)(EVP_PKEY_CTX *, unsigned char *, std::size_t *, const unsigned char *,
                       std::size_t);

// One RSA operation of OpenSSL with PKCS#1 v1.5 padding: the size query,
// then the operation; empty when either fails.
Bytes openssl_rsa(EVP_PKEY *key, PkeyInit init, PkeyOp op, const Bytes &in) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  const auto *p = reinterpret_cast<const unsigned char *>(in.data());
  std::size_t len = 0;
  Bytes out;
  if (init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      op(ctx, nullptr, &len, p, in.size()) == 1) {
    // The size query gives an upper bound, not the result's length. Decrypting with a 1024-bit key
    // first makes room for 128 bytes; the operation then sets len to, say, 8 for a single DES key,
    // and the second resize cuts the buffer to that.
    out.resize(len);
    if (op(ctx, reinterpret_cast<unsigned char *>(&out[0]), &len, p, in.size()) == 1)
      out.resize(len);
    else
      out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

Bytes openssl_encrypt(EVP_PKEY *key, const Bytes &clear) {
  return openssl_rsa(key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, clear);
}

Bytes openssl_decrypt(EVP_PKEY *key, const Bytes &enc) {
  return openssl_rsa(key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, enc);
}

// Triple DES (K1 K2 K1 for 16 bytes, K K K for 8) computed by OpenSSL.
Bytes openssl_des(const Bytes &key, bool cbc, const Bytes &iv, const Bytes &data, bool encrypt) {
  // OpenSSL's des_ede3 ciphers take 24 bytes. With K K K the decipher step in the middle undoes
  // the first encipherment, so an 8-byte key gives plain single DES; a 24-byte key is used as it
  // is.
  Bytes k = key.size() == 8 ? key + key + key : key.size() == 16 ? key + key.substr(0, 8) : key;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb(), nullptr,
                    reinterpret_cast<const unsigned char *>(k.data()),
                    reinterpret_cast<const unsigned char *>(iv.data()), encrypt ? 1 : 0);
  // Without this OpenSSL would add a padding block when enciphering, and the result would no
  // longer have the size of the data. The data must therefore be whole 8-byte blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(data.size(), '\0');
  int n = 0, f = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(&out[0]), &n,
                   reinterpret_cast<const unsigned char *>(data.data()),
                   static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[0]) + n, &f);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A 1024-bit key whose private half stays in the test, so what the simulator enciphers under its
// public half can be opened here. The size fixes the 128-byte cryptograms that the GK test
// expects.
Pkey generate_test_key() {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
  EVP_PKEY_generate(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

// The RSAPublicKey of an OpenSSL key with unsigned INTEGERs.
Bytes unsigned_der(EVP_PKEY *key) {
  // The magnitude of one key number, big-endian in as few bytes as it needs, with no zero byte in
  // front when the high bit is set. That missing byte is what makes the INTEGER unsigned.
  auto integer = [&](const char *name) {
    // A null pointer makes OpenSSL allocate the number, which the caller must then free.
    BIGNUM *b = nullptr;
    EVP_PKEY_get_bn_param(key, name, &b);
    Bytes mag(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char *>(&mag[0]));
    BN_free(b);
    return mag;
  };
  // One DER element: tag, length, value. Lengths below 128 take one byte, below 256 the byte 81
  // and one more, larger ones 82 and two. A 1024-bit modulus of 128 bytes thus starts 02 81 80.
  auto tlv = [](char tag, const Bytes &v) {
    Bytes len;
    if (v.size() < 0x80) {
      len = Bytes(1, static_cast<char>(v.size()));
    } else if (v.size() < 0x100) {
      len = Bytes("\x81") + static_cast<char>(v.size());
    } else {
      len = Bytes("\x82") + static_cast<char>(v.size() >> 8) + static_cast<char>(v.size() & 0xff);
    }
    return Bytes(1, tag) + len + v;
  };
  return tlv(0x30, tlv(0x02, integer("n")) + tlv(0x02, integer("e")));
}

// Binary mode keeps the bytes of keys and signatures as they are. The stream closes on return, so
// the content is complete before the openssl command reads the file.
void write_file(const std::string &path, const Bytes &content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

class SimTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The order matters: EI makes the pair, and EO then needs its
  // public key to give the MAC. An ASSERT that fails here leaves the later members empty.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    sim_ = new Simulator();
    ASSERT_TRUE(sim_->start(dir_->file("lmk"), dir_->file("state")));
    Client c(*sim_);
    Response r = parse(c.exchange(ei(1024, "")));
    ASSERT_EQ(r.error, "00");
    ASSERT_TRUE(split_ej(r.fields, &pair_));
    r = parse(c.exchange(eo(pair_.der)));
    ASSERT_EQ(r.error, "00");
    // EO answers with the 4-byte MAC followed by the public key it was given; only the MAC is
    // kept.
    mac_ = r.fields.substr(0, 4);
  }
  // The simulator is stopped before its directory goes, since its LMK and state paths lie in it.
  // The exit status must be 0, so an abnormal end during the suite fails here even if each test
  // passed.
  static void TearDownTestSuite() {
    EXPECT_EQ(sim_->stop(), 0);
    delete sim_;
    delete dir_;
  }

  // Opens a new Client for each message, so nothing carries over from one command to the next
  // except what the simulator itself keeps.
  Response send(const Bytes &msg) {
    Client c(*sim_);
    return parse(c.exchange(msg));
  }

  // A key under the LMK and its 6-digit check value, from A0.
  std::pair<std::string, std::string> random_key(char scheme, const std::string &type = "00A") {
    Response r = send(a0(type, scheme));
    EXPECT_EQ(r.error, "00");
    // T and U keys are a scheme letter and 48 or 32 hexadecimal digits; a Z key is 16 digits with
    // no letter. What follows the key is the check value.
    std::size_t len = scheme == 'T' ? 49 : scheme == 'U' ? 33 : 16;
    return {r.fields.substr(0, len), r.fields.substr(len)};
  }

  // Imports a clear DES key through GI (enciphered with OpenSSL under the
  // suite's public key); returns the key under the LMK.
  std::string import_clear(const Bytes &clear) {
    Pkey pub(public_key_from_der(pair_.der));
    Response r = send(gi("3000", openssl_encrypt(pub.get(), clear), "99", pair_.blob));
    EXPECT_EQ(r.error, "00");
    // GI puts 16 characters after the key, the check value first, and they are cut off here. With
    // empty fields the subtraction wraps to a huge count, and substr then returns an empty string
    // instead of throwing.
    return r.fields.substr(0, r.fields.size() - 16);
  }

  // State shared by the suite. A test that needs a damaged key or MAC alters its own copy, because
  // a change here would reach the tests that run after it.
  static TempDir *dir_;
  static Simulator *sim_;
  static KeyPair pair_;
  static Bytes mac_;
};

TempDir *SimTest::dir_ = nullptr;
Simulator *SimTest::sim_ = nullptr;
KeyPair SimTest::pair_;
Bytes SimTest::mac_;

TEST_F(SimTest, A0KeysHaveTheirSchemeAndCheckValue) {
  struct Case {
    std::string type;
    char scheme;
    std::size_t length;
  } cases[] = {{"00A", 'Z', 16}, {"00A", 'U', 33}, {"00A", 'T', 49},
               {"00B", 'Z', 16}, {"00B", 'U', 33}, {"00B", 'T', 49}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type + c.scheme);
    Response r = send(a0(c.type, c.scheme, "A0TEST"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header, "gkey");
    EXPECT_EQ(r.code, "A1");
    EXPECT_EQ(r.error, "00");
    EXPECT_EQ(r.trace, "A0TEST");
    ASSERT_EQ(r.fields.size(), c.length + 6);
    std::string key = r.fields.substr(0, c.length);
    if (c.scheme != 'Z') {
      EXPECT_EQ(key[0], c.scheme);
    }
    // The check value is the key's encipherment of a zero block.
    Response z = send(m_block("cmsg", "M0", "00", '1', '1', key, "", std::string(16, '0'), c.type));
    ASSERT_EQ(z.error, "00");
    // The M0 answer is a 4-digit length and then the enciphered block, so the check value's six
    // digits start at offset 4.
    EXPECT_EQ(z.fields.substr(4, 6), r.fields.substr(c.length));
  }
  // Two requests for the same kind of key must not give the same key.
  EXPECT_NE(random_key('U').first, random_key('U').first);
}

TEST_F(SimTest, A0RefusesBadTypeSchemeAndMode) {
  EXPECT_EQ(send(a0("00C", 'U')).error, "04");
  EXPECT_EQ(send(a0("00A", 'X')).error, "05");
  EXPECT_EQ(send(frame("gkey", "A0", "100AU")).error, "15");
}

// EI with each exponent form the driver sends, then EW signs with the key
// and OpenSSL verifies the signature with EI's public key.
TEST_F(SimTest, EiKeySignsWithEwAndOpenSslVerifies) {
  // The four digits in front of the exponent are optional: 000203 and 03 both give 3. Empty
  // fields, and 0017 with no exponent after it, give 65537.
  struct Case {
    std::string exp_fields;
    unsigned long exponent;
  } cases[] = {{"", 65537},          {"000203", 3},   {"03", 3},
               {"001765537", 65537}, {"0017", 65537}, {"65537", 65537},
               {"257", 257}};
  for (const auto &c : cases) {
    SCOPED_TRACE("exponent fields [" + c.exp_fields + "]");
    Response r = send(ei(1024, c.exp_fields));
    ASSERT_EQ(r.code, "EJ");
    ASSERT_EQ(r.error, "00");
    KeyPair kp;
    ASSERT_TRUE(split_ej(r.fields, &kp));
    Pkey pub(public_key_from_der(kp.der));
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 1024);
    BIGNUM *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub.get(), "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), c.exponent);
    // EVP_PKEY_get_bn_param allocated the number, so it is freed in each round.
    BN_free(e);
    // Unsigned INTEGERs: the 1024-bit modulus takes exactly 128 bytes.
    EXPECT_EQ(kp.der.substr(3, 3), Bytes("\x02\x81\x80"));
    Bytes data = "any bytes \x01\x19\x00 to sign";
    Response s = send(ew("06", data, "99", kp.blob));
    ASSERT_EQ(s.error, "00");
    // The signature's length comes first as four decimal digits, 0128 for a 1024-bit key; the
    // signature is the rest.
    std::size_t n = std::stoul(s.fields.substr(0, 4));
    Bytes sig = s.fields.substr(4);
    EXPECT_EQ(n, 128u);
    EXPECT_TRUE(openssl_verify(pub.get(), EVP_sha256(), data, sig));
  }
}

// The openssl command line, a peer that shares no code with the simulator,
// verifies an RSA-2048 signature with the public key EI returned.
TEST_F(SimTest, OpenSslCommandLineVerifiesEwSignature) {
  Response r = send(ei(2048, "001765537"));
  ASSERT_EQ(r.error, "00");
  KeyPair kp;
  ASSERT_TRUE(split_ej(r.fields, &kp));
  Bytes data = "pay 100.00 to account 0042\n";
  Response s = send(ew("06", data, "99", kp.blob));
  ASSERT_EQ(s.error, "00");
  ASSERT_EQ(s.fields.substr(0, 4), "0256");
  Bytes sig = s.fields.substr(4);

  write_file(dir_->file("pub.der"), kp.der);
  write_file(dir_->file("data"), data);
  write_file(dir_->file("sig"), sig);
  // EI's key is a bare RSAPublicKey in DER, while dgst -verify reads a PEM public key, so it is
  // converted first.
  std::string to_pem = "openssl rsa -RSAPublicKey_in -inform DER -in " + dir_->file("pub.der") +
                       " -pubout -out " + dir_->file("pub.pem") + " 2>/dev/null";
  ASSERT_EQ(std::system(to_pem.c_str()), 0);
  // Gives the command's status: 0 when the signature matches the file, nonzero otherwise. Its
  // output is discarded, so the status is all there is to go by.
  auto verify = [&](const std::string &data_file) {
    std::string cmd = "openssl dgst -sha256 -verify " + dir_->file("pub.pem") +
                      " -signature " + dir_->file("sig") + " " + data_file + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  EXPECT_EQ(verify(dir_->file("data")), 0);
  // One digit of the amount differs. Without this case a verify that accepted anything would pass.
  write_file(dir_->file("other"), "pay 900.00 to account 0042\n");
  EXPECT_NE(verify(dir_->file("other")), 0);
}

TEST_F(SimTest, EiTwosComplementEncodingLoadsInOpenSsl) {
  Response r = send(ei(1024, "", "02"));
  ASSERT_EQ(r.error, "00");
  KeyPair kp;
  ASSERT_TRUE(split_ej(r.fields, &kp));
  // d2i_PublicKey moves the pointer it is given past what it reads, so it gets a variable of its
  // own. It takes INTEGERs as signed: a modulus with its high bit set needs a zero byte in front,
  // which encoding 02 has to supply for the key to load and verify.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(kp.der.data());
  Pkey pub(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(kp.der.size())));
  ASSERT_TRUE(pub);
  Response s = send(ew("01", "abc", "99", kp.blob));
  ASSERT_EQ(s.error, "00");
  EXPECT_TRUE(openssl_verify(pub.get(), EVP_sha1(), "abc", s.fields.substr(4)));
}

// Sizes on both sides of the accepted range, 256 and 8192 bits, give the same error 05. An
// exponent that is even or not a number gives 15.
TEST_F(SimTest, EiRefusals) {
  EXPECT_EQ(send(frame("grsa", "EI", "9102401")).error, "04");
  EXPECT_EQ(send(ei(256, "")).error, "05");
  EXPECT_EQ(send(ei(8192, "")).error, "05");
  EXPECT_EQ(send(ei(1024, "", "07")).error, "06");
  EXPECT_EQ(send(ei(1024, "000104")).error, "15");  // even exponent
  EXPECT_EQ(send(ei(1024, "0001x")).error, "15");
}

TEST_F(SimTest, EwEveryHashIdentifier) {
  Pkey pub(public_key_from_der(pair_.der));
  struct Case {
    std::string id;
    const EVP_MD *md;
  } cases[] = {{"01", EVP_sha1()},   {"05", EVP_sha224()}, {"06", EVP_sha256()},
               {"07", EVP_sha384()}, {"08", EVP_sha512()}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    // The whole identifier %00 after the key is accepted; EwRefusals sends the cut form %0 and
    // expects 15.
    Response s = send(ew(c.id, "message", "99", pair_.blob, "%00"));
    ASSERT_EQ(s.error, "00");
    EXPECT_TRUE(openssl_verify(pub.get(), c.md, "message", s.fields.substr(4)));
    // One letter changed, to show that the verification above depends on the data.
    EXPECT_FALSE(openssl_verify(pub.get(), c.md, "messagf", s.fields.substr(4)));
  }
}

TEST_F(SimTest, EwRefusals) {
  Bytes broken = pair_.blob;
  // One bit flipped in the middle of a copy of the private key, which keeps its length, so the
  // refusal comes from the content.
  broken[broken.size() / 2] ^= 0x01;
  // Index 99 means that the key travels in the message; other values name a stored key, of which
  // 20 is in range but empty (12) and 21 is out of range (03). The raw frames hold faults in the
  // layout: 0050 announces 50 bytes where 5 follow, and 0001x20 lacks the semicolon after the
  // data.
  struct Case {
    const char *what;
    Bytes msg;
    const char *error;
  } cases[] = {
      {"unknown hash", ew("02", "x", "99", pair_.blob), "02"},
      {"hash 09", ew("09", "x", "99", pair_.blob), "02"},
      {"index above 20", ew("06", "x", "21"), "03"},
      {"empty index", ew("06", "x", "20"), "12"},
      {"key not under this LMK", ew("06", "x", "99", broken), "15"},
      {"signature identifier", frame("gsig", "EW", "060201" "0001x;99"), "06"},
      {"data length lies", frame("gsig", "EW", "060101" "0050short;20"), "15"},
      {"missing separator", frame("gsig", "EW", "060101" "0001x20"), "15"},
      {"trailing garbage", ew("06", "x", "20", "", "%0"), "15"},
  };
  for (const auto &c : cases) {
    Response r = send(c.msg);
    EXPECT_EQ(r.code, "EX") << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    // A refusal carries the answer code and the error, and no part of a signature.
    EXPECT_TRUE(r.fields.empty()) << c.what;
  }
}

TEST_F(SimTest, EoThenEyAndEveryAlteredFieldFails) {
  Response m = send(eo(pair_.der, "~%00"));
  ASSERT_EQ(m.code, "EP");
  ASSERT_EQ(m.error, "00");
  EXPECT_EQ(m.fields, mac_ + pair_.der);  // LMK identifier changes nothing

  Bytes data = "signed data";
  Bytes sig = send(ew("06", data, "99", pair_.blob)).fields.substr(4);
  EXPECT_EQ(send(ey("06", sig, data, mac_, pair_.der)).error, "00");
  EXPECT_EQ(send(ey("06", sig, data, mac_, pair_.der, "~%00")).code, "EZ");

  // Each copy has one bit changed, and each call below alters one input of the EY that passed, so
  // a failure can only come from that input.
  Bytes bad_mac = mac_, bad_sig = sig;
  bad_mac[0] ^= 0x01;
  bad_sig[10] ^= 0x01;
  EXPECT_EQ(send(ey("06", sig, data, bad_mac, pair_.der)).error, "01");
  EXPECT_EQ(send(ey("06", bad_sig, data, mac_, pair_.der)).error, "01");
  EXPECT_EQ(send(ey("06", sig, "signed datA", mac_, pair_.der)).error, "01");
  EXPECT_EQ(send(ey("01", sig, data, mac_, pair_.der)).error, "01");  // other hash
  // Hash 03 is unknown and gives 02, while 01 is a known hash that does not match the signature
  // and gives 01.
  EXPECT_EQ(send(ey("03", sig, data, mac_, pair_.der)).error, "02");
  // Another key's MAC does not pass for this key.
  Response other = send(ei(1024, ""));
  KeyPair kp;
  ASSERT_TRUE(split_ej(other.fields, &kp));
  EXPECT_EQ(send(ey("06", sig, data, mac_, kp.der)).error, "01");
  // The tag is 31 where an RSAPublicKey starts with 30. The explicit size makes the string exactly
  // these five bytes.
  EXPECT_EQ(send(eo(Bytes("\x31\x03\x02\x01\x03", 5))).error, "15");
}

// GK under a key the test holds, so OpenSSL can decipher the export.
TEST_F(SimTest, GkExportDecipheredByOpenSslGivesTheKey) {
  Pkey mine = generate_test_key();
  Bytes der = unsigned_der(mine.get());
  // GK takes a public key only with the MAC that EO gives for it, so the test's own key goes
  // through EO first.
  Response m = send(eo(der));
  ASSERT_EQ(m.error, "00");
  Bytes mac = m.fields.substr(0, 4);
  for (char scheme : {'Z', 'U', 'T'}) {
    SCOPED_TRACE(scheme);
    auto key = random_key(scheme);
    // The driver right-aligns the 6-digit check value in 16 characters.
    Response r = send(gk("3000", key.first, "          " + key.second, mac, der));
    ASSERT_EQ(r.code, "GL");
    ASSERT_EQ(r.error, "00");
    EXPECT_EQ(std::stoul(r.fields.substr(0, 4)), 128u);
    Bytes clear = openssl_decrypt(mine.get(), r.fields.substr(4));
    // Removing the PKCS#1 padding leaves the bare key: 8, 16 or 24 bytes for Z, U and T.
    ASSERT_EQ(clear.size(), scheme == 'Z' ? 8u : scheme == 'U' ? 16u : 24u);
    Bytes zero(8, '\0');
    // The exported key enciphers a zero block, and the first six digits must equal the check value
    // A0 gave for the key under the LMK. This ties the two forms together without ever seeing the
    // clear key in A0's answer.
    EXPECT_EQ(hex(openssl_des(clear, false, "", zero, true)).substr(0, 6), key.second);
  }
}

TEST_F(SimTest, GkThenGiGivesBackTheSameKey) {
  for (char scheme : {'Z', 'U', 'T'}) {
    SCOPED_TRACE(scheme);
    auto key = random_key(scheme);
    // The A0 answer as the service keeps it: check value and zero filler.
    Response r = send(gk("3000", key.first, key.second + "0000000000", mac_, pair_.der));
    ASSERT_EQ(r.error, "00");
    // GK's answer starts with a 4-digit length, which GI's builder is not given; only the
    // cryptogram is passed on.
    Response g = send(gi("3000", r.fields.substr(4), "99", pair_.blob));
    ASSERT_EQ(g.code, "GJ");
    ASSERT_EQ(g.error, "00");
    std::string imported = g.fields.substr(0, g.fields.size() - 16);
    EXPECT_EQ(imported.size(), key.first.size());
    EXPECT_EQ(g.fields.substr(g.fields.size() - 16, 6), key.second);
    // The same clear key: both encipher alike.
    Bytes data = "0123456789ABCDEF";
    // The imported key need not be the same text under the LMK, so its size, check value and
    // encipherment are compared, not the string.
    Response a = send(m_block("cmsg", "M0", "00", '1', '1', key.first, "", data));
    Response b = send(m_block("cmsg", "M0", "00", '1', '1', imported, "", data));
    EXPECT_EQ(a.fields, b.fields);
  }
}

TEST_F(SimTest, GkAndGiRefusals) {
  auto key = random_key('T');
  Bytes bad_mac = mac_;
  bad_mac[3] ^= 0x40;
  std::string cv = "          " + key.second;
  // Wrong for certain whatever key was drawn: a check value that starts with 0 is replaced by
  // 111111, any other by 000000, so the first digit always differs.
  std::string wrong_cv = "          " + std::string(6, key.second[0] == '0' ? '1' : '0');
  EXPECT_EQ(send(gk("3000", key.first, cv, bad_mac, pair_.der)).error, "01");
  EXPECT_EQ(send(gk("3000", key.first, wrong_cv, mac_, pair_.der)).error, "01");
  EXPECT_EQ(send(gk("3100", key.first, cv, mac_, pair_.der)).error, "04");
  // A key of type 00A presented as 3200 is not a key under that LMK pair.
  EXPECT_EQ(send(gk("3200", key.first, cv, mac_, pair_.der)).error, "10");

  // As long as the 1024-bit modulus, so the refusal with 01 is not about the length.
  Bytes garbage(128, '\x5a');
  EXPECT_EQ(send(gi("3000", garbage, "99", pair_.blob)).error, "01");
  EXPECT_EQ(send(gi("3000", garbage, "20")).error, "12");
  EXPECT_EQ(send(gi("3000", garbage, "42")).error, "03");
  EXPECT_EQ(send(gi("3300", garbage, "99", pair_.blob)).error, "04");
}

// FIPS 81 single-DES example: key 0123456789ABCDEF, "Now is t" enciphers
// to 3FA40E8A984D4815.
TEST_F(SimTest, M0KnownAnswerSingleDes) {
  std::string key = import_clear(unhex("0123456789ABCDEF"));
  ASSERT_EQ(key.size(), 16u);
  Response r = send(m_block("cmsg", "M0", "00", '1', '1', key, "", "4E6F772069732074"));
  ASSERT_EQ(r.code, "M1");
  ASSERT_EQ(r.error, "00");
  // 0010 is the length in hexadecimal, 16 characters, and the rest is the enciphered block. The
  // second call sends the same eight bytes as text instead of hexadecimal and must give the same
  // answer.
  EXPECT_EQ(r.fields, "00103FA40E8A984D4815");
  Response t = send(m_block("cmsg", "M0", "00", '2', '1', key, "", "Now is t"));
  EXPECT_EQ(t.fields, "00103FA40E8A984D4815");
}

// M0 then M2 in every mode and format, each result checked with OpenSSL.
TEST_F(SimTest, M0AndM2MatchOpenSslInEveryModeAndFormat) {
  Bytes clear_key = unhex("0123456789ABCDEFFEDCBA9876543210");
  std::string key = import_clear(clear_key);
  ASSERT_EQ(key[0], 'U');
  std::string iv = "0102030405060708";
  Bytes plain = "sixteen byte msg and eight more.";  // 32 bytes
  for (std::string mode : {"00", "01"}) {
    bool cbc = mode == "01";
    // Computed once for each mode by OpenSSL; the formats change only how data is written, so
    // every combination below must come back to these bytes.
    Bytes expected = openssl_des(clear_key, cbc, unhex(iv), plain, true);
    for (char in_format : {'1', '2', '0'}) {
      for (char out_format : {'0', '1', '2'}) {
        SCOPED_TRACE(mode + " in " + in_format + " out " + out_format);
        Bytes input = in_format == '1' ? hex(plain) : plain;
        Response e = send(m_block("cmsg", "M0", mode, in_format, out_format, key, iv, input));
        ASSERT_EQ(e.error, "00");
        // In CBC the answer starts with 16 digits, the last ciphertext block, which serves as the
        // IV for a following message. The length and data come after it; in ECB they start at 0.
        std::size_t at = cbc ? 16 : 0;
        if (cbc) {
          EXPECT_EQ(e.fields.substr(0, 16), hex(expected.substr(expected.size() - 8)));
        }
        Bytes cipher = e.fields.substr(at + 4);
        // The length counts characters as sent, in hexadecimal: the 32 bytes are 0020 in raw form
        // and 0040 when written as 64 digits.
        EXPECT_EQ(e.fields.substr(at, 4), hex4(cipher.size()));
        EXPECT_EQ(out_format == '1' ? unhex(cipher) : cipher, expected);

        // Back through M2, given the ciphertext in hexadecimal.
        Response d = send(m_block("dmsg", "M2", mode, '1', out_format, key, iv, hex(expected)));
        ASSERT_EQ(d.error, "00");
        Bytes back = d.fields.substr(at + 4);
        EXPECT_EQ(out_format == '1' ? unhex(back) : back, plain);
      }
    }
  }
}

TEST_F(SimTest, M4EqualsM2ThenM0) {
  auto src = random_key('T');
  auto dst = random_key('U');
  std::string iv1 = "1111111111111111", iv2 = "2222222222222222";
  for (std::string mode : {"00", "01"}) {
    SCOPED_TRACE(mode);
    Bytes plain = "translate these 24 bytes";
    Response c = send(m_block("cmsg", "M0", mode, '2', '1', src.first, iv1, plain));
    ASSERT_EQ(c.error, "00");
    // Skips the 4-digit length, and in CBC also the 16-digit IV in front of it, which makes 20.
    Bytes under_src = c.fields.substr(mode == "00" ? 4 : 20);
    Response t = send(m4(mode, src.first, dst.first, iv1, iv2, under_src));
    ASSERT_EQ(t.code, "M5");
    ASSERT_EQ(t.error, "00");
    // The same translation in two steps, through the clear text: M2 under the source key, then M0
    // under the destination key. M4 must give the same ciphertext.
    Response d = send(m_block("dmsg", "M2", mode, '1', '1', src.first, iv1, under_src));
    Bytes clear_hex = d.fields.substr(mode == "00" ? 4 : 20);
    Response e = send(m_block("cmsg", "M0", mode, '1', '1', dst.first, iv2, clear_hex));
    if (mode == "00") {
      EXPECT_EQ(t.fields, e.fields);
    } else {
      // In CBC M4 gives two IVs, the source's next one and then the destination's. The first is
      // the last block of the source ciphertext, and what follows it is exactly an M0 answer.
      EXPECT_EQ(t.fields.substr(0, 16), under_src.substr(under_src.size() - 16));
      EXPECT_EQ(t.fields.substr(16), e.fields);  // destination IV, length, data
    }
    // M4 and the two steps could agree on wrong data; this shows that the clear text between them
    // is the original.
    EXPECT_EQ(unhex(clear_hex), plain);
  }
}

TEST_F(SimTest, BlockCommandRefusals) {
  auto key = random_key('T');
  auto key_b = random_key('T', "00B");
  std::string iv = "0000000000000000";
  // The damaged key keeps its T and its 49 characters, so only its digits are wrong. The length
  // 0020 announces 32 characters where 16 follow. A key of the wrong type gives 10 in M0, but 11
  // as the destination of M4.
  struct Case {
    const char *what;
    Bytes msg;
    const char *error;
  } cases[] = {
      {"hex data not whole blocks",
       m_block("cmsg", "M0", "00", '1', '1', key.first, iv, "0123456789ABCDE"), "80"},
      {"text not whole blocks",
       m_block("cmsg", "M0", "00", '2', '1', key.first, iv, "twelve bytes"), "80"},
      {"non-hex data", m_block("cmsg", "M0", "00", '1', '1', key.first, iv, "0123456789ABCDEG"),
       "15"},
      {"unknown key type",
       m_block("cmsg", "M0", "00", '1', '1', key.first, iv, "0123456789ABCDEF", "00C"), "04"},
      {"00B key used as 00A",
       m_block("cmsg", "M0", "00", '1', '1', key_b.first, iv, "0123456789ABCDEF"), "10"},
      {"non-hex key", m_block("cmsg", "M0", "00", '1', '1', "TZZ" + key.first.substr(3), iv,
                              "0123456789ABCDEF"),
       "15"},
      {"unknown mode", m_block("cmsg", "M0", "07", '1', '1', key.first, iv, "0123456789ABCDEF"),
       "15"},
      {"length beyond the data",
       frame("cmsg", "M0", "0011" "00A" + key.first + "0020" "0123456789ABCDEF"), "80"},
      {"M2 of a partial block",
       m_block("dmsg", "M2", "00", '1', '1', key.first, iv, "0123456789"), "80"},
      {"M4 destination of the other type",
       frame("tmsg", "M4", "0000" "11" "00A" + key.first + "00A" + key_b.first + "0010" +
                               "0123456789ABCDEF"),
       "11"},
  };
  for (const auto &c : cases) {
    Response r = send(c.msg);
    EXPECT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
}

// An answer that would not fit the peer's 8000 bytes is refused, not cut.
TEST_F(SimTest, AnswerAboveTheLimitIsRefused) {
  auto key = random_key('U');
  // Both are whole 8-byte blocks, so error 80 cannot come from a partial one. Hexadecimal output
  // doubles the data: 3952 bytes give 7908 characters of fields, while 3992 give 7988, or 7996
  // with header, code and error, before the trailer is added.
  Bytes fits(3952, 'a'), too_long(3992, 'a');
  Response ok = send(m_block("cmsg", "M0", "00", '2', '1', key.first, "", fits));
  EXPECT_EQ(ok.error, "00");
  EXPECT_EQ(ok.fields.size(), 4 + 2 * fits.size());
  Response r = send(m_block("cmsg", "M0", "00", '2', '1', key.first, "", too_long));
  EXPECT_EQ(r.error, "80");
  EXPECT_TRUE(r.fields.empty());
}

TEST_F(SimTest, DiagnosticsAnswersLmkCheckValue) {
  Response r = send(frame("diag", "NC", ""));
  ASSERT_EQ(r.code, "ND");
  EXPECT_EQ(r.error, "00");
  // Only the size is checked, 25 characters in all; the content is not compared.
  EXPECT_EQ(r.fields.size(), 16u + 9u);
}

}  // namespace
