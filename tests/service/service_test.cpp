// Service request parsing, the driver requests the handlers compose and the
// answer layouts, without HSM or database.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "Reroved/handlers.h"
#include "Reroved/service_helpers.h"
#include "codes.h"
#include "common/bytes.h"

using namespace reroved;
using tolvex::ByteWriter;

namespace {

// Runs one composer over a shared static buffer and returns what it wrote. The result is a copy,
// so a later call cannot change an earlier result. A caller that passes ok also gets the
// composer's own verdict; the others see a refusal only as text that differs from the expected
// one.
std::string built(const std::function<bool(ByteWriter &)> &f, bool *ok = nullptr) {
  static char buf[tolvex::kServiceFrameSize];
  ByteWriter w(buf, sizeof buf);
  bool r = f(w);
  if (ok) *ok = r;
  // The length comes from the writer, not from a terminator, so zero bytes inside a request
  // survive into the comparison.
  return std::string(buf, w.size());
}

// A key of 49 characters: the scheme letter and 48 filler characters. The composers below are
// given 49 as its length, so the two must change together.
const std::string kKeyT = "T" + std::string(48, 'A');

}  // namespace

// ---- Parsers: declared lengths that run past the request give 129 ----------

struct ParseCase {
  // Also the source of the gtest case name, so two cases must still differ once their blanks have
  // become underscores.
  const char *name;
  int (*parse)(const std::string &);
  std::string req;
  // What the parser returns: 0, or kBadRequest when the request does not hold what it declares.
  int rc;
};

// These wrappers give parsers with different request types one signature for the table. The parsed
// request is dropped, so the table proves return codes only; field contents are checked in the
// ParseFields tests.
int p01(const std::string &s) { SigGenRequest r; return parse_req_01(s.data(), int(s.size()), &r); }
int p03(const std::string &s) { SigValRequest r; return parse_req_03(s.data(), int(s.size()), &r); }
int p05(const std::string &s) { AuthGenRequest r; return parse_req_05(s.data(), int(s.size()), &r); }
int p07(const std::string &s) { AuthValRequest r; return parse_req_07(s.data(), int(s.size()), &r); }
int p13(const std::string &s) { RsaEncRequest r; return parse_req_13(s.data(), int(s.size()), &r); }
int p15(const std::string &s) { RsaDecRequest r; return parse_req_15(s.data(), int(s.size()), &r); }
int pdk(const std::string &s) { DekRequest r; return parse_req_dek(s.data(), int(s.size()), &r); }

// Fills one fixed-width code field of 11 characters. Request 05 carries three in a row, with no
// length prefixes.
const std::string k11(11, 'B');

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, AcceptsWhatFitsRefusesWhatRunsPast) {
  const ParseCase &c = GetParam();
  EXPECT_EQ(c.parse(c.req), c.rc) << c.name;
}

