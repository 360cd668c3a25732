// Known answers and cross-checks of the DES core and CDesCipher.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/DesCipher.h"
#include "common/des_core.h"
#include "common/util.h"
#include "support/des_vectors.h"

using testutil::DesKat;
using testutil::hex;
using testutil::kDesKats;
using testutil::unhex;

namespace {

// One key schedule serves both directions: the Subkeys filled here go to encrypt_block and
// decrypt_block alike. The test also requires that input and output may be the same eight bytes,
// which a core that wrote its result before reading the whole block would fail.
TEST(DesCore, KnownAnswersBothDirectionsAndInPlace) {
  for (const DesKat &k : kDesKats) {
    SCOPED_TRACE(k.key);
    auto key = unhex(k.key), plain = unhex(k.plain);
    des_core::Subkeys ks;
    des_core::key_schedule(key.data(), &ks);
    unsigned char out[8], back[8];
    des_core::encrypt_block(ks, plain.data(), out);
    EXPECT_EQ(hex(out, 8), k.cipher);
    des_core::decrypt_block(ks, out, back);
    EXPECT_EQ(hex(back, 8), k.plain);
    // Reloads the clear text from the vector, not from the deciphered result, so a decrypt failure
    // above can't also spoil the in-place check.
    std::memcpy(back, plain.data(), 8);
    des_core::encrypt_block(ks, back, back);
    EXPECT_EQ(hex(back, 8), k.cipher);
  }
}

// The constructor takes the two keys, the number of passes, chaining, padding, and a flag that is
// true here and false where a caller supplies the output buffer. One pass needs no second key, so
// it may be null. With chaining and padding off, eight bytes give exactly eight bytes. The second
// call reads from the object's own output, so process has to cope with input that lies in the
// buffer it is about to fill.
TEST(DesCipher, SinglePassEcbMatchesKnownAnswers) {
  for (const DesKat &k : kDesKats) {
    SCOPED_TRACE(k.key);
    auto key = unhex(k.key), plain = unhex(k.plain);
    CDesCipher c(key.data(), nullptr, 1, false, false, true);
    // ASSERT, because the lines below read eight bytes from output(), which hold a result only if
    // this call succeeded.
    ASSERT_TRUE(c.process(plain.data(), 8, CDesCipher::kEncipher));
    ASSERT_EQ(c.outputLength(), 8u);
    EXPECT_EQ(hex(c.output(), 8), k.cipher);
    // Feeding the object its own result back deciphers it.
    ASSERT_TRUE(c.process(c.output(), 8, CDesCipher::kDecipher));
    EXPECT_EQ(hex(c.output(), c.outputLength()), k.plain);
  }
}

// Three passes with two keys run encipher under K1, decipher under K2, encipher under K1 again.
TEST(DesCipher, TwoKeyTripleDes) {
  auto k1 = unhex("0123456789ABCDEF"), k2 = unhex("23456789ABCDEF01");
  auto plain = unhex("0123456789ABCDEF");
  CDesCipher c(k1.data(), k2.data(), 3, false, false, true);
  ASSERT_TRUE(c.process(plain.data(), 8, CDesCipher::kEncipher));
  EXPECT_EQ(hex(c.output(), c.outputLength()), "A6BB373E196B375E");
  ASSERT_TRUE(c.process(c.output(), 8, CDesCipher::kDecipher));
  EXPECT_EQ(hex(c.output(), c.outputLength()), "0123456789ABCDEF");

  // With K1 = K2 the E-D-E passes collapse to single DES.
  for (const DesKat &k : kDesKats) {
    auto key = unhex(k.key), p = unhex(k.plain);
    // With equal keys the middle decipher pass undoes the first encipher pass, so just the last
    // one remains and the single DES answers apply unchanged.
    CDesCipher t(key.data(), key.data(), 3, false, false, true);
    ASSERT_TRUE(t.process(p.data(), 8, CDesCipher::kEncipher));
    EXPECT_EQ(hex(t.output(), 8), k.cipher);
  }
}

TEST(DesCipher, ChainedPaddedRoundTripAndLengths) {
  auto k1 = unhex("0123456789ABCDEF"), k2 = unhex("FEDCBA9876543210");
  // The lengths sit on and around block boundaries, where padding changes. 7 bytes give 8 + (0 +
  // 1) * 8 = 16, while 8 bytes give 8 + (1 + 1) * 8 = 24; empty input still gives an initial block
  // and one padding block, 16 in all.
  for (std::uint32_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 100u}) {
    SCOPED_TRACE(len);
    std::vector<unsigned char> plain(len);
    // 37 is odd, so the byte values don't repeat within 256 positions and no two blocks of the
    // text are alike. A swapped or repeated block would therefore show up in the comparison.
    for (std::uint32_t i = 0; i < len; ++i) plain[i] = static_cast<unsigned char>(i * 37 + 1);
    CDesCipher enc(k1.data(), k2.data(), 3, true, true, true);
    ASSERT_TRUE(enc.process(plain.data(), len, CDesCipher::kEncipher));
    // Initial block, data rounded up, and a whole padding block on a boundary.
    EXPECT_EQ(enc.outputLength(), 8 + (len / 8 + 1) * 8);
    std::vector<unsigned char> ct(enc.output(), enc.output() + enc.outputLength());
    // A separate object with the same keys: everything else needed to decipher, the initial block
    // included, has to travel in the text itself.
    CDesCipher dec(k1.data(), k2.data(), 3, true, true, true);
    ASSERT_TRUE(dec.process(ct.data(), static_cast<std::uint32_t>(ct.size()),
                            CDesCipher::kDecipher));
    EXPECT_TRUE(dec.inputWasValid());
    // Comparing the hex of the full output checks the length too, so padding left in place or cut
    // too far fails here.
    EXPECT_EQ(hex(dec.output(), dec.outputLength()), hex(plain));
  }
}

