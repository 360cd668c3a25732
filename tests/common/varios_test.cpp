// Fixed-width text and hexadecimal helpers, and the result latches.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Racal/varios.h"
#include "common/log.h"
#include "common/util.h"
#include "platform.h"

namespace {

TEST(TextHelpers, CopyAppendFill) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  copy_n(buf, "AB", 4);
  EXPECT_EQ(std::string(buf, 6), std::string("AB\0\0\0#", 6));
  copy_n(buf, "ABCDEFG", 3);
  EXPECT_STREQ(buf, "ABC");

  char app[16] = "xy";
  std::memset(app + 3, '#', sizeof app - 3);
  append_n(app, "abcdef", 3);
  EXPECT_STREQ(app, "xyabc");
  append_n(app, "z", 3);  // shorter source: filled up to the terminator
  EXPECT_EQ(std::string(app, 10), std::string("xyabcz\0\0\0#", 10));

  std::memset(buf, '#', sizeof buf);
  fill_n(buf, ' ', 5);
  EXPECT_EQ(std::string(buf, 7), std::string("     \0#", 7));
}

TEST(TextHelpers, TrimAndUpper) {
  struct Case {
    const char *in, *l, *r, *both;
  } cases[] = {
      {"  x  ", "x  ", "  x", "x"},
      {"   ", "", "", ""},
      {"", "", "", ""},
      {"\tx\t", "\tx\t", "\tx\t", "\tx\t"},  // only the space is a blank
      {"a b", "a b", "a b", "a b"},
  };
  for (const Case &c : cases) {
    char t[16];
    std::strcpy(t, c.in);
    ltrim(t);
    EXPECT_STREQ(t, c.l);
    std::strcpy(t, c.in);
    rtrim(t);
    EXPECT_STREQ(t, c.r);
    std::strcpy(t, c.in);
    trim(t);
    EXPECT_STREQ(t, c.both);
  }
  char u[] = "abc\xE9xyz";
  upper_n(u, 2);
  EXPECT_STREQ(u, "ABc\xE9xyz");
  upper_str(u);
  EXPECT_STREQ(u, "ABC\xE9XYZ");  // Latin-1 letters are left as they are
}

TEST(HexHelpers, IsHexAndBinToHex) {
  EXPECT_EQ(is_hex_text("0aF9"), 0);
  EXPECT_EQ(is_hex_text(""), 0);
  EXPECT_EQ(is_hex_text("0G"), -1);
  EXPECT_EQ(is_hex_text("12 "), -1);

  const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(bin_to_hex2(bytes, 2, out), 4);
  EXPECT_EQ(std::string(out, 6), std::string("00AB\0#", 6));
  EXPECT_EQ(bin_to_hex2(bytes, 0, out), 0);
  EXPECT_STREQ(out, "");
}

TEST(HexHelpers, HexToBin) {
  struct Case {
    const char *text;
    int n;
    int rc;
    const char *bytes;  // hex of the expected destination
  } cases[] = {
      {"1a2", 3, 0, "1A20"},
      {"0aFf", 4, 0, "0AFF"},
      {"0aFf99", 4, 0, "0AFF"},  // only the first n characters
      {"", 0, 0, "00"},          // n = 0 still clears the first byte
      {"AB", -1, -1, "00"},
      // Characters that are no hexadecimal digit still give a byte (code
      // minus 55 above '9', minus 48 otherwise), so every byte is written.
      {"ZZ", 2, 0, "53"},
      {"zz", 2, 0, "53"},
      {"0011ZZ33445566GG", 16, 0, "0011533344556610"},
      {"AB", 4, 0, "ABD0"},      // text shorter than n: its NUL bytes count too
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " n=" + std::to_string(c.n));
    auto want = testutil::unhex(c.bytes);
    std::vector<unsigned char> dst(want.size() + 1, 0xEE);
    EXPECT_EQ(hex2_to_bin(dst.data(), c.text, c.n), c.rc);
    EXPECT_EQ(testutil::hex(dst.data(), want.size()), c.bytes);
    EXPECT_EQ(dst[want.size()], 0xEE);  // nothing written past (n + 1) / 2 bytes
  }
}

