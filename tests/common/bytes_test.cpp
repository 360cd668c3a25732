// The bounded byte reader and writer that every frame parser and builder uses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/bytes.h"

using tolvex::ByteReader;
using tolvex::ByteWriter;

namespace {

TEST(ByteReader, FieldsMustFitAndBeWellFormed) {
  struct Case {
    const char *input;
    std::size_t digits;
    bool hex;
    bool ok;
    int value;
  } cases[] = {
      {"0042rest", 4, false, true, 42},
      {"004", 4, false, false, 0},   // runs past the end
      {"00 4", 4, false, false, 0},  // a blank is not a digit
      {"-123", 4, false, false, 0},
      {"1234567890", 10, false, false, 0},  // wider than an int can hold
      {"00FFx", 4, true, true, 255},
      {"00fF", 4, true, true, 255},
      {"0G", 2, true, false, 0},
      {"", 1, true, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    ByteReader r(c.input, std::strlen(c.input));
    int v = -1;
    bool ok = c.hex ? r.hex_number(c.digits, &v) : r.decimal(c.digits, &v);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(r.remaining(), std::strlen(c.input) - c.digits);
    } else {
      EXPECT_EQ(r.remaining(), std::strlen(c.input));  // a failed read does not move
    }
  }
}

TEST(ByteReader, TakeTextNeedsRoomForTerminator) {
  const char data[] = "ABCDEF";
  ByteReader r(data, 6);
  char out[4];
  EXPECT_FALSE(r.take_text(4, out, sizeof out));
  EXPECT_TRUE(r.take_text(3, out, sizeof out));
  EXPECT_STREQ(out, "ABC");
  EXPECT_FALSE(r.skip(4));
  const char *p = nullptr;
  EXPECT_TRUE(r.take(3, &p));
  EXPECT_EQ(std::string(p, 3), "DEF");
  EXPECT_TRUE(r.empty());
}

TEST(ByteWriter, OverflowIsStickyAndNothingSpills) {
  char buf[9];
  std::memset(buf, '#', sizeof buf);
  ByteWriter w(buf, 8);
  EXPECT_TRUE(w.putf("%.2d", 7));
  EXPECT_TRUE(w.put_hex("\xAB\x01", 2));
  EXPECT_EQ(std::string(buf, w.size()), "07AB01");
  // Text that fills the buffer exactly fits, although no terminator would.
  EXPECT_TRUE(w.putf("%s", "xy"));
  EXPECT_EQ(std::string(buf, 8), "07AB01xy");
  EXPECT_EQ(buf[8], '#');
  EXPECT_FALSE(w.terminate());
  EXPECT_FALSE(w.ok());

  ByteWriter v(buf, 8);
  EXPECT_TRUE(v.put("1234567"));
  EXPECT_FALSE(v.put_hex("\x01", 1));  // two digits, one byte left
  EXPECT_FALSE(v.put_char('z'));       // sticky: later appends fail too
  EXPECT_EQ(v.size(), 7u);
  ByteWriter u(buf, 4);
  EXPECT_FALSE(u.putf("%s", "toolong"));
  EXPECT_EQ(u.size(), 0u);
  EXPECT_EQ(buf[4], '5');  // beyond the capacity untouched
}

}  // namespace