// Every mode in both directions against texts made with openssl (ECB and
// CBC, keys 0123456789ABCDEF and 23456789ABCDEF01): a chained text is the
// initial block A1B2C3D4E5F60718 followed by CBC under it. Without padding a
// short last block is completed as padding would, and nothing is added to
// whole blocks.
TEST(DesCipher, EveryModeAndDirectionMatchesKnownTexts) {
  // For a chained case, cipher starts with the initial block, so it is eight bytes longer than the
  // CBC text proper. It serves as input for deciphering; enciphering picks its own initial block
  // and can't be compared with it.
  struct Case {
    unsigned passes;
    bool chaining, padding;
    const char *plain, *cipher;
  } const cases[] = {
      {1, false, false, "4E6F772069", "96512CC446550EA9"},
      {1, false, false, "4E6F772069732074", "3FA40E8A984D4815"},
      {1, false, false, "4E6F7720697320746865207469", "3FA40E8A984D4815C5D378B310498445"},
      {1, false, false, "4E6F77206973207468652074696D6520", "3FA40E8A984D48156A271787AB8883F9"},
      {1, false, true, "", "086F9A1D74C94D4E"},
      {1, false, true, "4E6F772069", "96512CC446550EA9"},
      {1, false, true, "4E6F772069732074", "3FA40E8A984D4815086F9A1D74C94D4E"},
      {1, false, true, "4E6F7720697320746865207469", "3FA40E8A984D4815C5D378B310498445"},
      {1, false, true, "4E6F77206973207468652074696D6520",
       "3FA40E8A984D48156A271787AB8883F9086F9A1D74C94D4E"},
      {1, true, false, "4E6F772069", "A1B2C3D4E5F60718935BC3834084597B"},
      {1, true, false, "4E6F772069732074", "A1B2C3D4E5F60718E27B2C1970D57145"},
      {1, true, false, "4E6F7720697320746865207469",
       "A1B2C3D4E5F60718E27B2C1970D5714586C7726F370556AA"},
      {1, true, false, "4E6F77206973207468652074696D6520",
       "A1B2C3D4E5F60718E27B2C1970D571454FE6FDDD203322FD"},
      {1, true, true, "", "A1B2C3D4E5F60718786CF0096A16F755"},
      {1, true, true, "4E6F772069", "A1B2C3D4E5F60718935BC3834084597B"},
      {1, true, true, "4E6F772069732074", "A1B2C3D4E5F60718E27B2C1970D57145FDF5A7B853927928"},
      {1, true, true, "4E6F7720697320746865207469",
       "A1B2C3D4E5F60718E27B2C1970D5714586C7726F370556AA"},
      {1, true, true, "4E6F77206973207468652074696D6520",
       "A1B2C3D4E5F60718E27B2C1970D571454FE6FDDD203322FD06AA8D82D3A8B47A"},
      {3, false, false, "4E6F772069", "FDF4A613EC2818C3"},
      {3, false, false, "4E6F772069732074", "B7835779EE26ACB7"},
      {3, false, false, "4E6F7720697320746865207469", "B7835779EE26ACB7B343260D292C5A06"},
      {3, false, false, "4E6F77206973207468652074696D6520", "B7835779EE26ACB75D2731A8D9B40162"},
      {3, false, true, "", "5DB28100613AC225"},
      {3, false, true, "4E6F772069", "FDF4A613EC2818C3"},
      {3, false, true, "4E6F772069732074", "B7835779EE26ACB75DB28100613AC225"},
      {3, false, true, "4E6F7720697320746865207469", "B7835779EE26ACB7B343260D292C5A06"},
      {3, false, true, "4E6F77206973207468652074696D6520",
       "B7835779EE26ACB75D2731A8D9B401625DB28100613AC225"},
      {3, true, false, "4E6F772069", "A1B2C3D4E5F60718E781A435ABAB18D4"},
      {3, true, false, "4E6F772069732074", "A1B2C3D4E5F6071890ACE3B9FADD6F9A"},
      {3, true, false, "4E6F7720697320746865207469",
       "A1B2C3D4E5F6071890ACE3B9FADD6F9A963828BCC84572CD"},
      {3, true, false, "4E6F77206973207468652074696D6520",
       "A1B2C3D4E5F6071890ACE3B9FADD6F9A0A9DB1CBB05BC903"},
      {3, true, true, "", "A1B2C3D4E5F6071811FEB6E1D94F1D19"},
      {3, true, true, "4E6F772069", "A1B2C3D4E5F60718E781A435ABAB18D4"},
      {3, true, true, "4E6F772069732074", "A1B2C3D4E5F6071890ACE3B9FADD6F9AA721BBDF0BDCA2CE"},
      {3, true, true, "4E6F7720697320746865207469",
       "A1B2C3D4E5F6071890ACE3B9FADD6F9A963828BCC84572CD"},
      {3, true, true, "4E6F77206973207468652074696D6520",
       "A1B2C3D4E5F6071890ACE3B9FADD6F9A0A9DB1CBB05BC9031E05F67A95233095"},
  };
  auto k1 = unhex("0123456789ABCDEF"), k2 = unhex("23456789ABCDEF01");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.passes) + (c.chaining ? " chained" : " ecb") +
                 (c.padding ? " padded " : " unpadded ") + c.plain);
    auto plain = unhex(c.plain), cipher = unhex(c.cipher);
    std::string back = c.plain;  // what deciphering gives
    // Without padding mode the fill bytes are not taken off again. The five bytes 4E6F772069 leave
    // 5 % 8 = 5, so fill is 3 and deciphering gives 4E6F772069030303.
    if (!c.padding && plain.size() % 8) {
      const unsigned char fill = static_cast<unsigned char>(8 - plain.size() % 8);
      // The two arguments are count and value: fill copies of the byte fill. Braces would instead
      // make a vector of two bytes.
      back += hex(std::vector<unsigned char>(fill, fill));
    }

    CDesCipher enc(k1.data(), k2.data(), c.passes, c.chaining, c.padding, true);
    ASSERT_TRUE(
        enc.process(plain.data(), static_cast<std::uint32_t>(plain.size()), CDesCipher::kEncipher));
    // The length doesn't depend on the initial block, so it is checked for chained cases as well.
    ASSERT_EQ(enc.outputLength(), cipher.size());
    if (!c.chaining) {
      EXPECT_EQ(hex(enc.output(), enc.outputLength()), c.cipher);
    }

    CDesCipher dec(k1.data(), k2.data(), c.passes, c.chaining, c.padding, true);
    ASSERT_TRUE(dec.process(cipher.data(), static_cast<std::uint32_t>(cipher.size()),
                            CDesCipher::kDecipher));
    EXPECT_TRUE(dec.inputWasValid());
    EXPECT_EQ(hex(dec.output(), dec.outputLength()), back);
    // Our own chained text, whatever its initial block, deciphers the same.
    ASSERT_TRUE(dec.process(enc.output(), enc.outputLength(), CDesCipher::kDecipher));
    // The same object deciphers a second text here, so length, output and validity must describe
    // the latest call and carry nothing over from the one before.
    EXPECT_TRUE(dec.inputWasValid());
    EXPECT_EQ(hex(dec.output(), dec.outputLength()), back);
  }

  // A ragged text without chaining: the whole blocks come back, reported as
  // damaged.
  auto ragged = unhex("3FA40E8A984D4815C5D378B31049844500");
  // 17 bytes are two whole blocks and one stray byte. The two blocks decipher to 16 bytes ending
  // in 030303; with padding on those three are removed, which leaves 13, and with it off they
  // stay.
  for (bool padding : {false, true}) {
    CDesCipher dec(k1.data(), nullptr, 1, false, padding, true);
    // Damaged input is not a failed call: process still returns true, and inputWasValid carries
    // the verdict.
    ASSERT_TRUE(dec.process(ragged.data(), 17, CDesCipher::kDecipher));
    EXPECT_FALSE(dec.inputWasValid());
    EXPECT_EQ(hex(dec.output(), dec.outputLength()),
              padding ? "4E6F7720697320746865207469" : "4E6F7720697320746865207469030303");
  }
}