TEST(HexHelpers, HexToInt) {
  struct Case {
    const char *text;
    long value;
  } cases[] = {
      {"FF", 255},
      {"ff", 255},
      {"0010", 16},
      {"", 0},
      {"G1", 0},
      {"7FFFFFFF", 2147483647L},
      {"FFFFFFFF", -1},            // all 32 bits set, on every platform
      {"100000001", 1},            // the low 32 bits
      {"FFFFFFFFFFFFFFFFFFFF", -1},  // longer than 64 bits: still the low 32
  };
  for (const Case &c : cases) EXPECT_EQ(hex_to_int(c.text), c.value) << c.text;
}

TEST(HexHelpers, InvalidHexIsLogged) {
  testutil::TempDir dir;
  log_set_work_dir(dir.path().c_str());
  log_set_level('E');
  log_reset_file();
  EXPECT_EQ(hex_to_int("G1"), 0);
  unsigned char b[2];
  EXPECT_EQ(hex2_to_bin(b, "1", -3), -1);
  log_reset_file();
  std::string text;
  DIR *d = opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') text += testutil::read_file(dir.file(e->d_name));
  closedir(d);
  EXPECT_NE(text.find("===>hex_to_int: Numero hexadecimal invalido[G1]"), std::string::npos);
  EXPECT_NE(text.find("hex_to_bin : Error, el parametro 'n' debe ser >= que '0'"),
            std::string::npos);
  EXPECT_EQ(text.find("Numero hexadecimal [G1]"), std::string::npos);  // level D dropped
  log_set_work_dir(platform::initial_log_dir());
  log_set_level('D');
}

TEST(EnvHelpers, GetEnviFile) {
  char dst[32] = "unchanged";
  testsys::set_env("TOLVEX_TEST_UNSET", nullptr);
  EXPECT_EQ(get_envi_file("TOLVEX_TEST_UNSET", "tolvex.ini", dst, sizeof dst), -1);
  EXPECT_STREQ(dst, "unchanged");

  testsys::set_env("TOLVEX_TEST_DIR", "/opt/tolvex");
  EXPECT_EQ(get_envi_file("TOLVEX_TEST_DIR", "tolvex.ini", dst, sizeof dst), 0);
  EXPECT_STREQ(dst, "/opt/tolvex/tolvex.ini");  // "/" on every platform
  // "/opt/tolvex/tolvex.ini" is 22 characters: 22 does not hold the terminator.
  char small[22];
  std::strcpy(small, "unchanged");
  EXPECT_EQ(get_envi_file("TOLVEX_TEST_DIR", "tolvex.ini", small, sizeof small), -1);
  EXPECT_STREQ(small, "unchanged");
  char exact[23];
  EXPECT_EQ(get_envi_file("TOLVEX_TEST_DIR", "tolvex.ini", exact, sizeof exact), 0);

  std::string huge(5000, 'h');
  testsys::set_env("TOLVEX_TEST_DIR", huge.c_str());
  char big[kEnviFileSize];
  std::strcpy(big, "unchanged");
  EXPECT_EQ(get_envi_file("TOLVEX_TEST_DIR", "tolvex.ini", big), -1);
  EXPECT_STREQ(big, "unchanged");
  testsys::set_env("TOLVEX_TEST_DIR", nullptr);
}

TEST(Latches, DatabaseFirstThenLookupThenNone) {
  int code = -1;
  clearLatches();
  EXPECT_FALSE(takeLatchedError(&code));

  putRACALError(133);
  putDBError(-2147467259L);
  EXPECT_TRUE(takeLatchedError(&code));
  EXPECT_EQ(code, 99);
  EXPECT_FALSE(takeLatchedError(&code));  // both cleared

  putRACALError(135);
  EXPECT_TRUE(takeLatchedError(&code));
  EXPECT_EQ(code, 135);

  // Another thread's latch is its own.
  std::thread([] { putDBError(1); }).join();
  EXPECT_FALSE(takeLatchedError(&code));
  putRACALError(131);
  clearLatches();
  EXPECT_FALSE(takeLatchedError(&code));
}

}  // namespace
