// store_test.cpp - what the module reads the same way on every platform:
// PIN records (published PBKDF2-HMAC-SHA256 vectors, so that a record made
// on one side verifies on the other) and the DER of TP_PKI's public keys.
#include <gtest/gtest.h>

#include <string>

#include "der.h"
#include "hex.h"
#include "pin_hash.h"

namespace {

using p11::PinCheck;

PinCheck check(const std::string &record, const std::string &pin) {
  return p11::check_pin(record, reinterpret_cast<const unsigned char *>(pin.data()), pin.size());
}

std::string bytes(const char *hex) {
  std::string out;
  EXPECT_TRUE(p11::hex_to_bytes(hex, &out)) << hex;
  return out;
}

TEST(Pkcs11PinRecord, PublishedVectorsAndMalformedRecords) {
  // RFC 7914, section 11: PBKDF2-HMAC-SHA256 ("passwd", "salt", 1) and
  // ("Password", "NaCl", 80000), the first 32 bytes.
  const std::string one =
      "pbkdf2-sha256$1$73616C74$55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC";
  const std::string many =
      "pbkdf2-sha256$80000$4E61436C$"
      "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56";
  struct Case {
    std::string record, pin;
    PinCheck want;
  };
  const Case cases[] = {
      {one, "passwd", PinCheck::kMatch},
      {many, "Password", PinCheck::kMatch},
      {many, "Passwore", PinCheck::kMismatch},
      {many, "", PinCheck::kMismatch},
      {"pbkdf2-sha1$1$73616C74$55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC",
       "passwd", PinCheck::kBadRecord},
      {"pbkdf2-sha256$0$73616C74$55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC",
       "passwd", PinCheck::kBadRecord},
      {"pbkdf2-sha256$-1$73616C74$55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC",
       "passwd", PinCheck::kBadRecord},
      {"pbkdf2-sha256$1$$55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC",
       "passwd", PinCheck::kBadRecord},
      {"pbkdf2-sha256$1$73616C74$55AC046E", "passwd", PinCheck::kBadRecord},
      {"pbkdf2-sha256$1$7361ZZ74$55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC",
       "passwd", PinCheck::kBadRecord},
      {"pbkdf2-sha256$1$73616C74", "passwd", PinCheck::kBadRecord},
      {"", "passwd", PinCheck::kBadRecord},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.record + " / " + c.pin);
    EXPECT_EQ(check(c.record, c.pin), c.want);
  }
}

TEST(Pkcs11PinRecord, MadeRecordsVerifyWithAFreshSaltEachTime) {
  std::string a, b;
  ASSERT_TRUE(p11::make_pin_record("4711-p11", p11::kPinIterationsMin, &a));
  ASSERT_TRUE(p11::make_pin_record("4711-p11", p11::kPinIterationsMin, &b));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("pbkdf2-sha256$10000$", 0), 0u) << a;
  EXPECT_EQ(a.find("4711"), std::string::npos);
  EXPECT_EQ(check(a, "4711-p11"), PinCheck::kMatch);
  EXPECT_EQ(check(b, "4711-p11"), PinCheck::kMatch);
  EXPECT_EQ(check(a, "4711-p12"), PinCheck::kMismatch);
  EXPECT_FALSE(p11::make_pin_record("4711-p11", 0, &a));
}

TEST(Pkcs11Der, PublicKeysOfBothFormsAndGarbage) {
  // The form of TP_PKI: PKCS #1 whose modulus has its first bit set and no
  // leading zero. Its SubjectPublicKeyInfo carries the zero DER wants.
  const std::string pkcs1 = bytes("3009020288010203010001");
  const std::string spki =
      bytes("301E300D06092A864886F70D0101010500030D00300A02030088010203010001");
  std::string n, e, s;
  ASSERT_TRUE(p11::rsa_public_parts(pkcs1, &n, &e, &s));
  EXPECT_EQ(p11::bytes_to_hex(n), "8801");
  EXPECT_EQ(p11::bytes_to_hex(e), "010001");
  EXPECT_EQ(s, spki);
  std::string n2, e2, s2;
  ASSERT_TRUE(p11::rsa_public_parts(spki, &n2, &e2, &s2));
  EXPECT_EQ(n2, n);
  EXPECT_EQ(e2, e);
  EXPECT_EQ(s2, spki);

  const char *const bad[] = {
      "",                          // nothing
      "3009020288010203",          // cut short
      "307F020288010203010001",    // a length past the end
      "308109020288010203010001",  // a long length that fits in short form
      "3009020288010203010001"
      "00",                      // bytes after the key
      "300702010002020001",      // a zero modulus
      "3005020288010203",        // an inner length past its sequence
      "1F09020288010203010001",  // a tag of the long form
      "3084FFFFFFFF0202880102",  // a length of 4 GiB
      "301E300D06092A864886F70D0101050500030D00300A02030088010203010001",  // not rsaEncryption
      "301E300D06092A864886F70D0101010500030D01300A02030088010203010001",  // unused bits
  };
  for (const char *hex : bad) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(p11::rsa_public_parts(bytes(hex), &n, &e, &s));
  }
  std::string issuer, subject, serial;
  EXPECT_FALSE(p11::certificate_names(bytes("3005300302010A"), &issuer, &subject, &serial));
  EXPECT_FALSE(p11::certificate_names(pkcs1, &issuer, &subject, &serial));
}

}  // namespace