// Keys, text and settings are the same in both objects, so a difference in the results has to come
// from the initial block.
TEST(DesCipher, FreshInitialValueEachTime) {
  auto k1 = unhex("0123456789ABCDEF"), k2 = unhex("FEDCBA9876543210");
  const char text[] = "same text";
  CDesCipher a(k1.data(), k2.data(), 3, true, true, true);
  CDesCipher b(k1.data(), k2.data(), 3, true, true, true);
  // Passes 9, the length without the terminator. The last argument selects the direction as a
  // plain number in this and later tests: 1 enciphers, 0 deciphers.
  ASSERT_TRUE(a.process(text, 9, 1));
  ASSERT_TRUE(b.process(text, 9, 1));
  EXPECT_NE(hex(a.output(), a.outputLength()), hex(b.output(), b.outputLength()));
}

TEST(DesCipher, DecipherLeavesBadPaddingAndShortInputAlone) {
  auto k1 = unhex("0123456789ABCDEF"), k2 = unhex("FEDCBA9876543210");
  // A chained text whose last clear byte is 0x09: not valid padding, so
  // the 8 bytes come back whole.
  auto plain = unhex("4142434445464709");
  // Padding is off in this object, so a whole block is enciphered just as given. That lets the
  // test choose the final clear bytes that dec, with padding on, will then try to read as padding.
  CDesCipher raw(k1.data(), k2.data(), 3, true, false, true);
  ASSERT_TRUE(raw.process(plain.data(), 8, 1));
  ASSERT_EQ(raw.outputLength(), 16u);
  CDesCipher dec(k1.data(), k2.data(), 3, true, true, true);
  ASSERT_TRUE(dec.process(raw.output(), 16, 0));
  EXPECT_EQ(hex(dec.output(), dec.outputLength()), "4142434445464709");
  // Padding on an eight-byte block can be 1 to 8 bytes long, so a last byte of 9 can't be a
  // padding length.
  EXPECT_FALSE(dec.inputWasValid());

  // Padding bytes that disagree ("...0302") are not removed either.
  auto plain2 = unhex("4142434445460302");
  // The final 02 claims two padding bytes of value 02, but the byte before it is 03. Checking just
  // the last byte would wrongly cut the text to six bytes.
  ASSERT_TRUE(raw.process(plain2.data(), 8, 1));
  ASSERT_TRUE(dec.process(raw.output(), 16, 0));
  EXPECT_EQ(hex(dec.output(), dec.outputLength()), "4142434445460302");

  // Less than the initial block, or a ragged length: no output beyond the
  // whole blocks, and the input is reported as damaged.
  const unsigned char shortText[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(dec.process(shortText, 5, 0));
  EXPECT_EQ(dec.outputLength(), 0u);
  EXPECT_FALSE(dec.inputWasValid());
  // Enciphers the first text again, since raw's output currently holds the result for plain2.
  ASSERT_TRUE(raw.process(plain.data(), 8, 1));
  std::vector<unsigned char> ragged(raw.output(), raw.output() + 16);
  ragged.push_back(0xAA);
  // With padding off the final 09 is ordinary data, so the invalid verdict below can come from
  // nothing but the stray seventeenth byte.
  CDesCipher nopad(k1.data(), k2.data(), 3, true, false, true);
  ASSERT_TRUE(nopad.process(ragged.data(), 17, 0));
  EXPECT_EQ(hex(nopad.output(), nopad.outputLength()), "4142434445464709");
  EXPECT_FALSE(nopad.inputWasValid());
}

// The buffer has 17 bytes but the object is told of 16, so buf[16] acts as a guard that must keep
// its 0xEE. The inner scope makes the destructor run before the last check, which expects the
// first byte to be zeroed. The array lives on the stack, so an attempt to free it would be an
// error in itself.
TEST(DesCipher, CallerBufferIsBoundedAndNeverFreed) {
  auto k = unhex("133457799BBCDFF1");
  unsigned char buf[17];
  std::memset(buf, 0xEE, sizeof buf);
  {
    CDesCipher c(k.data(), nullptr, 1, false, true, false, buf, 16);
    const char eight[] = "12345678";
    // 8 bytes with padding need 16: fits exactly.
    ASSERT_TRUE(c.process(eight, 8, 1));
    EXPECT_EQ(c.output(), buf);
    EXPECT_EQ(c.outputLength(), 16u);
    // 16 bytes would need 24: refused, and nothing past the buffer is touched.
    const char sixteen[] = "1234567890ABCDEF";
    EXPECT_FALSE(c.process(sixteen, 16, 1));
    EXPECT_EQ(buf[16], 0xEE);
  }
  // The object wiped, but did not free, the caller's buffer.
  EXPECT_EQ(buf[0], 0);
}

// The chained format is standard CBC once its first block is taken as the
// initial value: check both directions against the openssl command line.
class DesOpenssl : public ::testing::Test {
 protected:
  // Tries out a real encipherment with the same provider options the tests use. If openssl is
  // absent or rejects those options, the command fails and the skip here keeps the test body from
  // running.
  void SetUp() override {
    std::string out;
    if (!testsys::run_host("echo 00 | openssl enc -des-ede-cbc " + kProv +
                               " -K 00112233445566778899AABBCCDDEEFF -iv 0000000000000000"
                               " >/dev/null 2>&1",
                           &out))
      GTEST_SKIP() << "openssl with the legacy provider is not available";
  }
  // Enciphers data with openssl; hex of the result.
  std::string openssl_enc(const std::string &alg, const std::string &key, const std::string &iv,
                          const std::vector<unsigned char> &data) {
    // The data goes through a file because it can hold any byte value, zeros included, which a
    // shell argument can't carry. Each call overwrites the same file.
    testutil::write_file(dir.file("in"), std::string(data.begin(), data.end()));
    std::string out;
    // In the od call, -An drops the offsets and -v prints repeated lines in full instead of
    // shortening them to an asterisk; tr then joins everything into one run of digits. openssl enc
    // pads by default, which is why callers compare with padding switched on.
    EXPECT_TRUE(testsys::run_host("openssl enc -" + alg + " " + kProv + " -K " + key + " -iv " +
                                      iv + " -in '" + testsys::host_path(dir.file("in")) +
                                      "' | od -An -v -tx1 | tr -d ' \\n'",
                                  &out));
    // od prints lower-case digits and hex() upper-case ones. The cast to unsigned char is needed
    // because toupper is undefined for negative values other than EOF.
    for (char &ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
  }
  // Members are initialised when the fixture is constructed, before SetUp runs, so SetUp can
  // already use this string.
  const std::string kProv = "-provider legacy -provider default";
  testutil::TempDir dir;
};

TEST_F(DesOpenssl, ChainedPaddedAgreesWithCbc) {
  struct Case {
    const char *alg;
    unsigned passes;
    const char *k1, *k2;
  } cases[] = {{"des-ede-cbc", 3, "0123456789ABCDEF", "23456789ABCDEF01"},
               {"des-cbc", 1, "133457799BBCDFF1", "0000000000000000"}};
  for (const Case &cs : cases) {
    auto k1 = unhex(cs.k1), k2 = unhex(cs.k2);
    // des-ede-cbc takes both keys joined, 32 hex digits; des-cbc takes the 16 digits of the first
    // key alone.
    std::string key = cs.passes == 3 ? std::string(cs.k1) + cs.k2 : cs.k1;
    for (std::uint32_t len : {0u, 3u, 8u, 21u, 64u, 1000u}) {
      SCOPED_TRACE(std::string(cs.alg) + " len " + std::to_string(len));
      std::vector<unsigned char> plain(len);
      // i * 131 cut to a byte repeats after 256 positions, and the shifted term breaks that up:
      // position 0 gives 0, position 256 gives 0 ^ 32 = 32.
      for (std::uint32_t i = 0; i < len; ++i) plain[i] = static_cast<unsigned char>((i * 131u) ^ (i >> 3));

      CDesCipher c(k1.data(), k2.data(), cs.passes, true, true, true);
      ASSERT_TRUE(c.process(plain.data(), len, 1));
      std::string ours = hex(c.output(), c.outputLength());
      // The initial block is eight bytes, so 16 hex digits. Handing it to openssl as the IV makes
      // the remaining blocks predictable although the block is new each time. For 21 bytes, ours
      // has 64 digits, and the 48 after the first 16 must match.
      std::string iv = ours.substr(0, 16);
      EXPECT_EQ(ours.substr(16), openssl_enc(cs.alg, key, iv, plain));

      // And an openssl text, behind a chosen initial block, deciphers here.
      std::string theirs = openssl_enc(cs.alg, key, "A1B2C3D4E5F60718", plain);
      // Given an explicit key and IV, openssl doesn't write the IV to its output, so it is put in
      // front here to form the layout that process expects.
      auto ct = unhex("A1B2C3D4E5F60718" + theirs);
      // Reuses the object that has just enciphered: it must take its initial value from this text,
      // not from its earlier run.
      ASSERT_TRUE(c.process(ct.data(), static_cast<std::uint32_t>(ct.size()), 0));
      EXPECT_TRUE(c.inputWasValid());
      EXPECT_EQ(hex(c.output(), c.outputLength()), hex(plain));
    }
  }
}

}  // namespace