// A 01 request is the code, six trace digits, two more digits, a four-digit length, the data and a
// two-digit selector; selector 99 is followed by a length and a key. "0009hello07" declares nine
// bytes where seven remain, hence kBadRequest. A 03 request with an odd or negative first length
// parses as 0 even though the rest is cut off: the handler turns that into 80, as the Handlers
// tests show. "-0x2" is no number at all and is refused here.
INSTANTIATE_TEST_SUITE_P(
    Requests, ParseTable,
    ::testing::Values(
        ParseCase{"01 index", p01, "0112345606" "0005hello07", 0},
        ParseCase{"01 historic key", p01, "0112345606" "0005hello99" "0005ABCDE", 0},
        ParseCase{"01 data runs past", p01, "0112345606" "0009hello07", tolvex::kBadRequest},
        ParseCase{"01 no selector", p01, "0112345606" "0005hello", tolvex::kBadRequest},
        ParseCase{"01 key runs past", p01, "0112345606" "0005hello99" "0006ABCDE",
                  tolvex::kBadRequest},
        ParseCase{"01 length not decimal", p01, "0112345606" "00x5hello07", tolvex::kBadRequest},
        ParseCase{"01 shorter than header", p01, "01123", tolvex::kBadRequest},
        ParseCase{"03 complete", p03, "0312345606" "0004ABCD" "0002hi" "0004" "3082", 0},
        ParseCase{"03 odd length stops early", p03, "0312345606" "0255AB", 0},
        ParseCase{"03 negative length stops early", p03, "0312345606" "-002", 0},
        ParseCase{"03 minus sign without digits", p03, "0312345606" "-0x2", tolvex::kBadRequest},
        ParseCase{"03 key runs past", p03, "0312345606" "0004ABCD" "0002hi" "0008" "3082",
                  tolvex::kBadRequest},
        ParseCase{"05 no date", p05, "05123456" + k11 + k11 + k11 + "01" "0", 0},
        ParseCase{"05 date", p05, "05123456" + k11 + k11 + k11 + "01" "1" "20250101120000", 0},
        ParseCase{"05 short date", p05, "05123456" + k11 + k11 + k11 + "01" "1" "2025",
                  tolvex::kBadRequest},
        ParseCase{"05 no flag", p05, "05123456" + k11 + k11 + k11 + "01", tolvex::kBadRequest},
        ParseCase{"07 complete", p07,
                  "07123456" "0004ABCD" "0002EF" + k11 + k11 + "02" + k11 + "0", 0},
        ParseCase{"07 message runs past", p07,
                  "07123456" "0400ABCD" "0002EF" + k11 + k11 + "02" + k11 + "0",
                  tolvex::kBadRequest},
        ParseCase{"13 complete", p13, "13123456" "0003abc" "0004" "3082", 0},
        ParseCase{"13 key runs past", p13, "13123456" "0003abc" "0005" "3082",
                  tolvex::kBadRequest},
        ParseCase{"15 index", p15, "15123456" "0004ABCD" "0002EF" "03", 0},
        ParseCase{"15 historic", p15, "15123456" "0004ABCD" "0002EF" "99" "0003XYZ", 0},
        ParseCase{"15 historic runs past", p15, "15123456" "0004ABCD" "0002EF" "99" "0004XYZ",
                  tolvex::kBadRequest},
        ParseCase{"20 no date", pdk, "20123456" + k11 + "0005hello" "0", 0},
        ParseCase{"20 message runs past", pdk, "20123456" + k11 + "0050hello" "0",
                  tolvex::kBadRequest},
        ParseCase{"20 missing flag", pdk, "20123456" + k11 + "0005hello", tolvex::kBadRequest}),
    [](const ::testing::TestParamInfo<ParseCase> &i) {
      // gtest takes only letters, digits and underscores in a case name, so "01 index" is
      // registered as "01_index".
      std::string n = i.param.name;
      for (char &c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// The three codes are 11 characters each and keep their trailing blanks; comparing them as C
// strings also proves that each is terminated right after its field. "07" is read as the number 7,
// and the flag "1" announces the 14 digits of the date.
TEST(ParseFields, CodesKeepTheirBlanksAndDateIsRead) {
  std::string req = "05123456" "SRC        " "DEK01      " "INST02     " "07" "1" "20240229235959";
  AuthGenRequest r;
  ASSERT_EQ(parse_req_05(req.data(), int(req.size()), &r), 0);
  EXPECT_STREQ(r.source, "SRC        ");
  EXPECT_STREQ(r.sourceKey, "DEK01      ");
  EXPECT_STREQ(r.institution, "INST02     ");
  EXPECT_EQ(r.keyNumber, 7);
  EXPECT_TRUE(r.hasDate);
  EXPECT_STREQ(r.date, "20240229235959");

  std::string req15 = "15123456" "0004ABCD" "0002EF" "99" "0003XYZ";
  RsaDecRequest d;
  ASSERT_EQ(parse_req_15(req15.data(), int(req15.size()), &d), 0);
  EXPECT_STREQ(d.selector, "99");
  // The key length is kept as its four digits as well as a number, since the GI composer takes
  // both forms.
  EXPECT_STREQ(d.privLenText, "0003");
  EXPECT_EQ(std::string(d.priv, d.privLen), "XYZ");
}

TEST(ParseFields, BinaryDataKeepsItsZeroBytes) {
  // The count 14 is the ten header characters plus the four of the length field.
  std::string req("0112345601" "0004", 14);
  // The explicit count is needed: built from a plain C string, the data would end at the first
  // zero byte and hold only "a".
  req += std::string("a\0b\0", 4);
  req += "03";
  SigGenRequest r;
  ASSERT_EQ(parse_req_01(req.data(), int(req.size()), &r), 0);
  EXPECT_EQ(std::string(r.data, r.dataLen), std::string("a\0b\0", 4));
  std::string ew = built([&](ByteWriter &w) { return arma_trama_EW(req.data(), r, w); });
  // 20 is 10 of header, 4 of length, 4 of data and 2 of selector. "03" must stay a literal of its
  // own: joined to the preceding \0 it would read as the single octal escape \003.
  EXPECT_EQ(ew, std::string("EW12345601" "0004" "a\0b\0" "03", 20));
}

// ---- Driver requests ---------------------------------------------------------

TEST(DriverRequests, EWWithIndexAndWithHistoricKey) {
  std::string req = "0112345606" "0005hello07";
  SigGenRequest r;
  ASSERT_EQ(parse_req_01(req.data(), int(req.size()), &r), 0);
  std::string ew = built([&](ByteWriter &w) { return arma_trama_EW(req.data(), r, w); });
  EXPECT_EQ(ew, "EW12345606" "0005hello07");
  // 16 fixed characters, namely 10 of header, 4 of length and 2 of selector, plus the 5 of
  // "hello".
  EXPECT_EQ(ew.size(), 16u + 5u);

  std::string req99 = "0112345606" "0005hello99" "0005ABCDE";
  // The same r is parsed into again, so the selector and key that reach the composer must be those
  // of the second request.
  ASSERT_EQ(parse_req_01(req99.data(), int(req99.size()), &r), 0);
  ew = built([&](ByteWriter &w) { return arma_trama_EW(req99.data(), r, w); });
  EXPECT_EQ(ew, "EW12345606" "0005hello" "99" "0005" "ABCDE");
}

// The eight MAC characters go in without a length of their own, right after the data; the other
// fields come from the request in their order, with code 03 replaced by EY.
TEST(DriverRequests, EYCarriesMacBetweenDataAndKey) {
  std::string req = "0312345606" "0004ABCD" "0002hi" "0004" "3082";
  SigValRequest r;
  ASSERT_EQ(parse_req_03(req.data(), int(req.size()), &r), 0);
  std::string ey =
      built([&](ByteWriter &w) { return arma_trama_EY(req.data(), r, "0A1B2C3D", w); });
  EXPECT_EQ(ey, "EY12345606" "0004ABCD" "0002hi" "0A1B2C3D" "0004" "3082");
}

TEST(DriverRequests, EOAndA0) {
  EXPECT_EQ(built([](ByteWriter &w) { return arma_trama_EO("654321", 4, "3082", w); }),
            "EO654321" "0004" "3082");
  // Both numbers are written as one digit each.
  EXPECT_EQ(built([](ByteWriter &w) { return arma_trama_A0("654321", 2, 2, w); }),
            "A0654321" "22");
}

// The offsets below count from 0, so each is one less than the driver position: substr(8, 2) is
// positions 9-10. The fields have no separators, so one of the wrong width would move all that
// follow it.
TEST(DriverRequests, M4FieldsLandWhereTheDriverReadsThem) {
  std::string m4 = built([](ByteWriter &w) {
    return arma_trama_M4("654321", "DEK01      ", '2', 49, kKeyT.c_str(), 16, "0123456789ABCDEF", w);
  });
  // Driver positions (1-based): 9-10 mode, 11 source type, 12 location,
  // 13-23 BIN, 24 skipped, 25-26 source key length, then the destination.
  EXPECT_EQ(m4.substr(0, 8), "M4654321");
  EXPECT_EQ(m4.substr(8, 2), "00");
  EXPECT_EQ(m4.substr(10, 2), "21");
  EXPECT_EQ(m4.substr(12, 11), "DEK01      ");
  EXPECT_EQ(m4.substr(23, 1), "2");
  EXPECT_EQ(m4.substr(24, 2), "00");
  EXPECT_EQ(m4.substr(26, 2), "22");
  EXPECT_EQ(m4.substr(28, 11), std::string(11, ' '));
  EXPECT_EQ(m4.substr(39, 1), "2");
  EXPECT_EQ(m4.substr(40, 2), "49");
  // The key fills offsets 42 to 90, which puts the 32 zeros at 91 and the data length at 123 (42 +
  // 49 + 32). A key of another length moves both.
  EXPECT_EQ(m4.substr(42, 49), kKeyT);
  EXPECT_EQ(m4.substr(91, 32), std::string(32, '0'));
  // The length is decimal and counts characters: 16 for the 16 that follow.
  EXPECT_EQ(m4.substr(123), "0016" "0123456789ABCDEF");
}

// Fourteen characters go in and eleven come out. The twelfth character compared is the "2" of the
// next field, which shows that the three cut characters did not push it along.
TEST(DriverRequests, M4CutsALongKeyCodeToItsField) {
  std::string m4 = built([](ByteWriter &w) {
    return arma_trama_M4("654321", "ABCDEFGHIJKLMN", '0', 16, "0123456789ABCDEF", 0, "", w);
  });
  EXPECT_EQ(m4.substr(12, 12), "ABCDEFGHIJK2");
}

// With index "03" the empty length text, zero length and null key leave no trace in the request.
// With "99" the length text is copied as given, followed by that many key characters.
TEST(DriverRequests, GIWithIndexAndWithKey) {
  EXPECT_EQ(built([](ByteWriter &w) {
              return arma_trama_GI("654321", 2, 4, "ABCD", "03", "", 0, nullptr, w);
            }),
            "GI654321" "2" "0004ABCD" "03");
  EXPECT_EQ(built([](ByteWriter &w) {
              return arma_trama_GI("654321", 2, 4, "ABCD", "99", "0006", 6, "112233", w);
            }),
            "GI654321" "2" "0004ABCD" "99" "0006" "112233");
}

TEST(DriverRequests, GKFieldsAndShortCheckValue) {
  std::string gk = built([](ByteWriter &w) {
    return arma_trama_GK("654321", 49, kKeyT.c_str(), "ABCDEF0000000000", 4, "3082", "0A1B2C3D",
                         w);
  });
  EXPECT_EQ(gk, "GK654321" "22" + std::string(11, ' ') + "2" "49" + kKeyT +
                    "ABCDEF0000000000" "0004" "3082" "0A1B2C3D");
  // The check value is appended as its text stands: a shorter one is not
  // filled to the driver's 16-character field (the A0 answer always gives 16).
  gk = built([](ByteWriter &w) {
    return arma_trama_GK("654321", 16, "0123456789ABCDEF", "ABCDEF", 4, "3082", "0A1B2C3D", w);
  });
  // Offset 40 is where the check value starts with a 16-character key: 8 + 2 + 11 + 1 + 2 + 16.
  // With six characters instead of sixteen, "0004" begins ten places earlier.
  EXPECT_EQ(gk.substr(40), "ABCDEF" "0004" "3082" "0A1B2C3D");
}

struct PadCase {
  // 1 for data given as hexadecimal characters, 2 for text; it decides both the filler and the
  // block size in characters.
  int inputFormat;
  std::string data;
  std::string tail;  // length field, data and padding
};

class M0Padding : public ::testing::TestWithParam<PadCase> {};

TEST_P(M0Padding, PadsToTheBlockOfTheFormat) {
  const PadCase &c = GetParam();
  // Filled by position, so the values must follow the order of the struct's fields.
  M0Fields f = {0, c.inputFormat, 2, 2, kBlankBin, 2, 16, "0123456789ABCDEF", kZeroIV};
  char buf[256];
  ByteWriter w(buf, sizeof buf);
  // This composer returns 0 for success, where the others return true; passed through built, its
  // result would read the wrong way round.
  ASSERT_EQ(arma_trama_M0("654321", f, int(c.data.size()), c.data.data(), w), 0);
  std::string m0(buf, w.size());
  std::string head = "M0654321" "00" + std::to_string(c.inputFormat) + "22" +
                     std::string(11, ' ') + "2" "16" "0123456789ABCDEF" + std::string(16, '0');
  EXPECT_EQ(m0.substr(0, head.size()), head);
  // Compares to the end of the request, so anything written after the padding fails the case too.
  EXPECT_EQ(m0.substr(head.size()), c.tail);
}

// The length field counts characters after padding. Eighteen hexadecimal characters are 9 bytes;
// the next multiple of 8 is 16 bytes, so seven pairs "20" bring them to 32 characters, hence
// "0032". Empty input stays empty and gets no block of padding.
INSTANTIATE_TEST_SUITE_P(
    Messages, M0Padding,
    ::testing::Values(
        // 5 bytes as 10 hexadecimal characters: three pairs "20" make 16.
        PadCase{1, "48656C6C6F", "0016" "48656C6C6F" "202020"},
        // 8 bytes as 16 characters: no padding.
        PadCase{1, "48656C6C6F212121", "0016" "48656C6C6F212121"},
        PadCase{1, "", "0000"},
        PadCase{1, std::string(18, 'A'), "0032" + std::string(18, 'A') + "20202020202020"},
        // Text input is padded with blanks to a multiple of 8.
        PadCase{2, "Hello", "0008" "Hello   "}));

TEST(DriverRequests, M0ThatDoesNotFitIsRefused) {
  M0Fields f = {0, 1, 2, 2, kBlankBin, 2, 16, "0123456789ABCDEF", kZeroIV};
  // The data alone is longer than the 128-byte buffer, so the request cannot fit whatever its
  // header takes.
  std::string data(200, 'A');
  char buf[128];
  ByteWriter w(buf, sizeof buf);
  EXPECT_EQ(arma_trama_M0("654321", f, int(data.size()), data.data(), w), tolvex::kInputTooLong);
}

TEST(DriverRequests, M2LengthCheckAndLayout) {
  ImportedKey k{};
  // Seventeen bytes: the 16 zeros and their terminator.
  std::memcpy(k.initValue, kZeroIV, 17);
  k.typeLen = '2';
  k.keyLen = 49;
  std::strcpy(k.key, kKeyT.c_str());
  M2Fields f = {0, 1, 2, 2, 2, kBlankBin};
  char buf[256];
  ByteWriter w(buf, sizeof buf);
  // Twenty hexadecimal characters are 10 bytes, not a whole number of 8-byte blocks. Unlike M0, M2
  // does not pad: it returns 80, and the empty writer below shows that the length is checked
  // before anything is written.
  EXPECT_EQ(arma_trama_M2("654321", f, k, 20, "0123456789ABCDEF0123", w), 80);
  EXPECT_EQ(w.size(), 0u);

  ByteWriter w2(buf, sizeof buf);
  ASSERT_EQ(arma_trama_M2("654321", f, k, 16, "0123456789ABCDEF", w2), 0);
  EXPECT_EQ(std::string(buf, w2.size()), "M2654321" "00" "1222" + std::string(11, ' ') +
                                             "2" "49" + kKeyT + std::string(16, '0') + "0016" +
                                             "0123456789ABCDEF");
}

// ---- Answers -------------------------------------------------------------------

TEST(Answers, ResultsOnlyWithStatusZero) {
  // With status 0 each result follows with its own four-digit length. With any other status tried
  // here the answer ends after the two status digits, although results were passed in.
  EXPECT_EQ(built([](ByteWriter &w) {
              return arma_trama_rsp_two("06", "123456", 0, 4, "ABCD", 2, "EF", w);
            }),
            "06123456" "00" "0004ABCD" "0002EF");
  EXPECT_EQ(built([](ByteWriter &w) {
              return arma_trama_rsp_two("14", "123456", 5, 4, "ABCD", 2, "EF", w);
            }),
            "14123456" "05");
  EXPECT_EQ(built([](ByteWriter &w) { return arma_trama_rsp_one("23", "123456", 0, 3, "abc", w); }),
            "23123456" "00" "0003abc");
  EXPECT_EQ(built([](ByteWriter &w) { return arma_trama_rsp_one("21", "123456", 99, 3, "abc", w); }),
            "21123456" "99");
}

TEST(Answers, AnswerLargerThanTheApiBufferIsRefused) {
  static char ans[tolvex::kApiFrameSize];
  ByteWriter w(ans, sizeof ans);
  // The payload alone fills the buffer, which leaves no room for the header, status and length
  // before it.
  std::string big(tolvex::kApiFrameSize, 'A');
  EXPECT_FALSE(arma_trama_rsp_one("21", "123456", 0, int(big.size()), big.data(), w));

  // A driver answer is relayed only when it fits the API's buffer.
  static char drv[tolvex::kApiFrameSize + 1];
  // One byte more than the caller's buffer holds, to hit the limit exactly.
  std::memset(drv, 'X', sizeof drv);
  std::memcpy(drv, "EX12345600", 10);
  char out[tolvex::kApiFrameSize];
  std::memset(out, '-', sizeof out);
  // 7 and the dashes in out are markers: a refused relay must leave both the length and the buffer
  // as they were.
  unsigned short outLen = 7;
  EXPECT_EQ(relay_answer(drv, sizeof drv, "02", out, &outLen), tolvex::kAnswerTooLong);
  EXPECT_EQ(outLen, 7);
  EXPECT_EQ(out[0], '-');
  // Nine bytes cannot hold the code, trace and status (2 + 6 + 2), and a short answer gives the
  // same result as a long one.
  EXPECT_EQ(relay_answer(drv, 9, "02", out, &outLen), tolvex::kAnswerTooLong);
  // Only the two-character code is replaced: "EX" becomes "02" and the other 12 bytes are copied.
  ASSERT_EQ(relay_answer(drv, 14, "02", out, &outLen), 0);
  EXPECT_EQ(std::string(out, outLen), "0212345600XXXX");
}

TEST(Answers, ErrorAnswerAndHelpers) {
  char ans[16];
  unsigned short len = 0;
  // The trace is taken from the request and the request's own code is dropped, so "03654321" with
  // 80 becomes "0465432180".
  error_answer("04", "03654321", 80, ans, &len);
  EXPECT_EQ(std::string(ans, len), "04654321" "80");
  EXPECT_EQ(key_length_type("T0123"), '2');
  EXPECT_EQ(key_length_type("U0123"), '1');
  EXPECT_EQ(key_length_type("0123"), '0');
  EXPECT_EQ(status_value("00"), 0);
  EXPECT_EQ(status_value("56"), 56);
  // A status that is not two decimal digits maps to the generic failure instead of being read in
  // part as 1.
  EXPECT_EQ(status_value("1A"), tolvex::kGenericFailure);
}

// ---- Handlers that answer before any HSM exchange ----------------------------

TEST(Handlers, OddOrNegativeSignatureLengthIsRefusedWith80) {
  // The first request is also cut short, yet gives 80 and not 129: the odd or negative length is
  // judged before the rest is read. The second and third show that odd alone, or negative alone,
  // is enough.
  for (std::string req : {std::string("0365432101" "0255AB"),
                          std::string("0365432101" "0003ABC" "0002hi" "0004" "3082"),
                          std::string("0365432101" "-002AB" "0002hi" "0004" "3082"),
                          std::string("0365432101" "-255")}) {
    SCOPED_TRACE(req);
    char ans[tolvex::kApiFrameSize];
    unsigned short len = 0;
    EXPECT_EQ(validate_rsa_signature(req.data(), int(req.size()), ans, &len), 80);
    EXPECT_EQ(std::string(ans, len), "04654321" "80");
  }
}

// Unlike the 80 above, which comes with an answer, 129 leaves the caller's buffer and length
// alone, so a caller must look at the return value before using either.
TEST(Handlers, TruncatedRequestsGive129AndNoAnswer) {
  struct Case {
    int (*handler)(const char *, int, char *, unsigned short *);
    std::string req;
  };
  const Case cases[] = {
      {gen_rsa_signature, "0112345606" "0100short07"},
      {validate_rsa_signature, "0312345606" "0004AB"},
      {gen_msg_autentification_3des_rsa, "05123456" "SRC"},
      {validate_msg_autentification_3des_rsa, "07123456" "0010ABC"},
      {encrypt_msg_with_3des_rsa, "13123456" "0100abc"},
      {dencrypt_msg_with_3des_rsa, "15123456" "0004ABCD" "0002EF" "99" "0100"},
      {gen_rsa_keys, "16123"},
      {generate_random_key_3des, "18123456"},
      {encrypt_message_3des, "20123456" "DEK"},
      {decrypt_message_3des, "22123456" + k11 + "0032ABCD" "0"},
      {load_rsa_private_key, "24"},
  };
  for (const Case &c : cases) {
    // The text and the 3 are markers, compared after the call to show that the handler wrote
    // neither.
    char ans[16] = "untouched";
    unsigned short len = 3;
    EXPECT_EQ(c.handler(c.req.data(), int(c.req.size()), ans, &len), tolvex::kBadRequest)
        << c.req;
    EXPECT_EQ(len, 3) << c.req;
    EXPECT_STREQ(ans, "untouched") << c.req;
  }
}
