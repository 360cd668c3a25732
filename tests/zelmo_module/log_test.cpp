// The module's "zel" log: the header format, the level filter, the cut of
// an over-long line, the directory setting and changing it while other
// threads log.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/util.h"
#include "platform.h"
#include "zel_log.h"

namespace {

// Every test of this program logs at 'D' into a directory of its own, so
// that each log line's format runs (under the sanitizers too) and nothing
// lands in the system's temporary directory.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    zelmo::zel_log_set_dir(dir_.path().c_str());
    zelmo::zel_log_set_level('D');
  }
  testutil::TempDir dir_;
};
LogEnvironment *const g_env = static_cast<LogEnvironment *>(
    ::testing::AddGlobalTestEnvironment(new LogEnvironment));

// The text of every zel*.log file in dir, concatenated.
std::string logs_in(const std::string &dir) {
  std::string all;
  DIR *d = ::opendir(dir.c_str());
  if (!d) return all;
  while (dirent *e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() == 15 && n.compare(0, 3, "zel") == 0 && n.compare(11, 4, ".log") == 0)
      all += testutil::read_file(dir + "/" + n);
  }
  ::closedir(d);
  return all;
}

class ZelLog : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  char saved_level = zelmo::zel_log_level();
  void SetUp() override { ASSERT_TRUE(zelmo::zel_log_set_dir(dir.path().c_str())); }
  void TearDown() override {
    zelmo::zel_log_set_dir(g_env->dir_.path().c_str());
    zelmo::zel_log_set_level(saved_level);
  }
};

const char kHeader[] =
    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\d{4}:  zelmobas   ";

TEST_F(ZelLog, HeaderFormatWithThreadThenProcessAndBaseName) {
  zelmo::zel_log('E', "C:\\src\\mod\\rutdes.cpp", 123, "modulo_seguridad", "hola [%d]", 5);
  zelmo::zel_log('E', "src/unix/files.cpp", 7, "f", "x");
  std::string text = logs_in(dir.path());
  char ids[64];
  std::snprintf(ids, sizeof ids, "%5ld  %5ld", static_cast<long>(::syscall(SYS_gettid)),
                static_cast<long>(::getpid()));
  std::regex one(std::string("^") + kHeader + ids +
                 " rutdes\\.cpp            123 \\[E\\]\n==>modulo_seguridad :hola \\[5\\]\n" +
                 kHeader + ids + " files\\.cpp               7 \\[E\\]\n==>f :x\n$");
  EXPECT_TRUE(std::regex_match(text, one)) << text;
}

TEST_F(ZelLog, LevelFilter) {
  const struct {
    char current;
    const char *written;
  } kCases[] = {{'D', "DIWEN"}, {'I', "IWEN"}, {'W', "WEN"}, {'E', "EN"}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.current);
    testutil::TempDir d;
    ASSERT_TRUE(zelmo::zel_log_set_dir(d.path().c_str()));
    zelmo::zel_log_set_level(c.current);
    std::string got;
    for (char level : std::string("DIWEN")) {
      EXPECT_EQ(zelmo::zel_log_enabled(level), std::string(c.written).find(level) != std::string::npos);
      ZLOGF(level, "filtro", "nivel %c", level);
    }
    std::string text = logs_in(d.path());
    for (char level : std::string("DIWEN"))
      if (text.find(std::string("[") + level + "]") != std::string::npos) got += level;
    EXPECT_EQ(got, c.written);
  }
}

// A line longer than the 4128-character buffer is cut to fit and followed
// by an 'A' line that gives the number of characters cut.
TEST_F(ZelLog, OverlongLineIsCutAndCounted) {
  std::string msg(5000, 'x');
  zelmo::zel_log('E', "a.cpp", 1, "largo", "%s", msg.c_str());
  std::string text = logs_in(dir.path());
  std::size_t header_end = text.find(":x");
  ASSERT_NE(header_end, std::string::npos);
  std::size_t header_len = header_end + 1;  // up to and including ':'
  std::size_t first_end = text.find('\n', header_end);
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(first_end + 1, 4128u);  // header, cut message and newline
  std::string rest = text.substr(first_end + 1);
  long cut = static_cast<long>(header_len + msg.size() + 1) - 4128;
  std::regex note(std::string("^") + kHeader + ".* \\[A\\]\n==>largo :.*\\[" +
                  std::to_string(cut) + "\\].*\n$");
  EXPECT_TRUE(std::regex_match(rest, note)) << rest;

  // A line that fits exactly raises no notice.
  testutil::TempDir d;
  ASSERT_TRUE(zelmo::zel_log_set_dir(d.path().c_str()));
  std::string fit(4128 - header_len - 1, 'y');
  zelmo::zel_log('E', "a.cpp", 1, "largo", "%s", fit.c_str());
  std::string t2 = logs_in(d.path());
  EXPECT_EQ(t2.size(), 4128u);
  EXPECT_EQ(t2.find("[A]"), std::string::npos);
}

TEST_F(ZelLog, DirectorySetting) {
  std::string too_long(261, 'd');
  EXPECT_FALSE(zelmo::zel_log_set_dir(too_long.c_str()));
  char got[300];
  zelmo::zel_log_get_dir(got, sizeof got);
  EXPECT_EQ(std::string(got), dir.path());
  std::string max(260, 'd');
  EXPECT_TRUE(zelmo::zel_log_set_dir(max.c_str()));
  zelmo::zel_log_get_dir(got, sizeof got);
  EXPECT_EQ(std::string(got), max);
  // A directory that does not exist drops the line silently.
  zelmo::zel_log('E', "a.cpp", 1, "f", "perdido");
}

// Lines logged while another thread keeps changing the directory each land
// whole in one of the two directories.
TEST_F(ZelLog, DirectoryChangedWhileThreadsLog) {
  testutil::TempDir other;
  std::atomic<bool> stop{false};
  std::thread flip([&] {
    for (int i = 0; !stop; ++i)
      zelmo::zel_log_set_dir(i % 2 ? dir.path().c_str() : other.path().c_str());
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 100; ++i) zelmo::zel_log('E', "w.cpp", t, "hilo", "linea %d-%03d", t, i);
    });
  for (auto &w : writers) w.join();
  stop = true;
  flip.join();
  std::string all = logs_in(dir.path()) + logs_in(other.path());
  std::regex entry(std::string(kHeader) + "[ 0-9]+  [ 0-9]+ w\\.cpp +[0-3] \\[E\\]\n==>hilo :linea [0-3]-\\d{3}\n");
  std::size_t count = std::distance(std::sregex_iterator(all.begin(), all.end(), entry),
                                    std::sregex_iterator());
  EXPECT_EQ(count, 400u);
}

}  // namespace

namespace {

// The log's initial directory: TMPDIR without trailing separators, /tmp
// when it is unset or empty.
TEST(TempDir, TrailingSeparatorsRemoved) {
  const char *old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  const struct {
    const char *env;
    const char *dir;
  } kCases[] = {{"/var/tmp///", "/var/tmp"}, {"/x", "/x"}, {"", "/tmp"}, {nullptr, "/tmp"}, {"/", "/"}};
  for (const auto &c : kCases) {
    if (c.env)
      ::setenv("TMPDIR", c.env, 1);
    else
      ::unsetenv("TMPDIR");
    EXPECT_EQ(platform::temp_dir(), c.dir) << (c.env ? c.env : "(unset)");
  }
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
