// builders_test.cpp - driver request in, HSM frame out: the frames of every
// command, with and without the LMK identifier, and the requests refused.
#include <gtest/gtest.h>

#include <string>

#include "Racal/frame_util.h"
#include "Racal/rutvalida.h"
#include "helpers.h"
#include "hsm_helpers.h"

namespace {

using hsmtest::dec4;
using hsmtest::hex;

// Six characters, which with a terminator is the size of the seven-byte buffer build() passes to
// valida for the sequence.
const std::string kSeq = "123456";
// Joined at run time because a hex escape takes in every hex digit that follows it: written as one
// literal, the digits of the sequence would become part of the escape. The trailer is seven bytes
// long and closes each frame expected below.
const std::string kTrailer = std::string("\x19") + kSeq;
const std::string kKey16 = "0123456789ABCDEF";
// The scheme letter counts as part of the key, so the length field of this key reads 33 and that
// of the triple-length one 49.
const std::string kKeyU = "U" + std::string(32, 'A');
const std::string kKeyT = "T" + std::string(48, 'B');
const std::string kBin = "45000000001";  // 11 characters

// Runs valida on code + sequence + fields; returns its result and the frame.
int build(const std::string &code, const std::string &fields, std::string *frame,
          bool lmk = false) {
  drvtest::point_at("127.0.0.1", 1);
  // The id is set in both cases and only the flag changes, so a frame without "%07" shows that the
  // flag decides and not the presence of an id.
  tolvex::edit_config([&](TolvexConfig &c) {
    c.useExplicitLMK = lmk ? 1 : 0;
    std::snprintf(c.lmk, sizeof c.lmk, "07");
  });
  // Two characters of code, six of sequence, then the fields: A0 with "11" gives the ten
  // characters "A012345611".
  std::string req = code + kSeq + fields;
  char buf[racal::kWorkBufSize];
  char seq[7];
  int len = 0;
  // The size is passed explicitly because a request can hold zero bytes, as one GK row does. The
  // last two arguments come from the lookups that CommandSets checks.
  int rc = valida(req.data(), static_cast<int>(req.size()), buf, &len, seq,
                  es_cmdbin(code.c_str()), es_cmd_protegido(code.c_str()));
  // Copied by length because frames carry binary fields. On a refusal *frame keeps its former
  // value, so the loops below declare a new string for each row.
  if (rc == 0) *frame = std::string(buf, static_cast<std::size_t>(len));
  // Clears the flag so that a later test in the same process does not inherit it. The id "07"
  // stays in the configuration.
  tolvex::edit_config([&](TolvexConfig &c) {
    c.useExplicitLMK = 0;
  });
  return rc;
}

// Key field of a data-block request: location, BIN, skipped byte, length, key.
std::string key_field(char location, const std::string &key) {
  // key_field('2', kKeyU) gives "2", the eleven BIN characters, a blank, "33" and the 33
  // characters of the key, 48 in all. An empty key gives the length "00". One zero of padding is
  // enough only because the keys used here are shorter than 100 characters.
  return std::string(1, location) + kBin + " " + (key.size() < 10 ? "0" : "") +
         std::to_string(key.size()) + key;
}

// fields is what follows code and sequence in the request. frame is the complete expected output
// with its trailer, but without the zero byte that is added for sending.
struct FrameCase {
  const char *name;
  std::string code;
  std::string fields;
  bool lmk;
  std::string frame;
};

// Builds the frame of each case and compares it whole.
template <std::size_t N>
void expect_frames(const FrameCase (&cases)[N]) {
  for (const FrameCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string frame;
    ASSERT_EQ(0, build(c.code, c.fields, &frame, c.lmk));
    EXPECT_EQ(c.frame, frame);
  }
}

TEST(Builders, FramesOfEveryCommand) {
  const std::string data20(20, 'd');
  const std::string key1280(1280, 'C');
  const std::string iv = "1122334455667788";
  const std::string clear16 = "ABCDEFGHIJKLMNOP";
  const std::string pub = std::string("\x30\x06\x02\x01\x05\x02\x01\x03", 8);
  const std::string kcv6 = std::string("ABCDEF") + std::string(10, '\0');
  const FrameCase cases[] = {
      {"EI without exponent", "EI", "11024010000" "00", false, "grsaEI1102401" + kTrailer},
      {"EI with LMK", "EI", "11024010000" "00", true, "grsaEI1102401%07" + kTrailer},
      {"EI exponent 3", "EI", "1102401" "0017" "03", false, "grsaEI1102401001703" + kTrailer},
      {"EI exponent 65537 keeps all digits", "EI", "2204801" "0017" "65537", false,
       "grsaEI2204801001765537" + kTrailer},
      {"A0 double key", "A0", "11", false, "gkeyA0000BU" + kTrailer},
      {"A0 with LMK", "A0", "11", true, "gkeyA0000BU%07" + kTrailer},
      {"A0 triple type 2", "A0", "22", false, "gkeyA0000AT" + kTrailer},
      {"EW index key", "EW", "06" + dec4(20) + data20 + "03", false,
       "gsigEW060101" + dec4(20) + data20 + ";03" + kTrailer},
      {"EW index key with LMK", "EW", "06" + dec4(20) + data20 + "03", true,
       "gsigEW060101" + dec4(20) + data20 + ";03%07" + kTrailer},
      {"EW key given under LMK", "EW", "06" + dec4(20) + data20 + "99" + "1280" + key1280, false,
       "gsigEW060101" + dec4(20) + data20 + ";99" + "0640" + std::string(640, '\xCC') + kTrailer},
      {"EW key given under LMK, with LMK id", "EW", "06" + dec4(20) + data20 + "99" + "0008" "A1B2C3D4",
       true, "gsigEW060101" + dec4(20) + data20 + ";99" + "0004" "\xA1\xB2\xC3\xD4" "%07" + kTrailer},
      {"EO with LMK", "EO", "0016" + hex(pub), true, "gmpkEO01" + pub + "~%07" + kTrailer},
      {"EO odd hex count drops the last digit", "EO", "0003ABC", false,
       "gmpkEO01\xAB" + kTrailer},
      {"EY", "EY", "06" "0004ABCD" "0003xyz" "01020304" + dec4(16) + hex(pub), true,
       "vsigEY060101" "0002\xAB\xCD;0003xyz;\x01\x02\x03\x04" + pub + "~%07" + kTrailer},
      {"M0 text, no IV", "M0", "002" + std::string("1") + key_field('2', kKeyU) + iv + "0016" + clear16,
       false, "cmsgM00021" "00B" + kKeyU + "0010" + clear16 + kTrailer},
      {"M0 hex with IV and LMK", "M0", "011" + std::string("2") + key_field('2', kKey16) + iv + "0032" +
       hex(clear16), true, "cmsgM00111" "00A" + kKey16 + iv + "0020" + hex(clear16) + "%07" + kTrailer},
      {"M2 raw output", "M2", "0012" + std::string("1") + key_field('2', kKeyT) + iv + "0016" + hex("12345678"),
       false, "dmsgM20012" "00B" + kKeyT + "0010" + hex("12345678") + kTrailer},
      {"M4 with IVs", "M4", "01" "1" + key_field('2', kKey16) + "2" + key_field('2', kKeyU) + iv + iv +
       "0016" + hex("abcdefgh"), false,
       "tmsgM40101" "11" "00B" + kKey16 + "00A" + kKeyU + iv + iv + "0010" + hex("abcdefgh") + kTrailer},
      {"GK short check value right-aligned, never an LMK id", "GK",
       "1" + key_field('2', kKeyU).substr(0) + kcv6 + dec4(16) + hex(pub) + "0A0B0C0D", true,
       "expkGK0101" "3200" "1" + kKeyU + "          ABCDEF" "\x0A\x0B\x0C\x0D" + pub + ";03" + kTrailer},
      {"GK check value padded with blanks on the right travels unchanged", "GK",
       "2" + key_field('2', kKey16) + "ABCDEF" + std::string(10, ' ') + dec4(16) + hex(pub) + "0A0B0C0D",
       false, "expkGK0101" "3000" "0" + kKey16 + "ABCDEF          " "\x0A\x0B\x0C\x0D" + pub + ";03" + kTrailer},
      {"GK lower-case u key has scheme 0", "GK",
       "1" + key_field('2', "u" + kKeyU.substr(1)) + "0123456789ABCDEF" + dec4(16) + hex(pub) + "0A0B0C0D",
       false, "expkGK0101" "3200" "0u" + kKeyU.substr(1) + "0123456789ABCDEF" "\x0A\x0B\x0C\x0D" + pub +
       ";03" + kTrailer},
      {"GK key of another form passes to the HSM", "GK",
       "1" + key_field('2', "U12") + "0123456789ABCDEF" + dec4(16) + hex(pub) + "0A0B0C0D",
       false, "expkGK0101" "3200" "1" "U12" "0123456789ABCDEF" "\x0A\x0B\x0C\x0D" + pub + ";03" + kTrailer},
      {"M0 key shorter than its scheme passes to the HSM", "M0",
       "0021" + key_field('2', kKeyU.substr(0, 30)) + iv + "0008" + std::string(8, 'a'), false,
       "cmsgM00021" "00B" + kKeyU.substr(0, 30) + "0008" + std::string(8, 'a') + kTrailer},
      {"M2 key with a non-hex digit passes to the HSM", "M2",
       "0012" + std::string("1") + key_field('2', "0123456789ABCDEZ") + iv + "0016" + hex("12345678"),
       false, "dmsgM20012" "00B" "0123456789ABCDEZ" "0010" + hex("12345678") + kTrailer},
      {"M4 keys of any length pass to the HSM", "M4",
       "00" "1" + key_field('2', "T12") + "2" + key_field('2', kKey16 + "00") + iv + iv + "0016" +
       hex("abcdefgh"), false,
       "tmsgM40000" "11" "00B" "T12" "00A" + kKey16 + "00" "0010" + hex("abcdefgh") + kTrailer},
      {"EI exponent is copied as it stands", "EI", "11024010017" "0%", false,
       "grsaEI11024010017" "0%" + kTrailer},
      {"EI exponent of one character", "EI", "11024010017" "3", false,
       "grsaEI11024010017" "3" + kTrailer},
      {"GK full check value unchanged", "GK",
       "2" + key_field('2', kKeyT) + "0123456789ABCDEF" + dec4(16) + hex(pub) + "0A0B0C0D",
       false, "expkGK0101" "3000" "2" + kKeyT + "0123456789ABCDEF" "\x0A\x0B\x0C\x0D" + pub + ";03" + kTrailer},
      {"GI other type is 3000", "GI", "7" "0004BEEF" "05", false,
       "impkGI0101" "3000" "0002\xBE\xEF;05;TT1=03" + kTrailer},
      {"GI key given, LMK", "GI", "1" "0004BEEF" "99" "0004CAFE", true,
       "impkGI0101" "3200" "0002\xBE\xEF;99" "0002\xCA\xFE;TT1=03%07" + kTrailer},
  };
  expect_frames(cases);
}

// The builders check bounds, not content: a length that is not decimal is
// read by decimal parsing, hexadecimal text that is not hexadecimal gives
// meaningless bytes, an IV is copied as it stands, and the HSM answers.
TEST(Builders, FieldContentPassesToTheHsm) {
  const std::string pub = std::string("\x30\x06\x02\x01\x05\x02\x01\x03", 8);
  const std::string badIv = "11223344556677ZZ";
  const FrameCase cases[] = {
      {"EW length with a letter reads its leading digits", "EW", "06" "04x9" "data" "03", false,
       "gsigEW060101" "0004" "data;03" + kTrailer},
      {"EW length with blanks", "EW", "06" "  4 " "data" "03", false,
       "gsigEW060101" "0004" "data;03" + kTrailer},
      // 'Z' stands for 35, 'g' for 16, ' ' for -16, '!' for -15: bytes 0x53,
      // 0x10 and 0xF1 (-271 kept modulo 256).
      {"EW key not hex", "EW", "06" "0001" "x" "99" "0006" "ZZgg !", false,
       "gsigEW060101" "0001" "x;99" "0003" "\x53\x10\xF1" + kTrailer},
      {"EY MAC not hex", "EY", "06" "0002" "AB" "0001" "x" "GGGGGGGG" + dec4(16) + hex(pub), false,
       "vsigEY060101" "0001\xAB;0001x;\x10\x10\x10\x10" + pub + kTrailer},
      {"M0 IV not hex", "M0", "012" + std::string("1") + key_field('2', kKeyU) + badIv + "0008" "12345678",
       false, "cmsgM00121" "00B" + kKeyU + badIv + "0008" "12345678" + kTrailer},
      {"M2 IV not hex", "M2", "0112" + std::string("1") + key_field('2', kKey16) + badIv + "0016" +
       hex("12345678"), false, "dmsgM20112" "00B" + kKey16 + badIv + "0010" + hex("12345678") + kTrailer},
      {"M4 IVs not hex", "M4", "01" "1" + key_field('2', kKey16) + "2" + key_field('2', kKeyU) + badIv +
       badIv + "0016" + hex("abcdefgh"), false,
       "tmsgM40101" "11" "00B" + kKey16 + "00A" + kKeyU + badIv + badIv + "0010" + hex("abcdefgh") +
       kTrailer},
  };
  expect_frames(cases);
}

TEST(Builders, FrameLengthsOfTheExamples) {
  // The largest frame whose message (frame and zero byte) fits the 8000
  // bytes the HSM takes, and one byte more.
  std::string big;
  // Twelve characters of header, 4 of count, 7973 of data, 3 for ";03" and 7 of trailer make 7999,
  // which leaves one byte for the zero.
  ASSERT_EQ(0, build("EW", "06" + dec4(7973) + std::string(7973, 'x') + "03", &big));
  EXPECT_EQ(7999u, big.size());
  // The refusal has to come from valida itself, before there is anything to send.
  EXPECT_EQ(tolvex::kDrvFrameTooLong,
            build("EW", "06" + dec4(7974) + std::string(7974, 'x') + "03", &big));

  std::string frame;
  ASSERT_EQ(0, build("EW", "06" + dec4(20) + std::string(20, 'x') + "03", &frame));
  // 12 of header, 4 of count, 20 of data, 3 for the key index and 7 of trailer.
  EXPECT_EQ(46u, frame.size());
  ASSERT_EQ(0, build("EW", "06" + dec4(20) + std::string(20, 'x') + "03", &frame, true));
  // The id adds the three characters "%07".
  EXPECT_EQ(49u, frame.size());
  ASSERT_EQ(0, build("A0", "11", &frame, true));
  // Eleven for "gkeyA0000BU", three for the id and seven for the trailer.
  EXPECT_EQ(21u, frame.size());
}

// result is what valida returns: a kDrv constant for bad lengths, bad characters and oversized
// frames, a small positive number for some M0 errors, and -1 for the other refusals.
struct ErrorCase {
  const char *name;
  std::string code;
  std::string fields;
  int result;
};

TEST(Builders, RefusedRequests) {
  const std::string iv(16, '0');
  const ErrorCase cases[] = {
      {"unknown code", "ZZ", "whatever", -1},
      {"EQ has no builder", "EQ", "", -1},
      {"EI too short", "EI", "1102", tolvex::kDrvLengthOutOfRange},
      {"EW data runs past the request", "EW", "060050" + std::string(10, 'x') + "03",
       tolvex::kDrvLengthOutOfRange},
      {"EW length read as 0 leaves no selector", "EW", "0600x0", tolvex::kDrvLengthOutOfRange},
      {"EW negative length", "EW", "06-001x03", tolvex::kDrvLengthOutOfRange},
      {"EW key runs past", "EW", "060001x99" "0400ABCD", tolvex::kDrvLengthOutOfRange},
      {"EW frame over the HSM buffer", "EW", "067980" + std::string(7980, 'x') + "03",
       tolvex::kDrvFrameTooLong},
      {"EO missing key", "EO", "0010ABCD", tolvex::kDrvLengthOutOfRange},
      {"A0 key type", "A0", "31", -1},
      {"A0 length selector", "A0", "19", -1},
      {"M0 text not multiple of 8", "M0", "0021" + key_field('2', kKeyU) + iv + "0012" + std::string(12, 'a'), 6},
      {"M0 hex not multiple of 16", "M0", "0011" + key_field('2', kKeyU) + iv + "0008" + std::string(8, 'A'), 6},
      {"M0 format", "M0", "0031" + key_field('2', kKeyU) + iv + "0008" + std::string(8, 'a'), 3},
      {"M0 key type", "M0", "0029" + key_field('2', kKeyU) + iv + "0008" + std::string(8, 'a'), 15},
      {"M0 key location", "M0", "0021" + key_field('3', kKeyU) + iv + "0008" + std::string(8, 'a'), -1},
      {"M0 BIN without DEK", "M0", "0021" + key_field('1', "") + iv + "0008" + std::string(8, 'a'), -1},
      {"M0 data runs past", "M0", "0021" + key_field('2', kKeyU) + iv + "0016" + std::string(8, 'a'),
       tolvex::kDrvLengthOutOfRange},
      {"M2 input format 2", "M2", "0022" "1" + key_field('2', kKey16) + iv + "0016" + std::string(16, 'A'), -1},
      {"M2 24 bytes", "M2", "0012" "1" + key_field('2', kKey16) + iv + "0024" + std::string(24, 'A'), -1},
      {"M4 data not multiple of 16", "M4", "00" "1" + key_field('2', kKey16) + "1" + key_field('2', kKey16) +
       iv + iv + "0008" + std::string(8, 'A'), -1},
      {"M4 destination location", "M4", "00" "1" + key_field('2', kKey16) + "1" + key_field('5', kKey16) +
       iv + iv + "0016" + std::string(16, 'A'), -1},
      {"GK key type", "GK", "3" + key_field('2', kKey16) + std::string(16, '0') + "0000" "00000000", -1},
      {"GI runs past", "GI", "1" "0004BE", tolvex::kDrvLengthOutOfRange},
      {"EK without key in the database", "EK", "05" "INST0000001" "02", -1},
      {"EK key number runs past the request", "EK", "05" "INST0000001" "2", tolvex::kDrvLengthOutOfRange},
  };
  for (const ErrorCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string frame;
    EXPECT_EQ(c.result, build(c.code, c.fields, &frame));
  }
}

// Membership in the first set does not mean that a builder exists: EQ belongs to it although
// valida refuses it, and A0 does not although valida builds it.
TEST(Builders, CommandSets) {
  for (const char *c : {"EI", "EK", "EO", "EQ", "EW", "EY", "GI", "GK", "M0", "M2", "M4"})
    EXPECT_EQ(1, es_cmdbin(c)) << c;
  // M1 is the code that answers M0, so it must not pass as a request code.
  for (const char *c : {"A0", "ZZ", "M1"}) EXPECT_EQ(0, es_cmdbin(c)) << c;
  // The second set is narrower. M4 stays outside it although it carries a data block as M0 and M2
  // do.
  for (const char *c : {"EW", "EY", "M0", "M2"}) EXPECT_EQ(1, es_cmd_protegido(c)) << c;
  for (const char *c : {"EI", "EK", "EO", "GI", "GK", "M4", "A0"}) EXPECT_EQ(0, es_cmd_protegido(c)) << c;
}

}  // namespace
