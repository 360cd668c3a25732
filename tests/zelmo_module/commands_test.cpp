// The security module's record commands: results against OpenSSL, the
// answer layout, check_rcv_seg, and commands whose fields do not fit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "sm.h"

using smtest::Answer;
using smtest::Bytes;
using smtest::Cmd;
using testutil::hex;

namespace {

const unsigned char kLmk[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const unsigned char kLmk2[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const unsigned char kKa[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
const unsigned char kKb[8] = {0x7C, 0xA1, 0x10, 0x45, 0x4A, 0x1A, 0x6E, 0x57};
const unsigned char kKg[8] = {0x01, 0x31, 0xD9, 0x61, 0x9D, 0xC1, 0x37, 0x6E};

std::string fa() { return smtest::key_field(kLmk, kKa); }
std::string fb() { return smtest::key_field(kLmk, kKb); }
std::string g2() { return smtest::key_field(kLmk2, kKg); }

Bytes enc(const unsigned char *k, Bytes v) { return smtest::ecb_enc(k, v); }
Bytes dec(const unsigned char *k, Bytes v) { return smtest::ecb_dec(k, v); }

TEST(ModuleCommands, MacOverBlock00To07IsFirstHalfOfItsEncipherment) {
  Bytes block = {0, 1, 2, 3, 4, 5, 6, 7};
  Answer a;
  {
    smtest::LogCapture log;
    a = smtest::run(Cmd("gmacMA").add(fa()).num5(16).add(hex(block)), kLmk, kLmk2);
    std::string text = log.text();
    EXPECT_NE(text.find("arma_trama_mac_ms: len[16]"), std::string::npos) << text;
    EXPECT_NE(text.find("la mac  es [" + a.text(8, 8) + "]"), std::string::npos) << text;
  }
  EXPECT_EQ(a.head(), "gmacMB00");
  EXPECT_EQ(a.len, 16);
  EXPECT_EQ(a.text(8, 8), hex(enc(kKa, block)).substr(0, 8));

  std::string wrong = a.text(8, 8);
  wrong[7] = wrong[7] == '0' ? '1' : '0';
  {
    // A verification never writes the MAC it expects into the log: the log
    // would hand out the right MAC for any data sent to be checked.
    smtest::LogCapture log;
    EXPECT_EQ(smtest::run(Cmd("vmacMC").add(fa()).add(a.text(8, 8)).num5(16).add(hex(block)), kLmk,
                          kLmk2).head(),
              "vmacMD00");
    EXPECT_EQ(smtest::run(Cmd("vmacMC").add(fa()).add(wrong).num5(16).add(hex(block)), kLmk, kLmk2)
                  .head(),
              "vmacMD01");
    std::string text = log.text();
    EXPECT_EQ(text.find(a.text(8, 8) + "]"), std::string::npos) << text;
    EXPECT_EQ(text.find("la mac"), std::string::npos) << text;
  }
}

// A key field whose third byte is NUL reads as two characters and fourteen
// NUL bytes: the same key as the field written out that way.
TEST(ModuleCommands, KeyFieldEndsAtNul) {
  std::string shortf("AB\0ZZZZZZZZZZZZZ", 16), nuls("AB\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
  Bytes block = {9, 8, 7, 6, 5, 4, 3, 2};
  Answer a = smtest::run(Cmd("gmacMA").add(shortf).num5(16).add(hex(block)), kLmk, kLmk2);
  Answer b = smtest::run(Cmd("gmacMA").add(nuls).num5(16).add(hex(block)), kLmk, kLmk2);
  EXPECT_EQ(a.head(), "gmacMB00");
  EXPECT_EQ(a.text(8, 8), b.text(8, 8));
}

TEST(ModuleCommands, PasswordCommandsChainAsDefined) {
  Bytes pw = {'s', 'e', 'c', 'r', 'e', 't', '4', '2'};
  // BW: stored form D(K(B), E(K(A), pw)).
  Answer bw = smtest::run(Cmd("epsbBW").add(pw).add(fa()).add(fb()), kLmk, kLmk2);
  ASSERT_EQ(bw.head(), "epsbBX00");
  Bytes stored = bw.bytes(8, 8);
  EXPECT_EQ(stored, dec(kKb, enc(kKa, pw)));
  // DU accepts the password and refuses a changed one.
  EXPECT_EQ(smtest::run(Cmd("vpinDU").add(pw).add(stored).add(fa()).add(fb()), kLmk, kLmk2).head(),
            "vpinDV00");
  Bytes other = pw;
  other[0] ^= 1;
  EXPECT_EQ(
      smtest::run(Cmd("vpinDU").add(other).add(stored).add(fa()).add(fb()), kLmk, kLmk2).head(),
      "vpinDV01");
  // BU: E(K(A), data).
  Answer bu = smtest::run(Cmd("epsbBU").add(pw).add(fa()), kLmk, kLmk2);
  EXPECT_EQ(bu.head(), "epsbBV00");
  EXPECT_EQ(bu.bytes(8, 8), enc(kKa, pw));
  // JW turns the stored form into the form under G (LMK2); JU turns it back
  // and DW verifies it.
  Answer jw = smtest::run(Cmd("xchpJW").add(stored).add(fa()).add(fb()).add(g2()), kLmk, kLmk2);
  ASSERT_EQ(jw.head(), "xchpJX00");
  Bytes v = jw.bytes(8, 8);
  EXPECT_EQ(v, enc(kKg, dec(kKa, enc(kKb, stored))));
  Answer ju = smtest::run(Cmd("xchpJU").add(v).add(fa()).add(fb()).add(g2()), kLmk, kLmk2);
  EXPECT_EQ(ju.head(), "xchpJV00");
  EXPECT_EQ(ju.bytes(8, 8), stored);
  EXPECT_EQ(
      smtest::run(Cmd("viwkDW").add(v).add(stored).add(fa()).add(fb()).add(g2()), kLmk, kLmk2)
          .head(),
      "viwkDX00");
  // G under LMK, not LMK2, is another key: the value no longer verifies.
  EXPECT_EQ(smtest::run(Cmd("viwkDW").add(v).add(stored).add(fa()).add(fb()).add(g2()), kLmk,
                        kLmk)
                .head(),
            "viwkDX01");
}

TEST(ModuleCommands, EcbLeavesPartialBlockZeroAndEchoesFourLengthCharacters) {
  Bytes data = smtest::seq(12, 1);
  Answer za = smtest::run(Cmd("edatZA").add(fa()).num5(12).add(data), kLmk, kLmk2);
  EXPECT_EQ(za.head(), "edatZB00");
  EXPECT_EQ(za.text(8, 4), "0001");
  EXPECT_EQ(za.len, 24);
  Bytes first(data.begin(), data.begin() + 8);
  EXPECT_EQ(za.bytes(12, 8), enc(kKa, first));
  EXPECT_EQ(za.bytes(20, 4), Bytes(4, 0));

  Bytes d16 = smtest::seq(16, 2);
  Answer e = smtest::run(Cmd("edatZA").add(fa()).num5(16).add(d16), kLmk, kLmk2);
  Answer c = smtest::run(Cmd("vdatZC").add(fa()).num5(16).add(e.bytes(12, 16)), kLmk, kLmk2);
  EXPECT_EQ(c.head(), "vdatZD00");
  EXPECT_EQ(c.bytes(12, 16), d16);
  // ZE: decipher under K(A) (LMK), encipher under K(G) (LMK2).
  Answer ze =
      smtest::run(Cmd("tdatZE").add(fa()).add(g2()).num5(16).add(e.bytes(12, 16)), kLmk, kLmk2);
  EXPECT_EQ(ze.head(), "tdatZF00");
  EXPECT_EQ(ze.bytes(12, 16), enc(kKg, d16));
}

TEST(ModuleCommands, KeyedMd2OverRecordsAndTheirCheck) {
  Bytes table(256);
  for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = static_cast<unsigned char>(255 - i);
  Bytes rec = smtest::seq(40, 5);
  Answer mm = smtest::run(Cmd("gmacMM").add(table).num5(40).add(rec), kLmk, kLmk2);
  ASSERT_EQ(mm.head(), "gmacMN00");
  Bytes mac = mm.bytes(8, 8);
  EXPECT_EQ(smtest::run(Cmd("gmacMO").add(table).add(mac).num5(40).add(rec), kLmk, kLmk2).head(),
            "gmacMP00");
  rec[39] ^= 0x80;
  EXPECT_EQ(smtest::run(Cmd("gmacMO").add(table).add(mac).num5(40).add(rec), kLmk, kLmk2).head(),
            "gmacMP01");
  // Bytes 20-27 of the table are deciphered under LMK: another LMK, another MAC.
  rec[39] ^= 0x80;
  Answer other = smtest::run(Cmd("gmacMM").add(table).num5(40).add(rec), kLmk2, kLmk2);
  EXPECT_NE(other.bytes(8, 8), mac);
}

TEST(ModuleCommands, CheckRcvSeg) {
  Cmd ma("gmacMA");
  ma.add(fa()).num5(16).add(std::string(16, '0'));
  Answer a = smtest::run(ma, kLmk, kLmk2);
  EXPECT_EQ(zelmo::check_rcv_seg(ma.b.data(), a.buf.data()), 0);
  EXPECT_EQ(zelmo::check_rcv_seg("xmacMA", a.buf.data()), 107);
  EXPECT_EQ(zelmo::check_rcv_seg("gmacMC", a.buf.data()), 108);  // MB is not MC's answer
  // An unknown command: rut_seg_bad answers code unchanged, status 15.
  Answer bad = smtest::run(Cmd("xxxxQQ").add(std::string(40, '1')), kLmk, kLmk2);
  EXPECT_EQ(bad.head(), "xxxxQQ15");
  EXPECT_EQ(zelmo::check_rcv_seg("xxxxQQ", bad.buf.data()), 108);
  // A verification failure passes through as 1.
  std::string wrong = a.text(8, 8);
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  Cmd mc("vmacMC");
  mc.add(fa()).add(wrong).num5(16).add(std::string(16, '0'));
  EXPECT_EQ(zelmo::check_rcv_seg(mc.b.data(), smtest::run(mc, kLmk, kLmk2).buf.data()), 1);
}

// Lengths that lie, fields cut short, answers that would not fit: status
// 89, no result, and never a read past the command (the sanitizer build
// checks that the command buffer is exactly as long as given).
TEST(ModuleCommands, MalformedCommandsAreRefused) {
  std::string key = fa();
  const struct {
    const char *what;
    std::string cmd;
  } kCases[] = {
      {"MA length beyond the command", "gmacMA" + key + "00032" + std::string(16, '0')},
      {"MA length not digits", "gmacMA" + key + "0001x" + std::string(16, '0')},
      {"MA key field cut", "gmacMA" + key.substr(0, 10)},
      {"MC without its data", "vmacMC" + key + "ABCDEF01" + "00016"},
      {"ZA answer larger than the answer buffer", "edatZA" + key + "08200" + std::string(8200, 'a')},
      {"ZE length missing", "tdatZE" + key + key},
      {"MM table cut", "gmacMM" + std::string(100, 't')},
      {"BW password only", "epsbBW12345678"},
      {"DW without G", "viwkDW" + std::string(16, 'p') + key + key},
      {"MU position not digits", "gmafMU" + key + std::string(60, ' ') + "f" + std::string(19, ' ') + "12X45"},
      {"ZG name field cut", "efilZG" + key + std::string(60, ' ') + "abc"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<char> exact(c.cmd.begin(), c.cmd.end());
    Answer a;
    a.len = zelmo::modulo_seguridad(a.buf.data(), a.buf.size(), exact.data(), exact.size(), kLmk,
                                    kLmk2);
    EXPECT_EQ(a.len, 8);
    EXPECT_EQ(a.text(6, 2), "89");
    EXPECT_EQ(zelmo::check_rcv_seg(exact.data(), a.buf.data()), 89);
    EXPECT_EQ(a.bytes(8, 32), Bytes(32, 0));
  }
  // A command shorter than its name and code.
  Answer a;
  a.len = zelmo::modulo_seguridad(a.buf.data(), a.buf.size(), "gma", 3, kLmk, kLmk2);
  EXPECT_EQ(a.text(6, 2), "15");
  // An answer buffer too small for any answer is left alone.
  char tiny[4] = {'k', 'e', 'e', 'p'};
  EXPECT_EQ(zelmo::modulo_seguridad(tiny, sizeof tiny, "gmacMA", 6, kLmk, kLmk2), 0);
  EXPECT_EQ(std::string(tiny, 4), "keep");
}

// Every command code over exactly-sized buffers of every length up to 400
// bytes, filled mostly with digits so that length fields often parse: the
// answer never claims more than its buffer, and the sanitizer build checks
// that nothing is read past the command.
TEST(ModuleCommands, AnyContentOfAnyLengthStaysInBounds) {
  const char *codes[] = {"BW", "BU", "DU", "DW", "JW", "JU", "MA", "MC", "MM", "MO",
                         "MQ", "MS", "MU", "MW", "ZA", "ZC", "ZE", "ZG", "ZI", "ZK"};
  const char alphabet[] = "0000000000123456789XA ";
  unsigned x = 12345;
  // Run in an empty directory: the random names find no file to open, and
  // nothing is created.
  testutil::TempDir empty;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(empty.path().c_str()), 0);
  for (const char *code : codes) {
    for (std::size_t len = 6; len <= 400; ++len) {
      std::vector<char> cmd(len);
      std::memcpy(cmd.data(), "fuzz", 4);
      std::memcpy(cmd.data() + 4, code, 2);
      for (std::size_t i = 6; i < len; ++i) {
        x = x * 1103515245u + 12345u;
        cmd[i] = alphabet[(x >> 16) % (sizeof alphabet - 1)];
      }
      Answer a;
      a.len = zelmo::modulo_seguridad(a.buf.data(), a.buf.size(), cmd.data(), cmd.size(), kLmk,
                                      kLmk2);
      ASSERT_GE(a.len, 8);
      ASSERT_LE(static_cast<std::size_t>(a.len), a.buf.size());
      EXPECT_EQ(a.text(0, 4), "fuzz");
      int rc = zelmo::check_rcv_seg(cmd.data(), a.buf.data());
      EXPECT_TRUE(rc == 0 || rc == 1 || rc == 89 || (rc >= 90 && rc <= 98)) << code << " " << len;
    }
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
