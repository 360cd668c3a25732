// Known answers of the module's primitives: DES through the core's block,
// ECB and CBC paths, MD2 with RFC 1319's table, the DES MAC against
// OpenSSL's DES-CBC, and hex_to_bin's exact arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/des_core.h"
#include "des_mac.h"
#include "md2.h"
#include "sm.h"
#include "support/des_vectors.h"

using smtest::Bytes;
using testutil::DesKat;
using testutil::hex;
using testutil::kDesKats;
using testutil::unhex;

namespace {

TEST(ModuleDes, KnownAnswersThroughBlockEcbAndChain) {
  for (const DesKat &k : kDesKats) {
    SCOPED_TRACE(k.key);
    Bytes key = unhex(k.key), plain = unhex(k.plain);
    des_core::Subkeys ks;
    des_core::key_schedule(key.data(), &ks);
    unsigned char out[8];
    des_core::encrypt_block(ks, plain.data(), out);
    EXPECT_EQ(hex(out, 8), k.cipher);
    // The same block as one of several in an ECB run, in place.
    Bytes run(24);
    for (int i = 0; i < 3; ++i) std::memcpy(run.data() + 8 * i, plain.data(), 8);
    des_core::encrypt_blocks(ks, run.data(), run.data(), 3);
    EXPECT_EQ(hex(run), std::string(k.cipher) + k.cipher + k.cipher);
    des_core::decrypt_blocks(ks, run.data(), run.data(), 3);
    EXPECT_EQ(hex(run), std::string(k.plain) + k.plain + k.plain);
    // One block of the chain from a zero start is plain ECB.
    unsigned char x[8] = {0};
    des_core::cbc_mac_blocks(ks, x, plain.data(), 1);
    EXPECT_EQ(hex(x, 8), k.cipher);
  }
}

// The MD2 core with the standard table: RFC 1319's test suite, whole and
// fed in pieces of every size that straddles the 16-byte blocks.
TEST(ModuleMd2, StandardTableReproducesRfc1319Suite) {
  const struct {
    const char *msg, *digest;
  } kSuite[] = {
      {"", "8350E5A3E24C153DF2275C9F80692773"},
      {"a", "32EC01EC4A6DAC72C0AB96FB34C0B5D1"},
      {"abc", "DA853B0D3F88D99B30283A69E6DED6BB"},
      {"message digest", "AB4F496BFB2A530B219FF33031FE06B0"},
      {"abcdefghijklmnopqrstuvwxyz", "4E8DDFF3650292AB5A4108C3AA47940B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "DA33DEF2A42DF13975352846C30338CD"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "D5976F79D83D3A0DC9806C3C66F3EFD8"},
  };
  // The keyed MD2's table derivation leaves a permutation as it is: the
  // RFC's table through it is still the RFC's.
  unsigned char ranked[256];
  zelmo::md2_rank_table(zelmo::kMd2StandardTable, ranked);
  ASSERT_EQ(0, std::memcmp(ranked, zelmo::kMd2StandardTable, 256));
  for (const auto &t : kSuite) {
    SCOPED_TRACE(t.msg);
    const unsigned char *m = reinterpret_cast<const unsigned char *>(t.msg);
    std::size_t n = std::strlen(t.msg);
    for (std::size_t piece : {n ? n : 1, std::size_t{1}, std::size_t{5}, std::size_t{17}}) {
      zelmo::Md2 md2(ranked);
      for (std::size_t i = 0; i < n; i += piece) md2.update(m + i, n - i < piece ? n - i : piece);
      unsigned char d[16];
      md2.final(d);
      EXPECT_EQ(hex(d, 16), t.digest) << "pieces of " << piece;
    }
  }
}

// Any table field gives a permutation: each entry its stable rank (by
// value, then by position), also for fields of repeated values.
TEST(ModuleMd2, RankedTableIsAPermutationInValueThenPositionOrder) {
  const struct {
    const char *what;
    std::vector<unsigned char> field;
  } cases[] = {
      {"all zero", std::vector<unsigned char>(256, 0)},
      {"two values", [] {
         std::vector<unsigned char> f(256);
         for (int i = 0; i < 256; ++i) f[static_cast<std::size_t>(i)] = i % 3 ? 0x20 : 0x00;
         return f;
       }()},
      {"descending", [] {
         std::vector<unsigned char> f(256);
         for (int i = 0; i < 256; ++i) f[static_cast<std::size_t>(i)] = static_cast<unsigned char>(255 - i);
         return f;
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char t[256];
    zelmo::md2_rank_table(c.field.data(), t);
    bool seen[256] = {};
    for (int i = 0; i < 256; ++i) seen[t[i]] = true;
    for (int v = 0; v < 256; ++v) EXPECT_TRUE(seen[v]) << v;
    for (int i = 0; i < 256; ++i)
      for (int j = i + 1; j < 256; ++j)
        ASSERT_EQ(c.field[static_cast<std::size_t>(i)] <= c.field[static_cast<std::size_t>(j)],
                  t[i] < t[j]) << i << " " << j;
  }
  // All zero: the identity; descending: the field itself.
  unsigned char t[256];
  zelmo::md2_rank_table(cases[0].field.data(), t);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(t[i], i);
  zelmo::md2_rank_table(cases[2].field.data(), t);
  EXPECT_EQ(0, std::memcmp(t, cases[2].field.data(), 256));
}

// The DES MAC equals the first four bytes of the last block of DES-CBC with
// a zero IV computed by OpenSSL, over text and bytes, for lengths around
// block boundaries.
TEST(ModuleDesMac, EqualsOpenSslCbcLastBlock) {
  const unsigned char key[8] = {0x3B, 0x38, 0x98, 0x37, 0x15, 0x20, 0xF7, 0x5E};
  des_core::Subkeys ks;
  des_core::key_schedule(key, &ks);
  for (std::size_t n : {1u, 7u, 8u, 9u, 16u, 23u, 100u, 8192u}) {
    SCOPED_TRACE(n);
    Bytes data = smtest::seq(n, 3);
    std::string expect = smtest::ossl_mac(key, data);
    std::string text = hex(data);
    char mac[9];
    zelmo::genera_mac(ks, text.data(), text.size(), mac);
    EXPECT_EQ(std::string(mac), expect);
    // Bytes fed in uneven pieces give the same chain.
    zelmo::DesMac chain(ks);
    for (std::size_t i = 0; i < n; i += 5) chain.update(data.data() + i, n - i < 5 ? n - i : 5);
    unsigned char y[8];
    chain.final(y);
    EXPECT_EQ(hex(y, 4), expect);
  }
}

TEST(ModuleHex, HexToBinExactArithmetic) {
  const struct {
    const char *text;
    int n;
    const char *bytes;
  } kCases[] = {
      {"0a", 2, "0A"},
      {"0A1b", 4, "0A1B"},
      {"\0\0", 2, "D0"},             // 0x00 maps to 0xD0 before shifting
      {"1", 1, "10"},                // odd: a '0' is appended
      {"AB\0xxxxx", 8, "ABD0D0D0"},  // past a NUL every character counts as NUL
      {"GZ", 2, "23"},               // 'G' - 0x37 = 0x10, 'Z' - 0x37 = 0x23: 0x100 | 0x23
      {"zz", 2, "33"},               // lower case is raised first: 0x230 | 0x23
      {"  ", 2, "F0"},               // ' ' - 0x30 = 0xF0: 0xF00 | 0xF0
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.bytes);
    unsigned char out[8] = {0};
    ASSERT_EQ(zelmo::hex_to_bin(out, c.text, c.n), 0);
    EXPECT_EQ(hex(out, (c.n + 1) / 2), c.bytes);
  }
  unsigned char out[1];
  EXPECT_EQ(zelmo::hex_to_bin(out, "00", -1), -1);
  EXPECT_EQ(zelmo::hex_to_bin(out, "00", 0), 0);
}

TEST(ModuleHex, BinToHexUpperCaseAndOddLength) {
  const unsigned char b[] = {0xAB, 0x0C, 0xF1};
  char out[8] = {0};
  ASSERT_EQ(zelmo::bin_to_hex(out, b, 5), 0);
  EXPECT_EQ(std::string(out, 5), "AB0CF");
  EXPECT_EQ(zelmo::bin_to_hex(out, b, -2), -1);
}

}  // namespace
