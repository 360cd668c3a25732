// answers_test.cpp - HSM response in, driver answer out; the DER public-key
// reader; the response check; the error texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Racal/frame_util.h"
#include "Racal/rutseg1.h"
#include "Racal/rutvalida.h"
#include "common/log.h"
#include "helpers.h"
#include "hsm_helpers.h"
#include "support/log_transcript.h"

namespace {

using hsmtest::dec4;
using hsmtest::hex;

// Six-character trace shared by the whole file. It goes into the trailer of each built response
// and is handed to the answer functions, which put it right after the two-letter code, so an
// answer begins code, 654321, two-digit error.
const std::string kSeq = "654321";

// An HSM response: header, code, error, fields, trailer with the trace.
std::string response(const std::string &code, const std::string &fields,
                     const std::string &error = "00") {
  // The literal hdr1 is a four-byte header, so the code sits at offset 4, the error at 6 and the
  // fields at 8. ResponseCheck relies on this when it replaces the header with substr(4).
  return hsmtest::message("hdr1" + code + error + fields, kSeq);
}

// A DER RSAPublicKey with a modulus of n bytes (first byte 0xC5) and
// exponent 65537.
std::string der_key(std::size_t n) {
  // The first byte differs from the 0x11 filling, so a reader that starts one byte off gives
  // different output.
  std::string mod = std::string(1, '\xC5') + std::string(n - 1, '\x11');
  // DER length octets: one byte below 0x80, 81 and one byte up to 0xFF, otherwise 82 and two bytes
  // with the high one first. A modulus of 65 bytes gives 41, one of 257 gives 82 01 01. Lengths
  // above 65535 would not fit this form.
  auto len = [](std::size_t l) {
    if (l < 0x80) return std::string(1, static_cast<char>(l));
    if (l < 0x100) return std::string("\x81") + static_cast<char>(l);
    return std::string("\x82") + static_cast<char>(l >> 8) + static_cast<char>(l & 0xFF);
  };
  // The exponent part holds a zero byte, so its size 5 is passed explicitly; built from the bare
  // literal, the string would stop after 02 03 01. For n = 65 the body is 1 + 1 + 65 + 5 = 72
  // bytes and the whole key 74, which is 148 hex digits in the EJ answer.
  std::string body = "\x02" + len(n) + mod + std::string("\x02\x03\x01\x00\x01", 5);
  return "\x30" + len(body.size()) + body;
}

struct AnswerCase {
  // Serves as the trace label and also as the heading of the case in the log transcript, so
  // renaming, adding or reordering cases changes what answer_logs.inc must contain.
  const char *name;
  std::string code;     // the command sent
  // The two characters after code and trace are the mode: with 01 the response is expected to
  // start with its IVs, with 00 the answer gets zeros in their place. Commands that don't need it
  // leave this empty.
  std::string request;  // driver request (for the M commands' mode flag)
  // Usually built by response(); the cases without a trailer or an error code spell out the raw
  // bytes instead.
  std::string response;
  // A refusal by the HSM still counts as 0, because it converts into a proper answer carrying the
  // error code. Negative values mean the response could not be converted: -1 for a malformed one,
  // -85 for an answer that does not fit, the number str_ms_err describes as 85.
  int result;
  std::string answer;   // expected when result is 0
};

// Runs one case through arma_resp_cmdbin. The answer string is written only when the result is 0,
// so callers must not look at it after a failure.
int answer_for(const AnswerCase &c, std::string *answer) {
  char buf[racal::kWorkBufSize];
  int len = -1;
  int rc = arma_resp_cmdbin(c.response.data(), static_cast<int>(c.response.size()), buf, &len,
                            kSeq.c_str(), c.code.c_str(), c.request.data(),
                            static_cast<int>(c.request.size()));
  // The length comes from len and not from a terminator, since the EL and ER answers copy the
  // trailer with its zero byte and would be cut short as C strings.
  if (rc == 0) *answer = std::string(buf, static_cast<std::size_t>(len));
  return rc;
}

// Every answer of the binary commands: one case per code and per way its
// response can fail.
std::vector<AnswerCase> binary_cases() {
  // 128 bytes, announced by the response as decimal 0128 and by the answer as 0256, because each
  // byte becomes two hex digits. The same doubling turns the 4000-byte case into 8000 digits,
  // which is the one that ends with -85.
  const std::string sig(128, '\x5A');
  const std::string pub = der_key(65);
  const std::string priv = "\x01\x02\x03\x04";
  const std::string ivS = "AAAAAAAAAAAAAAAA", ivD = "BBBBBBBBBBBBBBBB";
  // Sixteen characters. The M responses give this count in hex, 0010, while the answers give it in
  // decimal, 0016; that is also why 0100 means 256 bytes and runs past the response.
  const std::string msg = "0123456789abcdef";
  // A scheme letter and 32 digits, 33 characters in all. The GJ answer puts 133 before this key
  // and 016 before the 16-digit one without a letter.
  const std::string keyU = "U" + std::string(32, 'E');
  const std::string kcv = "1234567890ABCDEF";
  // The trailer as response() ends a message: X'19', the trace and a zero byte. EL and ER hand it
  // on to the caller along with the remaining fields.
  const std::string elTail = std::string("\x19") + kSeq + std::string(1, '\0');
  // clang-format off
  return {
      {"EX signature as hex", "EW", "", response("EX", "0128" + sig), 0,
       "EX" + kSeq + "00" "0256" + hex(sig)},
      {"EX count past the response", "EW", "", response("EX", "0200" + sig), -1, ""},
      {"EX count not decimal", "EW", "", response("EX", "01x8" + sig), -1, ""},
      {"EX too long for the answer", "EW", "", response("EX", "4000" + std::string(4000, 'a')), -85, ""},
      {"EX HSM error carries its code only", "EW", "", response("EX", "", "15"), 0, "EX" + kSeq + "15"},
      {"EJ public and private keys", "EI", "", response("EJ", pub + "0004" + priv), 0,
       "EJ" + kSeq + "00" + dec4(pub.size() * 2) + hex(pub) + "0008" + hex(priv)},
      {"EJ not a DER sequence", "EI", "", response("EJ", "\x31" + pub.substr(1) + "0004" + priv), -1, ""},
      {"EJ private count past the response", "EI", "", response("EJ", pub + "0099" + priv), -1, ""},
      {"EP MAC", "EO", "", response("EP", "\xDE\xAD\xBE\xEF" + pub), 0, "EP" + kSeq + "00DEADBEEF"},
      {"EP MAC cut short", "EO", "", response("EP", "\xDE\xAD"), -1, ""},
      {"EZ", "EY", "", response("EZ", ""), 0, "EZ" + kSeq + "00"},
      {"EZ verification failure", "EY", "", response("EZ", "", "01"), 0, "EZ" + kSeq + "01"},
      {"EL copies the rest with its trailer", "EK", "", response("EL", ""), 0, "EL" + kSeq + "00" + elTail},
      {"GJ double key", "GI", "", response("GJ", keyU + kcv), 0,
       "GJ" + kSeq + "00" "0000000000000000" "133" + keyU + kcv},
      {"GJ single key", "GI", "", response("GJ", "0123456789ABCDEF" + kcv), 0,
       "GJ" + kSeq + "00" "0000000000000000" "016" "0123456789ABCDEF" + kcv},
      {"GJ check value missing", "GI", "", response("GJ", keyU + "1234"), -1, ""},
      {"GL key as hex", "GK", "", response("GL", "0008" + std::string(8, '\x77')), 0,
       "GL" + kSeq + "00" "0000000000000000" "0016" + hex(std::string(8, '\x77'))},
      {"M1 mode 00 gives zero IV", "M0", "M0" + kSeq + "00", response("M1", "0010" + msg), 0,
       "M1" + kSeq + "00" "0000000000000000" "0016" + msg},
      {"M1 mode 01 gives the response IV", "M0", "M0" + kSeq + "01", response("M1", ivS + "0010" + msg), 0,
       "M1" + kSeq + "00" + ivS + "0016" + msg},
      {"M3 length past the response", "M2", "M2" + kSeq + "00", response("M3", "0100" + msg), -1, ""},
      {"M3 length not hex", "M2", "M2" + kSeq + "00", response("M3", "00G0" + msg), -1, ""},
      {"M5 both IVs", "M4", "M4" + kSeq + "01", response("M5", ivS + ivD + "0010" + msg), 0,
       "M5" + kSeq + "00" + ivS + ivD + "0016" + msg},
      {"error code not decimal", "EW", "", response("EX", "", "X1"), -1, ""},
      {"EX bytes left before the trailer", "EW", "", response("EX", "0004abcdefgh"), -1, ""},
      {"EX refused without a trailer", "EW", "", "hdr1EX15", 0, "EX" + kSeq + "15"},
      {"EJ public key cut short", "EI", "", response("EJ", pub.substr(0, 20)), -1, ""},
      {"EP MAC with a bad public key after it", "EO", "", response("EP", "\xDE\xAD\xBE\xEF\x31"), 0,
       "EP" + kSeq + "00DEADBEEF"},
      {"ER copies the rest with its trailer", "EQ", "", response("ER", "xyz"), 0,
       "ER" + kSeq + "00" "xyz" + elTail},
      {"M3 data", "M2", "M2" + kSeq + "00", response("M3", "0010" + msg), 0,
       "M3" + kSeq + "00" "0000000000000000" "0016" + msg},
      {"M5 mode 00 gives two zero IVs", "M4", "M4" + kSeq + "00", response("M5", "0010" + msg), 0,
       "M5" + kSeq + "00" "0000000000000000" "0000000000000000" "0016" + msg},
      {"M1 IV cut short", "M0", "M0" + kSeq + "01", response("M1", "AAAA"), -1, ""},
      {"response without an error code", "EI", "", "hdr1EJ", -1, ""},
  };
  // clang-format on
}

TEST(Answers, BinaryCommands) {
  for (const AnswerCase &c : binary_cases()) {
    SCOPED_TRACE(c.name);
    std::string answer;
    // ASSERT ends the whole test at the first wrong result, so later cases are not run; the trace
    // above tells which case it was.
    ASSERT_EQ(c.result, answer_for(c, &answer));
    if (c.result == 0) { EXPECT_EQ(c.answer, answer); }
  }
}

TEST(Answers, SignatureAnswerLength) {
  AnswerCase c{"", "EW", "", response("EX", "0128" + std::string(128, 'q')), 0, ""};
  std::string answer;
  ASSERT_EQ(0, answer_for(c, &answer));
  // 14 is code 2, trace 6, error 2 and count 4; 256 is the signature's 128 bytes as hex.
  EXPECT_EQ(14u + 256u, answer.size());
  EXPECT_EQ("0256", answer.substr(10, 4));
}

// The scheme letter decides how long the key is: U gives 33 characters and T gives 49, and that
// number precedes the key in the answer. The six-character check value is followed by ten zeros,
// filling 16 places. A U key with only 20 digits is refused with -1.
TEST(Answers, RandomKeyText) {
  struct {
    std::string fields;
    int result;
    std::string answer;
  } cases[] = {
      {"U" + std::string(32, '9') + "C0FFEE", 0,
       "A1" + kSeq + "00" "33U" + std::string(32, '9') + "C0FFEE" "0000000000"},
      {"T" + std::string(48, '8') + "ABC123", 0,
       "A1" + kSeq + "00" "49T" + std::string(48, '8') + "ABC123" "0000000000"},
      {"U" + std::string(20, '9'), -1, ""},
  };
  for (const auto &c : cases) {
    std::string r = response("A1", c.fields);
    char buf[racal::kWorkBufSize];
    int len = 0;
    ASSERT_EQ(c.result, arma_resp(r.data(), static_cast<int>(r.size()), buf, &len, kSeq.c_str(), "A0"));
    if (c.result == 0) { EXPECT_EQ(c.answer, std::string(buf, static_cast<std::size_t>(len))); }
  }
}

// The answer code is the command's partner, EI giving EJ, while A0, an unknown code and a request
// too short to hold a code all give ZX. The trace comes from the argument and not from the
// request, so even the request E gets a full answer. Numbers below 10 are padded to two digits.
TEST(Answers, ErrorAnswers) {
  struct {
    std::string request;
    int number;
    std::string answer;
  } cases[] = {
      {"EI" + kSeq, 1, "EJ" + kSeq + "01"},  {"EQ" + kSeq, 1, "ER" + kSeq + "01"},
      {"M2" + kSeq, 82, "M3" + kSeq + "82"}, {"A0" + kSeq, 6, "ZX" + kSeq + "06"},
      {"ZZ" + kSeq, 1, "ZX" + kSeq + "01"},  {"E", 1, "ZX" + kSeq + "01"},
  };
  for (const auto &c : cases) {
    char buf[16];
    ASSERT_EQ(0, arma_resp_err(c.request.data(), static_cast<int>(c.request.size()), buf,
                               kSeq.c_str(), c.number));
    // Read as a C string here, so arma_resp_err has to terminate its ten characters.
    EXPECT_EQ(c.answer, std::string(buf));
  }
}

// The log of fn at level D (testlog::transcript).
template <typename Fn>
std::string log_of(Fn fn) {
  // Drops whatever earlier calls logged, so the transcript holds the lines of fn alone.
  drvtest::clear_logs();
  log_set_level('D');
  fn();
  // The level goes back to E before the log is read. It is set to E whatever it was before, so
  // callers can't count on keeping their own level.
  log_set_level('E');
  std::string log = drvtest::read_logs();
  drvtest::clear_logs();
  return testlog::transcript(log);
}

// The log lines of every answer above, of the A1 and the error answers, as
// the driver writes them (answer_logs.inc). With TOLVEX_WRITE_ANSWER_LOGS=<file>
// the test writes what it got there in the same form.
TEST(Answers, LogLinesOfEveryAnswer) {
  std::string got;
  for (const AnswerCase &c : binary_cases()) {
    got += std::string("-- ") + c.name + "\n";
    // The result is ignored on purpose: failing cases log too, and BinaryCommands already checks
    // the results.
    got += log_of([&] {
      std::string answer;
      answer_for(c, &answer);
    });
  }
  // A complete key, one cut short, no fields at all, and a first byte that is no scheme letter.
  const std::string a1[] = {"U" + std::string(32, '9') + "C0FFEE", "U" + std::string(20, '9'), "",
                            "\x01"};
  for (const std::string &fields : a1) {
    // The heading is the first character and the field length, so the first case reads A1 U39 (1 +
    // 32 + 6). For the empty one substr(0, 1) is valid and gives nothing, leaving just 0.
    got += "-- A1 " + fields.substr(0, 1) + std::to_string(fields.size()) + "\n";
    got += log_of([&] {
      std::string r = response("A1", fields);
      char buf[racal::kWorkBufSize];
      int len = 0;
      arma_resp(r.data(), static_cast<int>(r.size()), buf, &len, kSeq.c_str(), "A0");
    });
  }
  const std::string errors[] = {"EI" + kSeq, "EW" + kSeq, "A0" + kSeq, "E"};
  for (const std::string &request : errors) {
    got += "-- error " + request + "\n";
    got += log_of([&] {
      char buf[16];
      // 150 has three digits, unlike the numbers used in ErrorAnswers.
      arma_resp_err(request.data(), static_cast<int>(request.size()), buf, kSeq.c_str(), 150);
    });
  }
  // Done before the comparison, so the file is written even when the test then fails. The expected
  // lines are compiled in, so a newly written file counts only after a rebuild.
  if (const char *path = std::getenv("TOLVEX_WRITE_ANSWER_LOGS"))
    testlog::write_inc(path, "The log lines of Answers.LogLinesOfEveryAnswer (answers_test.cpp).",
                       got);
  static const char *const kExpected[] = {
#include "answer_logs.inc"
  };
  EXPECT_EQ(testlog::joined(kExpected), got);
}

TEST(PublicKey, DerLengths) {
  // 30 81 89 02 81 81 <129> 02 03 <3>: the example of a 1024-bit key.
  std::string k1024 = std::string("\x30\x81\x89\x02\x81\x81", 6) + std::string(129, '\x01') +
                      std::string("\x02\x03\x01\x00\x01", 5);
  // 257 bytes need the two-byte length form, both for the modulus and for the sequence: 4 + 4 +
  // 257 + 5 = 270 bytes.
  std::string k2048 = der_key(257);
  // Both lengths fit in one byte: 2 + 2 + 9 + 5 = 18 bytes.
  std::string small = der_key(9);
  struct {
    const char *name;
    std::string data;
    // Size of the whole key from its first byte, or -1. For k1024 it is 3 + 3 + 129 + 5 = 140. The
    // cut points below follow from that layout: the exponent's identifier is at offset 135, its
    // length at 136 and its value from 137 to 139.
    int result;
  } cases[] = {
      {"1024-bit", k1024, 140},
      {"1024-bit with bytes after it", k1024 + "0004abcd", 140},
      {"2048-bit, two length bytes", k2048, static_cast<int>(k2048.size())},
      {"short form", small, static_cast<int>(small.size())},
      {"not a sequence", "\x31" + k1024.substr(1), -1},
      {"not an integer", k1024.substr(0, 3) + "\x03" + k1024.substr(4), -1},
      {"modulus length of five bytes", std::string("\x30\x81\x89\x02\x85", 5) + k1024.substr(5), -1},
      {"modulus past the data", k1024.substr(0, 100), -1},
      {"exponent past the data", k1024.substr(0, 138), -1},
      // The SEQUENCE's own length is not used, only where its content
      // starts; the exponent's identifier is not tested.
      {"sequence length disagrees", std::string("\x30\x81\x8A", 3) + k1024.substr(3), 140},
      {"sequence length in short form", std::string("\x30\x10\x02\x81\x81", 5) + k1024.substr(6), 139},
      {"exponent identifier not an integer", k1024.substr(0, 135) + "\x05" + k1024.substr(136), 140},
      // An exponent length of 0 or 1 ends the key one byte after it.
      {"exponent length 0", k1024.substr(0, 136) + std::string("\x00\x07", 2), 138},
      {"exponent length 0 at the end of the data", k1024.substr(0, 136) + std::string(1, '\0'), -1},
      {"exponent length 1", k1024.substr(0, 136) + std::string("\x01\x03", 2), 138},
      {"modulus length byte 7F", std::string("\x30\x81\x89\x02\x7F", 5) + k1024.substr(6), -1},
      {"modulus length byte 7E", std::string("\x30\x81\x89\x02\x7E", 5) + std::string(126, '\x01') +
       std::string("\x02\x01\x03", 3), 134},
      {"sequence length bytes point past the data", std::string("\x30\xFF\x02\x01\x05\x02\x01\x03", 8), -1},
      {"empty", "", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char out[racal::kWorkBufSize];
    int n = getPublicKeyFromHSMResponse(reinterpret_cast<const unsigned char *>(c.data.data()),
                                        static_cast<int>(c.data.size()), out, sizeof out);
    EXPECT_EQ(c.result, n);
    // The output must be the first n input bytes unchanged, which also shows that bytes following
    // the key are not copied.
    if (n > 0) { EXPECT_EQ(c.data.substr(0, static_cast<std::size_t>(n)), std::string(reinterpret_cast<char *>(out), n)); }
  }
  // 16 bytes can't hold the 140-byte key, so the reader must refuse with -1 instead of copying a
  // part.
  unsigned char tiny[16];
  EXPECT_EQ(-1, getPublicKeyFromHSMResponse(reinterpret_cast<const unsigned char *>(k1024.data()),
                                            static_cast<int>(k1024.size()), tiny, sizeof tiny));
}

TEST(ResponseCheck, MatchesHeaderCodeAndTrace) {
  // X'19' stands in a literal of its own here and in the cases because a hex escape takes in every
  // hex digit after it; joined to 999999 it would no longer be one byte.
  const std::string frame = std::string("hdr1EW06") + "\x19" + kSeq;
  struct {
    const char *name;
    std::string frame;
    std::string response;
    // Result of the call without the last argument, where an HSM error is accepted whatever trace
    // it carries.
    int result;
    // Differs from result only for HSM errors: a missing trace gives 1 instead of 0, and a foreign
    // trace gives -1 instead of 0.
    int uniqueResult;  // when the frame's trace is its own (the driver's exchanges)
  } cases[] = {
      {"good", frame, response("EX", "0000"), 0, 0},
      {"other header", frame, "hdr2" + response("EX", "0000").substr(4), -1, -1},
      {"other code", frame, response("EZ", ""), -1, -1},
      {"other trace", frame, "hdr1EX000000\x19" "999999" + std::string(1, '\0'), -1, -1},
      // An error answer is taken without its trace; with a trace of its own it is
      // taken only when it carries the request's, and without one it is taken
      // but marks the connection (1).
      {"HSM error without a trace", frame, "hdr1EX15", 0, 1},
      {"HSM error with the trace", frame, "hdr1EX15\x19" + kSeq + std::string(1, '\0'), 0, 0},
      {"HSM error with another trace", frame, "hdr1EX15\x19" "999999" + std::string(1, '\0'), 0,
       -1},
      // Any non-zero byte before the trace will do (the HSM sends X'19').
      {"another delimiter before the trace", frame, "hdr1EX000000 " + kSeq + std::string(1, '\0'), 0,
       0},
      {"zero byte before the trace", frame,
       "hdr1EX000000" + std::string(1, '\0') + kSeq + std::string(1, '\0'), -1, -1},
      {"too short", frame, "hdr1E", -1, -1},
      {"frame without delimiter", "hdr1EW06 " + kSeq, response("EX", "0000"), -1, -1},
      {"code without a pair", "hdr1EQ06\x19" + kSeq, response("ER", ""), -1, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, check_msg_req_rsp(c.frame.data(), static_cast<int>(c.frame.size()),
                                          c.response.data(), static_cast<int>(c.response.size())));
    // Same frame and response again with the last argument true, so both ways of calling are held
    // to each row.
    EXPECT_EQ(c.uniqueResult,
              check_msg_req_rsp(c.frame.data(), static_cast<int>(c.frame.size()), c.response.data(),
                                static_cast<int>(c.response.size()), true));
  }
}

TEST(ErrorTexts, DriverAndHsmTables) {
  EXPECT_STREQ("Secur Mode: Error [13], traces are not equal", str_ms_err(13));
  EXPECT_STREQ("Secur Mode: Error [82], No puedo leer MSG del HSM", str_ms_err(82));
  // A number without a text of its own still yields a message that shows the number.
  EXPECT_STREQ("Secur Mode: Error [100], Unknow error", str_ms_err(100));
  // The numbers this driver adds for frames and answers that do not fit.
  EXPECT_STREQ("Secur Mode: Error [83], Frame too long for the HSM buffer", str_ms_err(83));
  // 84 and 85 continue the numbering of the driver's own errors; the table is looked up with the
  // positive number although functions return it negated, as with -85.
  EXPECT_STREQ("Secur Mode: Error [84], Bad response from the HSM", str_ms_err(84));
  EXPECT_STREQ("Secur Mode: Error [85], Answer too long for the caller's buffer", str_ms_err(85));
  char buf[200];
  // The number is padded to two digits, so 2 appears as [02]. The text is compared through the
  // returned pointer.
  EXPECT_STREQ("Codigo retornado por el RACAL: Error [02], Unknow error", msg_err_racal(2, buf));
  // The blank at the end belongs to the expected text.
  EXPECT_STREQ("Codigo retornado por el RACAL: Error [91], LRC character does not match the value "
               "computed over the input data ",
               msg_err_racal(91, buf));
}

}  // namespace
