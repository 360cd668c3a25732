// The trace file, read back from a temporary work directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/util.h"
#include "platform.h"

namespace {

// Writes log entries under a fixed clock into a temporary directory and checks the file that
// results. The fixture installs fixed_clock, which returns g_now, so a test changes the time or
// date by assigning g_now. The log settings outlive a single test, which is why TearDown puts them
// back. A test that needs an empty file halfway through calls log_reset_file, then removes the
// file, and logs again.
platform::LocalTime g_now;
platform::LocalTime fixed_clock() { return g_now; }

// Friday 13 May 2011, 09:05:07.042.
platform::LocalTime may13() { return platform::LocalTime{2011, 5, 13, 5, 9, 5, 7, 42}; }

// Only text closed by a newline counts as a line: "a\nb" yields just "a".
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool holds_open(const std::string &path) { return testsys::held_open(path); }

bool exists(const std::string &path) { return std::filesystem::exists(path); }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = may13();
    log_set_clock(fixed_clock);
    log_set_work_dir(dir.path().c_str());
    log_set_level('D');
    log_reset_file();
  }
  // The member dir is destroyed after TearDown, so the log file is reset first; Windows may refuse
  // to delete a file that is still open.
  void TearDown() override {
    log_reset_file();
    log_set_clock(nullptr);
    log_set_work_dir(platform::initial_log_dir());
    log_set_level('D');
  }
  // Fits the date set in SetUp; a test that moves g_now to another day has to build that day's
  // name itself.
  std::string file() const { return dir.file("tolvsec20110513.log"); }
  // The file's text; Windows writes the log in text mode, with CRLF.
  std::string contents() const { return testutil::lf(testutil::read_file(file())); }
  testutil::TempDir dir;
};

TEST_F(LogTest, EntryHasHeaderLineAndMessageLine) {
  // Both statements must stay on one source line, because the entry carries the line number of the
  // LOGF call.
  int line = __LINE__; LOGF('I', "genFirma", "valor [%d] texto [%s]", 42, "abc");
  char want[512];
  std::snprintf(want, sizeof want,
                "Fri May 13 09:05:07.042 2011:   tolvex   %5lu(%lu) %-20s %4d [I]\n"
                "===>genFirma: valor [42] texto [abc]\n",
                platform::process_id(), platform::thread_id(), "log_test.cpp", line);
  EXPECT_EQ(contents(), want);
  // The message itself has no length limit.
  std::string big(10000, 'm');
  LOG('E', "%s", big.c_str());
  // TestBody is the method GoogleTest generates for a test, so LOG takes the function name from
  // where it is used, while LOGF is given one.
  EXPECT_NE(contents().find("===>TestBody: " + big + "\n"), std::string::npos);
}

// Control bytes that a message's arguments bring (a file name with a
// newline) are escaped: the entry keeps its two lines and no line begins
// with the caller's text. Backslashes and Latin-1 letters stay.
TEST_F(LogTest, ControlBytesOfArgumentsAreEscaped) {
  LOGF('E', "initialization", "No existe el archivo de configuracion [%s]",
       "C:\\a\n===>forged: x\r\t\x7F\xF3");
  std::vector<std::string> l = lines_of(contents());
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1],
            "===>initialization: No existe el archivo de configuracion "
            "[C:\\a\\x0A===>forged: x\\x0D\\x09\\x7F\xF3]");
}

