// Base frames, the dispatcher and the exports: return codes, what the
// answer frame holds, and frames that lie about their length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "base_frames.h"
#include "frame.h"
#include "zel_log.h"

namespace zelmotest {
namespace {

using Dispatch = BaseFixture;

TEST_F(Dispatch, UnsupportedFunctionNumbersGive101AndKeepTheData) {
  const std::string data = "sixteen data b.s";
  for (const char *head : {"000101", "160101", "ab0101", "1x0101", " 10101"}) {
    SCOPED_TRACE(head);
    Frame f(head, data);
    EXPECT_EQ(run(f), 101);
    EXPECT_EQ(f.status(), "01101");
    EXPECT_EQ(f.data(), data);
    EXPECT_EQ(f.b[80 + data.size()], '\0');
  }
  // The log shows the two characters received, digits or not.
  const std::string log = testutil::lf(testutil::read_files(dir.path(), "zel"));
  for (const char *shown : {"[00]", "[16]", "[ab]", "[1x]", "[ 1]"})
    EXPECT_NE(log.find(std::string("Funcion ") + shown + " no soportada"), std::string::npos)
        << shown << "\n" << log;
  EXPECT_EQ(log.find("Funcion [-1]"), std::string::npos);
}

TEST_F(Dispatch, HandleWithoutTheMagicGives115) {
  // A local copy with one magic byte altered; h1 itself stays intact, and TearDown can still free
  // it.
  zelmo_param fake = *h1;
  fake.magic[9] = 'L';
  Frame f(1, 1, 1, "CLAVE123" + std::string(8, ' '));
  EXPECT_EQ(zelmo_base(&fake, f.b), 115);
  EXPECT_EQ(f.status(), "01115");
  EXPECT_EQ(f.data(), "CLAVE123" + std::string(8, ' '));
  EXPECT_EQ(zelmo_free_keyfileb(&fake), 115);
}

TEST_F(Dispatch, NullArgumentsGive116AndLeaveTheFrameAlone) {
  Frame f(1, 1, 1, "CLAVE123" + std::string(8, ' '));
  zelmo_param *h = nullptr;
  const struct {
    const char *what;
    std::function<int32_t()> call;
    int32_t want;
  } cases[] = {
      {"zelmo_base without a handle", [&] { return zelmo_base(nullptr, f.b); }, 116},
      {"zelmo_base without a frame", [&] { return zelmo_base(h1, nullptr); }, 116},
      {"zelmof_base without a key file", [&] { return zelmof_base(nullptr, f.b); }, 116},
      {"zelmof_base without a frame", [&] { return zelmof_base(key1.c_str(), nullptr); }, 116},
      {"zelmo_set_keyfileb without a key file", [&] { return zelmo_set_keyfileb(nullptr, &h); },
       116},
      {"zelmo_set_keyfileb without a handle",
       [&] { return zelmo_set_keyfileb(key1.c_str(), nullptr); }, 116},
      {"zelmo_free_keyfileb without a handle", [&] { return zelmo_free_keyfileb(nullptr); }, 115},
      {"zelmo_setenvb without a directory", [&] { return zelmo_setenvb(0, nullptr, 'D'); }, 116},
  };
  for (const auto &c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
  // The calls that were given the frame left it alone.
  EXPECT_EQ(f.status(), "99999");
}

TEST_F(Dispatch, MissingKeyFileGives113) {
  std::string missing = dir.file("none.key");
  // A marker that is never dereferenced. Unlike a null start value, it tells an untouched output
  // from one that was reset to null.
  zelmo_param *h = reinterpret_cast<zelmo_param *>(0x1);
  EXPECT_EQ(zelmo_set_keyfileb(missing.c_str(), &h), 113);
  EXPECT_EQ(h, reinterpret_cast<zelmo_param *>(0x1));  // not written
  Frame f(1, 1, 1, "CLAVE123" + std::string(8, ' '));
  EXPECT_EQ(zelmof_base(missing.c_str(), f.b), 113);
  EXPECT_EQ(f.status(), "01113");
  EXPECT_EQ(zelmof_base(dir.path().c_str(), f.b), 113);  // a directory is no key file
}

TEST_F(Dispatch, ZeroLengthCopiesNoData) {
  Frame f(1, 1, 1, "");
  std::memcpy(f.b + 80, "CLAVE123", 8);  // beyond the length: must not be read
  zelmo::ParsedFrame parsed;
  ASSERT_EQ(zelmo::get_trama_seg(&parsed, f.b), 0);
  for (std::size_t i = 0; i < ZELMO_FRAME_DATA_MAX; ++i) ASSERT_EQ(parsed.data()[i], 0) << i;
  EXPECT_EQ(std::memcmp(parsed.header(), f.b, 80), 0);
}

TEST_F(Dispatch, LengthFieldsBeyondTheDataAreaOrNotDigitsGive111) {
  // 08193 is the first length refused, one more than the 8192 data bytes a frame can carry.
  for (const char *len : {"08193", "99999", "0001a", "-0001", "     "}) {
    SCOPED_TRACE(len);
    std::vector<char> buf(ZELMO_FRAME_SIZE, 'Q');  // exactly one frame: ASan sees overruns
    Frame f(8, 1, 1, d5(8) + "ABCDEFGH");
    std::memcpy(buf.data(), f.b, 80);
    std::memcpy(buf.data() + 75, len, 5);
    std::vector<char> before = buf;
    EXPECT_EQ(zelmo_base(h1, buf.data()), 111);
    EXPECT_EQ(std::string(buf.data() + 70, 5), "01111");
    // The expected status is patched into the earlier copy so that one comparison covers the whole
    // buffer. It also shows that no terminating NUL is written when the length is unusable.
    std::memcpy(before.data() + 70, "01111", 5);
    EXPECT_EQ(buf, before);  // nothing else changed
  }
}

TEST_F(Dispatch, AnswerEndsWithANulAfterItsLength) {
  // The sealed length is the record plus 13 bytes, rounded up to a multiple of 8: 3 + 13 = 16.
  Frame f(14, 1, 1, "ABC");
  ASSERT_EQ(run(f), 0);
  EXPECT_EQ(f.length(), 16u);
  EXPECT_EQ(f.b[80 + 16], '\0');
}

// Any content in a frame-sized buffer: a return code, never a crash or a
// read or write past it. File functions run in a scratch directory.
TEST_F(Dispatch, ArbitraryFramesGiveACodeWithinTheBuffer) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process and is restored after the loop. The loop
  // therefore uses EXPECT only: a failing ASSERT would leave the test at once and skip the
  // restore.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The constant seed lets a failing frame be reproduced by running the same build again.
  std::mt19937 rng(20260324);
  for (int i = 0; i < 600; ++i) {
    std::vector<char> buf(ZELMO_FRAME_SIZE);
    for (char &c : buf) c = static_cast<char>(rng());
    // Yields 0 to 16, one number beyond each end of the valid range; the length below likewise
    // runs to 8193, one too many.
    int fn = static_cast<int>(rng() % 17);
    int len = static_cast<int>(rng() % 8194);
    char head[16];
    std::snprintf(head, sizeof head, "%02d%02d%02d", fn, 1 + static_cast<int>(rng() % 2),
                  1 + static_cast<int>(rng() % 2));
    // Seven times in eight the header is well formed, so that most frames get past the dispatcher;
    // the rest keep random bytes there.
    if (rng() % 8) std::memcpy(buf.data(), head, 6);
    std::snprintf(head, sizeof head, "%05d", len);
    if (rng() % 8) std::memcpy(buf.data() + 75, head, 5);
    if (rng() % 2) std::memcpy(buf.data() + 80, "00000", 5);  // short inner lengths
    int rc = (i % 2) ? zelmo_base(h1, buf.data()) : zelmof_base(key1.c_str(), buf.data());
    EXPECT_GE(rc, 0);
    std::string status(buf.data() + 70, 2);
    EXPECT_EQ(status, rc == 0 ? "00" : "01");
    // Read after the call, because functions such as 14 and 15 store a new length in the answer.
    int n = zelmo::read_digits(buf.data() + 75, 5);
    if (n >= 0 && n <= ZELMO_FRAME_DATA_MAX && rc != 111) {
      EXPECT_EQ(buf[80 + n], '\0');
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
}

// Saves and restores both the log directory and the level, since zelmo_setenvb changes them beyond
// the test that calls it.
class SetEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    zelmo::zel_log_get_dir(saved_dir_, sizeof saved_dir_);
    saved_level_ = zelmo::zel_log_level();
  }
  void TearDown() override {
    zelmo::zel_log_set_dir(saved_dir_);
    zelmo::zel_log_set_level(saved_level_);
  }
  static std::string log_dir() {
    // Room for the longest accepted directory, 260 characters, and its NUL.
    char d[300];
    zelmo::zel_log_get_dir(d, sizeof d);
    return d;
  }
  char saved_dir_[300];
  char saved_level_ = 'E';
  // Destroyed only after TearDown has pointed the log back to the saved directory.
  testutil::TempDir tmp;
};

TEST_F(SetEnv, DirectoryOfAtMost260CharactersAndLevelsDIE) {
  // A lower-case level is accepted and stored in upper case.
  ASSERT_EQ(zelmo_setenvb(7, tmp.path().c_str(), 'd'), 0);
  EXPECT_EQ(log_dir(), tmp.path());
  EXPECT_EQ(zelmo::zel_log_level(), 'D');
  std::string longest(260, 'x');
  EXPECT_EQ(zelmo_setenvb(0, longest.c_str(), 'I'), 0);
  EXPECT_EQ(log_dir(), longest);
  EXPECT_EQ(zelmo::zel_log_level(), 'I');
  EXPECT_EQ(zelmo_setenvb(0, "", 'e'), 0);
  EXPECT_EQ(log_dir(), "");
  EXPECT_EQ(zelmo::zel_log_level(), 'E');
}

TEST_F(SetEnv, TooLongPathKeepsTheDirectoryAndBadLevelsBecomeE) {
  ASSERT_EQ(zelmo_setenvb(0, tmp.path().c_str(), 'D'), 0);
  std::string too_long(261, 'y');
  // The call returns 0 although the path is refused, so only the directory read back reveals the
  // refusal.
  EXPECT_EQ(zelmo_setenvb(0, too_long.c_str(), 'D'), 0);
  EXPECT_EQ(log_dir(), tmp.path());
  EXPECT_EQ(zelmo::zel_log_level(), 'D');
  for (char level : {'w', 'W', 'x', '\0'}) {
    // Starting from 'D' each round ensures that the 'E' found below comes from the bad level and
    // not from the round before.
    ASSERT_EQ(zelmo_setenvb(0, tmp.path().c_str(), 'D'), 0);
    EXPECT_EQ(zelmo_setenvb(0, tmp.path().c_str(), level), 0);
    EXPECT_EQ(zelmo::zel_log_level(), 'E') << level;
  }
  // The refusal of the long path is in the log, naming the directory kept.
  std::string log = testutil::read_files(tmp.path(), "zel");
  EXPECT_NE(log.find("La libreria asumira [" + tmp.path() + "]"), std::string::npos);
  EXPECT_NE(log.find("zelmo_setenv"), std::string::npos);
}

}  // namespace
}  // namespace zelmotest
