// The base frame of each function's request byte for byte, and what each
// function takes back from the base module's answer: a table of requests
// with the frame or the request fields they must give, written out from the
// frame's layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "convert.h"
#include "key_assembly.h"
#include "request.h"

namespace zi = zelmo_intstd;

namespace {

using Fields = std::vector<std::pair<std::size_t, std::string>>;

// A request: the 6-character function, extension and method, then fields.
void fill(zi::Request &r, const std::string &head, const Fields &fields) {
  r.put(zi::rq::kFunction, head.data(), head.size());
  for (const auto &f : fields) r.put(f.first, f.second.data(), f.second.size());
}

// Slot i holds 16 times the letter 'a' + i.
void letter_slots(zi::Slots &s) {
  for (int i = 0; i < zi::kSlots; ++i) std::memset(s.v[i], 'a' + i, zi::kSlotSize);
}

std::string blocks(char first) {
  std::string b;
  for (char c = first; c < first + 4; ++c) b += std::string(zi::kSlotSize, c);
  return b;
}

const std::string kNul8(8, '\0');

TEST(IntstdConvert, FrameOfEachFunction) {
  const std::string pad = "ab" + std::string(6, '\0');
  const struct {
    const char *what;
    std::string head;
    Fields fields;
    int rc;
    std::string blocks, data;  // the frame's key blocks and data area
  } cases[] = {
      {"password ext 1: normalised",
       "010101",
       {{zi::rq::kPassword, pad}, {zi::rq::kStored, "STORED01"}},
       0,
       blocks('a'),
       "ab      STORED01"},
      {"password ext 2: domain blocks",
       "010201",
       {{zi::rq::kPassword, "Secreto1"}, {zi::rq::kStored, "STORED01"}},
       0,
       blocks('e'),
       "Secreto1STORED01"},
      {"validate ext 1: new blocks, normalised",
       "020101",
       {{zi::rq::kPassword, pad}, {zi::rq::kStored, "STORED02"}},
       0,
       blocks('a'),
       blocks('e') + "ab      STORED02"},
      {"validate ext 2: binary value",
       "020201",
       {{zi::rq::kPassword, pad}, {zi::rq::kStored, "STORED02"}},
       0,
       blocks('a'),
       blocks('e') + pad + "STORED02"},
      {"re-encipher password: binary value",
       "030101",
       {{zi::rq::kPassword, pad}, {zi::rq::kStored, "STORED03"}},
       0,
       blocks('a'),
       blocks('e') + pad + "STORED03"},
      {"record MAC, position",
       "040201",
       {{zi::rq::kRecPosition, "00007"},
        {zi::rq::kRecMac, "MACMACMA"},
        {zi::rq::kRecLength, "00004"},
        {zi::rq::kRecord, "wxyz"}},
       0,
       blocks('e'),
       "00007MACMACMA00004wxyz"},
      {"record check, no position",
       "050101",
       {{zi::rq::kRecPosition, "XXXXX"}, {zi::rq::kRecLength, "00003"}, {zi::rq::kRecord, "abc"}},
       0,
       blocks('a'),
       "XXXXX" + kNul8 + "00003abc"},
      {"record position not digits",
       "040101",
       {{zi::rq::kRecPosition, "0001X"}, {zi::rq::kRecLength, "00003"}},
       ZELMO_ERR_NOT_DIGITS,
       "",
       ""},
      {"record length not digits",
       "040101",
       {{zi::rq::kRecPosition, "XXXXX"}, {zi::rq::kRecLength, "0000 "}},
       ZELMO_ERR_NOT_DIGITS,
       "",
       ""},
      {"record one byte over the data area",
       "040101",
       {{zi::rq::kRecPosition, "XXXXX"}, {zi::rq::kRecLength, "08175"}},
       ZELMO_ERR_ARGUMENT,
       "",
       ""},
      {"file MAC check ext 2: 93 bytes as given",
       "070202",
       {{zi::rq::kFilePath, std::string(60, 'p')},
        {zi::rq::kFileName, std::string(20, 'n')},
        {zi::rq::kFilePosition, "-0001"},
        {zi::rq::kFileMac, "FILEMAC7"}},
       0,
       blocks('e'),
       std::string(60, 'p') + std::string(20, 'n') + "-0001FILEMAC7"},
      {"encipher ext 2: base blocks",
       "080201",
       {{zi::rq::kDataLen, "00003"}, {zi::rq::kDataBytes, "xyz"}},
       0,
       blocks('a'),
       "00008xyz     " + kNul8},
      {"decipher: whole blocks, nothing changed",
       "090101",
       {{zi::rq::kDataLen, "00008"}, {zi::rq::kDataBytes, std::string("ab\0\0\0\0\0\0", 8)}},
       0,
       blocks('a'),
       "00008" + pad + kNul8},
      {"encipher: all NULs",
       "080101",
       {{zi::rq::kDataLen, "00002"}},
       0,
       blocks('a'),
       "00008        " + kNul8},
      {"encipher length not digits",
       "080101",
       {{zi::rq::kDataLen, "0000A"}},
       ZELMO_ERR_NOT_DIGITS,
       "",
       ""},
      {"encipher: 4096 bytes padded do not fit",
       "080101",
       {{zi::rq::kDataLen, "04089"}},
       ZELMO_ERR_ARGUMENT,
       "",
       ""},
      {"re-encipher data: 4056 bytes fit",
       "100101",
       {{zi::rq::kReLen, "04056"}},
       0,
       blocks('a'),
       blocks('e') + "04056" + std::string(2 * 4056, '\0')},
      {"re-encipher data: 4057 bytes do not",
       "100101",
       {{zi::rq::kReLen, "04057"}},
       ZELMO_ERR_ARGUMENT,
       "",
       ""},
      {"re-encipher length not digits",
       "100101",
       {{zi::rq::kReLen, "-0001"}},
       ZELMO_ERR_NOT_DIGITS,
       "",
       ""},
      {"MAC and encipher ext 2",
       "140201",
       {{zi::rq::kMeLen, "00002"}, {zi::rq::kMeBytes, "hi"}},
       0,
       blocks('e'),
       "hi" + std::string(5, '\0')},
      {"decipher and MAC: 8187 bytes fit",
       "150101",
       {{zi::rq::kMeLen, "08187"}},
       0,
       blocks('a'),
       std::string(8192, '\0')},
      {"decipher and MAC: 8188 do not",
       "150101",
       {{zi::rq::kMeLen, "08188"}},
       ZELMO_ERR_ARGUMENT,
       "",
       ""},
      {"MAC and encipher length not digits",
       "140101",
       {{zi::rq::kMeLen, "000x2"}},
       ZELMO_ERR_NOT_DIGITS,
       "",
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zi::Request r;
    fill(r, c.head, c.fields);
    zi::Slots s;
    letter_slots(s);
    zi::Frame f;
    std::memset(f.v, '#', sizeof f.v);
    ASSERT_EQ(c.rc, zi::build_frame(r, s, f));
    if (c.rc != 0) continue;
    char len[6];
    std::snprintf(len, sizeof len, "%05zu", c.data.size());
    const std::string want = c.head + c.blocks + "00000" + len + c.data + '\0';
    ASSERT_EQ(want.size(), f.used);
    EXPECT_EQ(want, std::string(f.v, f.used));
    // Nothing is written past the data's terminator.
    if (f.used < sizeof f.v) {
      EXPECT_EQ('#', f.v[f.used]);
    }
  }
}

// An answer frame: status and code, the length and the data area.
void answer(zi::Frame &f, const char *status_code, const std::string &data) {
  std::memset(f.v, 0, sizeof f.v);
  f.used = zi::bf::kData + 1;
  std::memcpy(f.v + zi::bf::kStatus, status_code, 5);
  char len[6];
  std::snprintf(len, sizeof len, "%05zu", data.size());
  std::memcpy(f.v + zi::bf::kLength, len, 5);
  std::memcpy(f.v + zi::bf::kData, data.data(), data.size());
}

std::string field(const zi::Request &r, std::size_t off, std::size_t n) {
  return std::string(reinterpret_cast<const char *>(r.view(off, n)), n);
}

TEST(IntstdConvert, AnswerOfEachFunction) {
  const std::string d80 = std::string(64, 'k') + "PASSWORDSTOREDVV";
  const std::string d93 = std::string(85, 'f') + "FILEMAC6";
  const std::string d10 = std::string(64, 'k') + "00008" + "CIPHERIN" + "RESULT10";
  const struct {
    const char *what;
    std::string head;
    Fields fields;
    std::int32_t rc;
    const char *status_code;
    std::string data;
    int want;
    const char *status;  // the request's status and code afterwards
    Fields after;        // request fields afterwards
  } cases[] = {
      {"base refused, status untouched", "020101", {}, 116, "00000", "", 116, "01116", {}},
      {"base refused with its status", "020101", {}, 5, "07005", "", 5, "07005", {}},
      {"base code over 999", "020101", {}, 1000, "00000", "", 999, "01999", {}},
      {"base code negative", "020101", {}, -3, "00000", "", 999, "01999", {}},
      {"module status with its code", "040101", {}, 0, "01104", "", 104, "01104", {}},
      {"module code not digits", "040101", {}, 0, "01 04", "", ZELMO_ERR_NOT_DIGITS, "99211", {}},
      {"password: 16 bytes back",
       "010101",
       {},
       0,
       "00000",
       "ENCRYPTDSTORED01",
       0,
       "00000",
       {{zi::rq::kPassword, "ENCRYPTDSTORED01"}}},
      {"password: answer too short",
       "010101",
       {},
       0,
       "00000",
       "ENCRYPTD",
       ZELMO_ERR_NOT_DIGITS,
       "99211",
       {}},
      {"validate: nothing back",
       "020101",
       {{zi::rq::kPassword, "given..."}},
       0,
       "00000",
       d80,
       0,
       "00000",
       {{zi::rq::kPassword, "given..."}}},
      {"re-encipher password: value and result",
       "030101",
       {},
       0,
       "00000",
       d80,
       0,
       "00000",
       {{zi::rq::kPassword, "PASSWORD"}, {zi::rq::kStored, "STOREDVV"}}},
      {"re-encipher password: short",
       "030101",
       {},
       0,
       "00000",
       d80.substr(0, 79),
       ZELMO_ERR_NOT_DIGITS,
       "99211",
       {}},
      {"record MAC: MAC and record",
       "040101",
       {{zi::rq::kRecLength, "00004"}},
       0,
       "00000",
       "00000MACMACMA00004WXYZ",
       0,
       "00000",
       {{zi::rq::kRecMac, "MACMACMA"}, {zi::rq::kRecord, "WXYZ"}}},
      {"record MAC: record cut short",
       "040101",
       {{zi::rq::kRecLength, "00004"}},
       0,
       "00000",
       "00000MACMACMA00004WXY",
       ZELMO_ERR_NOT_DIGITS,
       "99211",
       {}},
      {"record check: nothing back",
       "050101",
       {{zi::rq::kRecMac, "given..."}},
       0,
       "00000",
       "00000MACMACMA00000",
       0,
       "00000",
       {{zi::rq::kRecMac, "given..."}}},
      {"file MAC: the MAC after path, name, position",
       "060101",
       {},
       0,
       "00000",
       d93,
       0,
       "00000",
       {{zi::rq::kFileMac, "FILEMAC6"}}},
      {"file MAC: short",
       "060101",
       {},
       0,
       "00000",
       d93.substr(0, 92),
       ZELMO_ERR_NOT_DIGITS,
       "99211",
       {}},
      {"file check: nothing back",
       "070101",
       {{zi::rq::kFileMac, "given..."}},
       0,
       "00000",
       d93,
       0,
       "00000",
       {{zi::rq::kFileMac, "given..."}}},
      {"encipher: P result bytes after the data",
       "080101",
       {{zi::rq::kDataLen, "00003"}},
       0,
       "00000",
       "00008xyz     RESULT08",
       0,
       "00000",
       {{zi::rq::kDataBytes + 3, "RESULT08"}, {zi::rq::kResultLen, "00008"}}},
      {"encipher: result cut short",
       "080101",
       {{zi::rq::kDataLen, "00003"}},
       0,
       "00000",
       "00008xyz     RESULT0",
       ZELMO_ERR_NOT_DIGITS,
       "99211",
       {}},
      {"re-encipher data: result and its length",
       "100101",
       {{zi::rq::kReLen, "00008"}},
       0,
       "00000",
       d10,
       0,
       "00000",
       {{zi::rq::kReBytes + 8, "RESULT10"}, {zi::rq::kReLen, "00008"}}},
      {"MAC and encipher: sealed record and length",
       "140101",
       {{zi::rq::kMeLen, "00003"}},
       0,
       "00000",
       std::string(24, 's'),
       0,
       "00000",
       {{zi::rq::kMeBytes, std::string(24, 's')}, {zi::rq::kMeLen, "00024"}}},
      {"decipher and MAC: any length that fits",
       "150101",
       {{zi::rq::kMeLen, "00003"}},
       0,
       "00000",
       std::string(40, 'c'),
       0,
       "00000",
       {{zi::rq::kMeBytes, std::string(40, 'c')}, {zi::rq::kMeLen, "00040"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zi::Request r;
    fill(r, c.head, c.fields);
    zi::Frame f;
    answer(f, c.status_code, c.data);
    EXPECT_EQ(c.want, zi::read_answer(r, f, c.rc));
    EXPECT_EQ(c.status, field(r, zi::rq::kStatus, 5));
    for (const auto &a : c.after)
      EXPECT_EQ(a.second, field(r, a.first, a.second.size())) << a.first;
    // The bytes of a good answer are wiped with the frame.
    if (c.want == 0) {
      EXPECT_EQ(zi::bf::kData + c.data.size() + 1, f.used);
    }
  }
}

TEST(IntstdConvert, AnswerLengthThatLies) {
  const char *const lengths[] = {"08193", "0819x", "99999"};
  for (const char *len : lengths) {
    zi::Request r;
    fill(r, "020101", {});
    zi::Frame f;
    answer(f, "00000", "");
    std::memcpy(f.v + zi::bf::kLength, len, 5);
    EXPECT_EQ(ZELMO_ERR_NOT_DIGITS, zi::read_answer(r, f, 0)) << len;
    EXPECT_EQ(zi::bf::kData + 1, f.used) << len;  // the lying length is not trusted for wiping
  }
}

}  // namespace