TEST_F(LogTest, LevelFilter) {
  struct Case {
    char level;
    const char *written;  // entry levels that reach the file
  } cases[] = {{'E', "ENA"}, {'I', "IENA"}, {'D', "DIENA"}, {'X', "DIENA"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    log_reset_file();
    std::remove(file().c_str());
    log_set_level(c.level);
    int evaluated = 0;
    for (char entry : std::string("DIENA")) LOG(entry, "entry %c %d", entry, ++evaluated);
    std::string got;
    // Each message ends in its level letter, a blank and a one-digit counter, as in "entry E 2",
    // so the third character from the end is the level. A counter of two digits would break this.
    for (const std::string &l : lines_of(contents()))
      if (l.compare(0, 4, "===>") == 0) got += l.substr(l.size() - 3, 1);
    EXPECT_EQ(got, c.written);
    // Filtered-out entries do not even evaluate their arguments.
    EXPECT_EQ(evaluated, static_cast<int>(std::strlen(c.written)));
  }
  // At level E a debug entry does not create the file.
  log_reset_file();
  std::remove(file().c_str());
  log_set_level('E');
  LOG('D', "nothing");
  // The hex dump has to obey the level too, or it would create the file.
  muestra_hex("ab", 2);
  EXPECT_FALSE(exists(file()));

  // With a file open, a filtered entry after midnight neither closes it nor
  // opens the file of the new day.
  LOG('E', "opens the file");
  // Without an open file the checks after midnight would prove nothing, so the test stops here if
  // that fails.
  ASSERT_TRUE(holds_open(file()));
  g_now = platform::LocalTime{2011, 5, 14, 6, 0, 0, 0, 1};
  LOG('D', "filtered");
  // Calling log_message directly goes around the macro, so this shows that the function filters by
  // level itself.
  log_message('I', __FILE__, __LINE__, "direct", "filtered %s", "too");
  EXPECT_TRUE(holds_open(file()));
  EXPECT_FALSE(exists(dir.file("tolvsec20110514.log")));
}

TEST_F(LogTest, NewFileAtMidnightAndOnDirectoryChange) {
  g_now = platform::LocalTime{2011, 5, 13, 5, 23, 59, 59, 999};
  LOG('I', "before midnight");
  g_now = platform::LocalTime{2011, 5, 14, 6, 0, 0, 0, 1};
  LOG('I', "after midnight");
  std::string second = dir.file("tolvsec20110514.log");
  EXPECT_NE(contents().find("before midnight"), std::string::npos);
  EXPECT_EQ(contents().find("after midnight"), std::string::npos);
  EXPECT_NE(testutil::read_file(second).find("after midnight"), std::string::npos);
  // The first entry of the new day must close the old file as well as open the next one.
  EXPECT_FALSE(holds_open(file()));
  EXPECT_TRUE(holds_open(second));

  testutil::TempDir other;
  // The entry that follows the change is what shows the move: it lands in the new directory, and
  // the old file is closed by then.
  log_set_work_dir(other.path().c_str());
  LOG('I', "moved");
  EXPECT_NE(testutil::read_file(other.file("tolvsec20110514.log")).find("moved"),
            std::string::npos);
  EXPECT_FALSE(holds_open(second));
}

TEST_F(LogTest, MissingDirectoryDropsEntriesAndRetries) {
  std::string sub = dir.file("later");
  log_set_work_dir(sub.c_str());
  // The directory does not exist yet. This entry is dropped, not queued, and the failed open must
  // not stop the next entry from trying again.
  LOG('E', "lost");
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  LOG('E', "kept");
  std::string text = testutil::read_file(testsys::join(sub, "tolvsec20110513.log"));
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos);

  // A directory name that does not fit is refused; the trace stays put.
  log_set_work_dir(std::string(2000, 'd').c_str());
  EXPECT_STREQ(log_work_dir(), sub.c_str());
}

TEST_F(LogTest, OverlongHeaderIsCutAndNoted) {
  LOGF('E', "f", "short");
  std::string first = contents();
  // Measures everything before the message, newline included, for a function name of one letter.
  // The long entry below differs from it in that part only by the name's length, as the line
  // number is padded to a fixed width.
  std::size_t header_len = first.find("===>f: ") + std::strlen("===>f: ");
  log_reset_file();
  std::remove(file().c_str());

  std::string func(5000, 'F');
  LOGF('E', func.c_str(), "payload");
  // Swapping the one-letter name for 5000 letters gives header_len - 1 + 5000 characters, and what
  // exceeds 4096 is cut. A header_len of 100 would give 5099 and a cut of 1003.
  int cut = static_cast<int>(header_len - 1 + func.size()) - 4096;
  std::vector<std::string> lines = lines_of(contents());
  // Two lines for the cut entry and two for the note that follows it at level A.
  ASSERT_EQ(lines.size(), 4u);
  // The cut header runs straight into the message.
  EXPECT_EQ(lines[0].size() + 1 + lines[1].size(), 4096u + std::strlen("payload"));
  EXPECT_EQ(lines[1].substr(lines[1].size() - 7), "payload");
  EXPECT_NE(lines[2].find("[A]"), std::string::npos);
  std::string note = "message exceeds available buffer by " + std::to_string(cut) +
                     " bytes; memory contents have been overlapped";
  // Sizes are unsigned, so the subtraction below would wrap if the line were shorter than the
  // note.
  ASSERT_GT(lines[3].size(), note.size());
  EXPECT_EQ(lines[3].substr(lines[3].size() - note.size()), note);
}

