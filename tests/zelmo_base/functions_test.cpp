// The fifteen functions through zelmo_base: round trips, what each result
// depends on, the record and file MAC slots, and the refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "base_frames.h"

namespace zelmotest {
namespace {

using Functions = BaseFixture;

const std::string kPassword = "CLAVE123";

// Function 1, then function 2 with the stored form.
TEST_F(Functions, PasswordRoundTripAndAChangedByte) {
  Frame f1(1, 1, 1, kPassword + std::string(8, ' '));
  ASSERT_EQ(run(f1), 0);
  EXPECT_EQ(f1.status(), "00000");
  std::string stored = f1.data(8, 8);
  EXPECT_NE(stored, kPassword);
  EXPECT_EQ(f1.data(0, 8), kPassword);

  Frame ok(2, 1, 1, std::string(64, ' ') + kPassword + stored);
  EXPECT_EQ(run(ok), 0);
  std::string wrong = kPassword;
  wrong[3] ^= 1;
  Frame bad(2, 1, 1, std::string(64, ' ') + wrong + stored);
  EXPECT_EQ(run(bad), 1);
  EXPECT_EQ(bad.status(), "01001");
  // The stored form depends on the key file.
  Frame other(1, 1, 1, kPassword + std::string(8, ' '));
  ASSERT_EQ(run(other, h2), 0);
  EXPECT_NE(other.data(8, 8), stored);
}

// Extension 2 needs no key file: the same value from either one, accepted by
// functions 2 and 3 once the same blocks come as new blocks.
TEST_F(Functions, InputKeyFormIsIndependentOfTheKeyFile) {
  const std::string caller = other_blocks();
  Frame a(1, 2, 1, kPassword + std::string(8, ' '), caller);
  Frame b(1, 2, 1, kPassword + std::string(8, ' '), caller);
  ASSERT_EQ(run(a, h1), 0);
  ASSERT_EQ(run(b, h2), 0);
  std::string value = a.data(8, 8);
  EXPECT_EQ(value, b.data(8, 8));

  Frame f1(1, 1, 1, kPassword + std::string(8, ' '));
  ASSERT_EQ(run(f1), 0);
  std::string stored = f1.data(8, 8);
  Frame check(2, 2, 1, caller + value + stored);
  EXPECT_EQ(run(check), 0);
  std::string changed = value;
  changed[0] ^= 0x40;
  Frame refused(2, 2, 1, caller + changed + stored);
  EXPECT_EQ(run(refused), 1);

  // Function 3 extension 2 turns the value into the stored form.
  Frame to_stored(3, 2, 1, caller + value + std::string(8, ' '));
  ASSERT_EQ(run(to_stored), 0);
  EXPECT_EQ(to_stored.data(72, 8), stored);
}

TEST_F(Functions, ReencipheringAPasswordThereAndBackGivesTheStoredForm) {
  Frame f1(1, 1, 1, kPassword + std::string(8, ' '));
  ASSERT_EQ(run(f1), 0);
  std::string stored = f1.data(8, 8);
  Frame there(3, 1, 1, other_blocks() + stored + std::string(8, ' '));
  ASSERT_EQ(run(there), 0);
  std::string moved = there.data(72, 8);
  EXPECT_NE(moved, stored);
  Frame back(3, 2, 1, other_blocks() + moved + std::string(8, ' '));
  ASSERT_EQ(run(back), 0);
  EXPECT_EQ(back.data(72, 8), stored);
}

std::string sample(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('A' + i % 23);
  return s;
}

// Functions 8 and 9 over one to many blocks, and the largest length whose
// result still fits the data area.
TEST_F(Functions, DataRoundTripsAcrossBlockBoundaries) {
  for (std::size_t n : {8u, 16u, 24u, 64u, 4088u}) {
    SCOPED_TRACE(n);
    std::string clear = sample(n);
    Frame e(8, 1, 1, d5(n) + clear + std::string(n, '\0'));
    ASSERT_EQ(run(e), 0);
    std::string enc = e.data(5 + n, n);
    EXPECT_EQ(e.data(5, n), clear);
    EXPECT_NE(enc, clear);
    // ECB: equal blocks encipher alike, so the first block does not depend on
    // the rest.
    Frame first(8, 1, 1, d5(8) + clear.substr(0, 8) + std::string(8, '\0'));
    ASSERT_EQ(run(first), 0);
    EXPECT_EQ(first.data(13, 8), enc.substr(0, 8));
    Frame d(9, 1, 1, d5(n) + enc + std::string(n, '\0'));
    ASSERT_EQ(run(d), 0);
    EXPECT_EQ(d.data(5 + n, n), clear);
  }
}

TEST_F(Functions, ReencipheredDataOpensUnderTheNewBlocks) {
  std::string clear = sample(16);
  Frame e(8, 1, 1, d5(16) + clear + std::string(16, '\0'));
  ASSERT_EQ(run(e), 0);
  Frame t(10, 1, 1, other_blocks() + d5(16) + e.data(21, 16) + std::string(16, '\0'));
  ASSERT_EQ(run(t), 0);
  std::string moved = t.data(69 + 16, 16);
  // Function 9 extension 2 with the new blocks as header blocks: no key file.
  Frame d(9, 2, 1, d5(16) + moved + std::string(16, '\0'), other_blocks());
  ASSERT_EQ(run(d, h2), 0);
  EXPECT_EQ(d.data(21, 16), clear);
  // Extension 2 does not lead back to the first encipherment.
  Frame back(10, 2, 1, other_blocks() + d5(16) + moved + std::string(16, '\0'));
  ASSERT_EQ(run(back), 0);
  EXPECT_NE(back.data(69 + 16, 16), e.data(21, 16));
}

// 14 on 3 bytes gives M = 16; 15 restores the 3 bytes and "00003".
TEST_F(Functions, MacAndEncipherARecordAndBack) {
  for (std::size_t n : {3u, 8u, 100u, 8179u}) {
    SCOPED_TRACE(n);
    std::string record = sample(n);
    Frame s(14, 1, 1, record);
    ASSERT_EQ(run(s), 0);
    std::size_t m = (n + 13 + 7) / 8 * 8;
    EXPECT_EQ(s.length(), m);
    Frame o(15, 1, 1, s.data());
    ASSERT_EQ(run(o), 0);
    EXPECT_EQ(std::string(o.b + 75, 5), d5(n));
    EXPECT_EQ(o.data(), record);
    EXPECT_EQ(o.b[80 + n], '\0');
  }
}

TEST_F(Functions, ChangedSealedRecordIsRefusedAndCleared) {
  Frame s(14, 1, 1, "PAYMENT");
  ASSERT_EQ(run(s), 0);
  std::string sealed = s.data();
  sealed[sealed.size() - 1] ^= 1;
  Frame o(15, 1, 1, sealed);
  EXPECT_EQ(run(o), 1);
  EXPECT_EQ(o.status(), "01001");
  EXPECT_EQ(o.length(), 0u);
  EXPECT_EQ(o.b[80], '\0');
  EXPECT_EQ(o.data(1, sealed.size() - 1), sealed.substr(1));
  // Another key file does not open it either.
  Frame x(15, 1, 1, s.data());
  EXPECT_EQ(run(x, h2), 1);
  EXPECT_EQ(x.length(), 0u);
}

// A sealed record whose inner length lies: function 8 enciphers under the
// same data key, so such records can be made here. Beyond the data area it
// is 111, else a record that cannot verify; nothing deciphered is shown.
TEST_F(Functions, LyingInnerRecordLengthIsRefused) {
  const std::pair<const char *, int> cases[] = {{"08200", 111}, {"00020", 1}, {"ab123", 1}};
  for (const auto &c : cases) {
    const char *inner = c.first;
    SCOPED_TRACE(inner);
    std::string p = std::string("1234ABCD") + inner + "xyz";
    p.resize(16, '\0');
    Frame e(8, 1, 1, d5(16) + p + std::string(16, '\0'));
    ASSERT_EQ(run(e), 0);
    std::string sealed = e.data(21, 16);
    Frame o(15, 1, 1, sealed);
    EXPECT_EQ(run(o), c.second);
    EXPECT_EQ(o.length(), 0u);
    // Past the NUL the caller's buffer still holds only what it sent.
    EXPECT_EQ(o.data(1, 15), sealed.substr(1));
  }
}

// Functions 8, 9 and 10 with a frame length that covers the data only:
// the answer's length grows to cover the result, which then reaches the
// caller; a length that covers it already stays as it is.
TEST_F(Functions, DataAnswerLengthCoversTheResult) {
  const std::string plain = "ABCDEFGHIJKLMNOP";
  Frame full(8, 1, 1, d5(16) + plain + std::string(16, '\0'));
  ASSERT_EQ(run(full), 0);
  ASSERT_EQ(full.length(), 37u);
  const std::string cipher = full.data(21, 16);
  const struct {
    int fn, ext;
    std::string head, data, result;
  } cases[] = {
      {8, 1, "", d5(16) + plain, cipher},
      {9, 1, "", d5(16) + cipher, plain},
      {10, 1, other_blocks(), d5(16) + cipher, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fn);
    Frame f(c.fn, c.ext, 1, c.head + c.data);
    const std::size_t at = c.head.size();
    ASSERT_EQ(run(f), 0);
    EXPECT_EQ(f.status(), "00000");
    EXPECT_EQ(f.length(), at + 5 + 32);
    EXPECT_EQ(f.b[80 + at + 37], '\0');
    if (!c.result.empty()) {
      EXPECT_EQ(f.data(at + 21, 16), c.result);
    }
  }
}

TEST_F(Functions, SealedRecordBeyondTheDataAreaGives111AndKeepsTheRecord) {
  std::string record = sample(8180);  // 8180 + 13 rounds up to 8200
  Frame s(14, 1, 1, record);
  EXPECT_EQ(run(s), 111);
  EXPECT_EQ(s.status(), "01111");
  EXPECT_EQ(s.data(), record);
}

std::string record_frame(const char *position, const std::string &mac, const std::string &rec) {
  return std::string(position) + pad(mac, 8) + d5(rec.size()) + rec;
}

// A 20-byte record with its MAC slot at 12: the MAC covers bytes 0-11 only
// and lands at 12-19; at 13 the slot does not fit.
TEST_F(Functions, RecordMacSlotAt12And13) {
  const std::string rec = "ABCDEFGHIJKL--------";
  for (int method = 1; method <= 2; ++method) {
    SCOPED_TRACE(method);
    Frame g(4, 1, method, record_frame("00012", "", rec));
    ASSERT_EQ(run(g), 0);
    std::string mac = g.data(5, 8);
    EXPECT_EQ(g.data(18, 20), rec.substr(0, 12) + mac);
    // The same MAC over the first 12 bytes with no slot.
    Frame plain(4, 1, method, record_frame("XXXXX", "", rec.substr(0, 12)));
    ASSERT_EQ(run(plain), 0);
    EXPECT_EQ(plain.data(5, 8), mac);
    EXPECT_EQ(plain.data(18, 12), rec.substr(0, 12));
    if (method == 1) {
      for (char c : mac) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << mac;
    }
    Frame v(5, 1, method, record_frame("00012", "", g.data(18, 20)));
    EXPECT_EQ(run(v), 0);
    std::string changed = g.data(18, 20);
    changed[12] ^= 1;
    Frame c(5, 1, method, record_frame("00012", "", changed));
    EXPECT_EQ(run(c), 1);
    Frame far(4, 1, method, record_frame("00013", "", rec));
    EXPECT_EQ(run(far), 105);
    EXPECT_EQ(far.data(18, 20), rec);
  }
}

// MD2 MACs are 8 binary bytes: one with a NUL byte is written and checked
// whole, not as text.
TEST_F(Functions, Md2MacsWithNulBytesAreCarriedWhole) {
  std::string rec, mac;
  for (int i = 0; i < 4000 && mac.find('\0') == std::string::npos; ++i) {
    rec = "record number " + std::to_string(i);
    Frame g(4, 1, 2, record_frame("XXXXX", "", rec));
    ASSERT_EQ(run(g), 0);
    mac = g.data(5, 8);
  }
  std::size_t nul = mac.find('\0');
  ASSERT_NE(nul, std::string::npos) << "no MAC with a NUL byte found";
  Frame v(5, 1, 2, record_frame("XXXXX", mac, rec));
  EXPECT_EQ(run(v), 0);
  std::string later = mac;
  later[7 == nul ? 0 : 7] ^= 1;  // a byte the NUL does not hide
  Frame c(5, 1, 2, record_frame("XXXXX", later, rec));
  EXPECT_EQ(run(c), 1);
}

std::string file_frame(const std::string &dir, const std::string &name, const char *position,
                       const std::string &mac = "") {
  return pad(dir, 60) + pad(name, 20) + position + pad(mac, 8);
}

TEST_F(Functions, FileMacAtPosition0AndShortFiles) {
  for (int method = 1; method <= 2; ++method) {
    SCOPED_TRACE(method);
    testutil::write_file(dir.file("eight"), "12345678");
    Frame eight(6, 1, method, file_frame(dir.path(), "eight", "00000"));
    EXPECT_EQ(run(eight), 93);
    testutil::write_file(dir.file("nine"), "12345678Z");
    Frame nine(6, 1, method, file_frame(dir.path(), "nine", "00000"));
    ASSERT_EQ(run(nine), 0);
    std::string mac = nine.data(85, 8);
    EXPECT_EQ(testutil::read_file(dir.file("nine")), mac + "Z");
    Frame check(7, 1, method, file_frame(dir.path(), "nine", "00000"));
    EXPECT_EQ(run(check), 0);
    testutil::write_file(dir.file("nine"), mac + "Y");
    Frame changed(7, 1, method, file_frame(dir.path(), "nine", "00000"));
    EXPECT_EQ(run(changed), 1);
  }
}

TEST_F(Functions, FileMacWithoutPositionIsCheckedAgainstTheGivenMac) {
  testutil::write_file(dir.file("plain"), "QZ7-plainfile-content-of-32bytes");
  for (const char *none : {"XXXXX", "-0001"}) {
    Frame g(6, 1, 1, file_frame(dir.path(), "plain", none));
    ASSERT_EQ(run(g), 0);
    std::string mac = g.data(85, 8);
    EXPECT_EQ(testutil::read_file(dir.file("plain")), "QZ7-plainfile-content-of-32bytes");
    Frame v(7, 1, 1, file_frame(dir.path(), "plain", none, mac));
    EXPECT_EQ(run(v), 0);
    Frame w(7, 1, 1, file_frame(dir.path(), "plain", none, "00000000"));
    EXPECT_EQ(run(w), 1);
  }
  Frame missing(6, 1, 2, file_frame(dir.path(), "absent", "XXXXX"));
  EXPECT_EQ(run(missing), 91);
  Frame unnamed(6, 1, 2, file_frame(dir.path(), "", "XXXXX"));
  EXPECT_EQ(run(unnamed), 90);
}

// Functions 11 and 12 on a 0-byte and a 20-byte file; 13 writes
// "kuvobtmp.xlt" in the current directory, which opens under the new
// blocks.
TEST_F(Functions, FilesEncipheredDecipheredAndReenciphered) {
  for (std::size_t n : {0u, 20u}) {
    SCOPED_TRACE(n);
    std::string clear = sample(n);
    testutil::write_file(dir.file("f"), clear);
    Frame e(11, 1, 1, pad(dir.path(), 60) + pad("f", 20));
    ASSERT_EQ(run(e), 0);
    std::string enc = testutil::read_file(dir.file("f"));
    EXPECT_EQ(enc.size(), n);
    if (n) {
      EXPECT_NE(enc, clear);
    }
    EXPECT_NE(access(dir.file("f.cif").c_str(), F_OK), 0);
    Frame d(12, 1, 1, pad(dir.path(), 60) + pad("f", 20));
    ASSERT_EQ(run(d), 0);
    EXPECT_EQ(testutil::read_file(dir.file("f.ucf")), clear);
    EXPECT_EQ(testutil::read_file(dir.file("f")), enc);

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    Frame t(13, 1, 1, other_blocks() + pad(".", 60) + pad("f", 20));
    int rc = run(t);
    std::string moved = testutil::read_file("kuvobtmp.xlt");
    testutil::write_file("g", moved);
    Frame g(12, 2, 1, pad(".", 60) + pad("g", 20), other_blocks());
    int rc2 = run(g, h2);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(moved.size(), n);
    EXPECT_EQ(testutil::read_file(dir.file("f")), enc);
    ASSERT_EQ(rc2, 0);
    EXPECT_EQ(testutil::read_file(dir.file("g.ucf")), clear);
  }
}

struct CodeCase {
  const char *what;
  int fn, ext, method;
  std::string data;
  std::string key_blocks;
  int code;
};

// Refusals with their codes; the data comes back as it was sent.
TEST_F(Functions, RefusalsGiveTheirCodesAndKeepTheData) {
  const std::string pw = kPassword + std::string(8, ' ');
  const std::string same(64, '0');
  const std::string rec = record_frame("XXXXX", "", "ABCDEFGHIJ");
  const CodeCase cases[] = {
      {"extension 3", 1, 3, 1, pw, blocks(), 102},
      {"extension 0 for 4", 4, 0, 1, rec, blocks(), 102},
      {"14 with extension 2", 14, 2, 1, "ABC", blocks(), 102},
      {"8 with extension 2", 8, 2, 1, d5(8) + "ABCDEFGH", blocks(), 102},
      {"3 with extension 3", 3, 3, 2, std::string(80, 'x'), blocks(), 102},
      {"method 2 for 1", 1, 1, 2, pw, blocks(), 103},
      {"method 2 for 8", 8, 1, 2, d5(8) + "ABCDEFGH", blocks(), 103},
      {"method 3 for 4", 4, 1, 3, rec, blocks(), 103},
      {"method 0 for 6", 6, 1, 0, file_frame(".", "x", "XXXXX"), blocks(), 103},
      {"identical header blocks", 1, 1, 1, pw, same, 104},
      {"identical new blocks", 3, 1, 1, same + std::string(16, 'x'), blocks(), 104},
      {"identical blocks for 14", 14, 1, 1, "ABC", same, 104},
      {"position past the record", 4, 1, 1, record_frame("00003", "", "ABCDEFGHIJ"), blocks(),
       105},
      {"position not digits", 5, 1, 1, record_frame("0001X", "", "ABCDEFGHIJ"), blocks(), 105},
      {"record longer than the data area", 4, 1, 1, "XXXXX        08175", blocks(), 111},
      {"record length not digits", 4, 1, 1, "XXXXX        0a010ABCDEFGHIJ", blocks(), 111},
      {"data result beyond the data area", 8, 1, 1, d5(4094), blocks(), 111},
      {"data length not digits", 9, 1, 1, "1234567890", blocks(), 111},
      {"re-enciphered data beyond", 10, 1, 1, blocks() + d5(4062), blocks(), 111},
  };
  for (const CodeCase &c : cases) {
    SCOPED_TRACE(c.what);
    Frame f(c.fn, c.ext, c.method, c.data, c.key_blocks);
    EXPECT_EQ(run(f), c.code);
    char status[8];
    std::snprintf(status, sizeof status, "01%03d", c.code);
    EXPECT_EQ(f.status(), status);
    EXPECT_EQ(f.data(), c.data);
  }
}

// Each log line names the function the frame ran, also where the steps of
// two functions are shared.
TEST_F(Functions, LogLinesNameTheirFunction) {
  const std::string rec = record_frame("00013", "", "ABCDEFGHIJKLMNOPQRST");
  const struct {
    int fn, ext, method;
    std::string data;
    std::string line;
  } cases[] = {
      {4, 1, 1, rec, "==>genera_mac_registro :Longitud del offset[20]"},
      {4, 1, 1, rec, "==>genera_mac_registro :ERROR en el offset"},
      {5, 1, 2, rec, "==>valida_mac_registro :ERROR en el offset"},
      {4, 3, 1, rec, "==>genera_mac_registro :get_maekey retorna rpta[102]"},
      {1, 3, 1, kPassword + std::string(8, ' '), "==>cifra_password :get_maekey retorna rpta[102]"},
      {9, 3, 1, d5(8) + "ABCDEFGH", "==>descifra_data :get_maekey retorna rpta[102]"},
      {6, 3, 1, file_frame(dir.path(), "absent", "XXXXX"),
       "==>genera_mac_archivo :get_maekey retorna rpta[102]"},
      {6, 1, 1, file_frame(dir.path(), "absent", "12X45"), "==>genera_mac_archivo :ERROR en el offset"},
      {7, 1, 2, file_frame(dir.path(), "absent", "XXXXX"),
       "==>valida_mac_archivo :check_rcv_seg return rpta[91]"},
  };
  char level = zelmo::zel_log_level();
  zelmo::zel_log_set_level('D');
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    testutil::TempDir logdir;
    zelmo::zel_log_set_dir(logdir.path().c_str());
    Frame f(c.fn, c.ext, c.method, c.data);
    run(f);
    std::string text = testutil::read_files(logdir.path(), "zel");
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
  zelmo::zel_log_set_level(level);
  zelmo::zel_log_set_dir(dir.path().c_str());
}

// The limits themselves are accepted.
TEST_F(Functions, LengthsAtTheLimitsAreAccepted) {
  Frame d(8, 1, 1, d5(4093) + sample(4093));
  EXPECT_EQ(run(d), 0);
  Frame r(4, 1, 2, record_frame("XXXXX", "", sample(8174)));
  EXPECT_EQ(run(r), 0);
}

TEST_F(Functions, ZelmofBaseMatchesTheHandle) {
  Frame a(1, 1, 1, kPassword + std::string(8, ' '));
  Frame b(1, 1, 1, kPassword + std::string(8, ' '));
  ASSERT_EQ(run(a), 0);
  ASSERT_EQ(zelmof_base(key1.c_str(), b.b), 0);
  EXPECT_EQ(a.data(), b.data());
}

}  // namespace
}  // namespace zelmotest