TEST_F(LogTest, HexDumps) {
  std::vector<unsigned char> data(5000);
  // The cast wraps at 256, so the byte values run 00 to FF over and over.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
  muestra_hex_log(data.data(), 5000, "DEB");
  std::vector<std::string> lines = lines_of(contents());
  // Two entries of two lines each: the first gives the full length, 5000, and the second the dump,
  // which stops at 4096 bytes.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "===>muestra_hex_log: Longitud Mensaje [5000]");
  EXPECT_EQ(lines[3], "===>muestra_hex_log: Se muestran [4096][" +
                          testutil::hex(data.data(), 4096) + "]");

  log_reset_file();
  std::remove(file().c_str());
  muestra_hex(data.data(), 600);
  std::string bracketed;
  // This dump wraps each byte in angle brackets, as in "<00><01>", and stops at 512 of the 600
  // bytes.
  for (int i = 0; i < 512; ++i) bracketed += "<" + testutil::hex(&data[i], 1) + ">";
  lines = lines_of(contents());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "===>muestra_hex: Longitud Mensaje [600]");
  EXPECT_EQ(lines[3], "===>muestra_hex: Solo se muestran [512][" + bracketed + "]");
}

TEST_F(LogTest, ThreadsDoNotInterleaveEntries) {
  const int kThreads = 4, kEntries = 300;
  std::vector<std::thread> pool;
  // Each thread captures t by value; a reference would see the loop variable change or go out of
  // scope while the thread runs.
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) LOGF('I', "worker", "t%d i%d %s", t, i, "payload");
    });
  // The file is complete only once every writer has finished, so the joins come before the read.
  for (auto &th : pool) th.join();
  std::vector<std::string> lines = lines_of(contents());
  // 4 threads with 300 entries of two lines make 2400 lines; a lost entry would show here.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kEntries));
  // Even lines must be headers and odd lines whole messages. A header from one thread followed by
  // another's header, or a message split in two, would break that pattern.
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_NE(lines[i].find("[I]"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i + 1].compare(0, 12, "===>worker: "), 0) << lines[i + 1];
    EXPECT_EQ(lines[i + 1].substr(lines[i + 1].size() - 8), " payload") << lines[i + 1];
  }
}

}  // namespace

namespace {

// What may stand at the day's log name before the first entry: a link to a
// file of ours, a second name of it, a link to itself, another user's
// world-writable file, a directory, a FIFO. None receives an entry, none
// changes, and logging goes on (the entries are dropped).
enum class Planted { kLinkToVictim, kHardLink, kSelfLink, kForeign, kDirectory, kFifo };

class LogPlanted : public LogTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(LogPlanted, NothingIsWrittenThroughIt) {
  const std::string victim = dir.file("victim");
  testutil::write_file(victim, "victim's own text\n");
  bool made = false;
  switch (GetParam()) {
    case Planted::kLinkToVictim: made = testsys::make_symlink(victim, file()); break;
    case Planted::kHardLink: made = testsys::make_hardlink(victim, file()); break;
    case Planted::kSelfLink: made = testsys::make_symlink(file(), file()); break;
    case Planted::kDirectory: made = std::filesystem::create_directory(file()); break;
    case Planted::kFifo: made = testsys::make_fifo(file()); break;
    case Planted::kForeign:
      if (!testsys::can_be_second_user())
        GTEST_SKIP() << "a second user's file needs the tests to run as root";
      testsys::set_mode(dir.path(), 01777);
      made = testsys::in_child([&] {
               if (!testsys::drop_privileges()) return 1;
               testutil::write_file(file(), "another user's log\n");
               return testsys::set_mode(file(), 0666) ? 0 : 2;
             }) == 0;
      break;
  }
  if (!made) GTEST_SKIP() << "this kind of file cannot be made here";
  const long owner = testsys::file_owner(file());
  // In a child with an alarm where there is fork: an open that waits for a
  // FIFO's reader shows as a failure, not a hang.
  auto write_entries = [] {
    LOGF('N', "planted", "una linea");
    LOGF('E', "planted", "otra linea");
    return 0;
  };
  int st = testsys::has_fork() ? testsys::in_child(write_entries, 10) : write_entries();
  EXPECT_EQ(0, st) << "status " << st << " (128 + 14: the open waited)";
  EXPECT_EQ("victim's own text\n", testutil::read_file(victim));
  if (GetParam() == Planted::kForeign) {
    EXPECT_EQ("another user's log\n", testutil::read_file(file()));
    EXPECT_EQ(owner, testsys::file_owner(file()));
  }
}

std::string planted_name(const testing::TestParamInfo<Planted> &i) {
  static const char *const kNames[] = {"LinkToVictim", "HardLink",  "SelfLink",
                                       "Foreign",      "Directory", "Fifo"};
  return kNames[static_cast<int>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Log, LogPlanted,
                         ::testing::Values(Planted::kLinkToVictim, Planted::kHardLink,
                                           Planted::kSelfLink, Planted::kForeign,
                                           Planted::kDirectory, Planted::kFifo),
                         planted_name);

}  // namespace
