// The INI reader: lookup rules of the private-profile reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/util.h"
#include "platform.h"

namespace {

// Writes small INI files into temporary directories, reads them back through the platform layer
// and compares both the copied text and the returned length. One sample text feeds a table of
// lookups, while separate tests cover a missing file and output buffers that are too small. The
// last test checks file type queries and the directory functions, whose overrides stay in force
// until they are cleared with a null pointer.
const char kIni[] =
    "; tolvex settings\r\n"
    "[General]\r\n"
    "Directorio =  /var/log/tolvex \t\r\n"
    "NivelLog=DEB\r\n"
    "  ; NivelLog=INF\r\n"
    "nivellog=INF\r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Empty=\r\n"
    "NoEquals\r\n"
    "\r\n"
    "[ hsm ]\r\n"
    "HSMHost\t=\t10.0.0.5\r\n"
    "HSMPort=1500\r\n"
    "[Database]\r\n"
    "DBName=first\r\n"
    "[general]\r\n"
    "Extra=second-section\r\n"
    "Directorio=ignored\r\n";

// Only def may be null, which must read as an empty default: section and key are built into
// std::string for the trace, and want goes to strlen.
struct Case {
  const char *section, *key, *def, *want;
};

TEST(PrivateProfile, LookupRules) {
  testutil::TempDir dir;
  std::string path = dir.file("tolvex.ini");
  testutil::write_file(path, kIni);
  // The sample repeats names on purpose. NivelLog occurs as DEB, then in a comment with leading
  // blanks, then as INF, so DEB proves that the comment is skipped and the first key wins. Extra
  // stands only under the second [general], so getting the default proves that the search ends
  // with the first matching section.
  const Case cases[] = {
      {"General", "Directorio", "", "/var/log/tolvex"},  // blanks and CR stripped
      {"GENERAL", "directorio", "", "/var/log/tolvex"},  // case of names ignored
      {"General", "NivelLog", "", "DEB"},                // first key wins
      {"General", "Quoted", "", "  spaced  "},           // quotes removed, inside kept
      {"General", "Empty", "dflt", ""},                  // present but empty
      {"General", "NoEquals", "dflt", "dflt"},
      {"General", "Extra", "dflt", "dflt"},              // only in a later [general]
      {"HSM", "HSMHost", "", "10.0.0.5"},                // blanks inside brackets, tabs
      {"HSM", "HSMPort", "", "1500"},
      {"HSM", "DBName", "none", "none"},                 // key of another section
      {"Database", "DBName", "", "first"},
      {"Missing", "Key", "def  ", "def"},                // default loses trailing blanks
      {"General", "Absent", nullptr, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    char out[512];
    // Filling the buffer beforehand makes a result without its terminator show up as trailing X
    // characters.
    std::memset(out, 'X', sizeof out);
    unsigned long n = platform::get_private_profile_string(c.section, c.key, c.def, out,
                                                           sizeof out, path.c_str());
    EXPECT_STREQ(out, c.want);
    EXPECT_EQ(n, std::strlen(c.want));
  }
}

TEST(PrivateProfile, MissingFileGivesDefault) {
  char out[16];
  unsigned long n = platform::get_private_profile_string("General", "NivelLog", "ERR", out,
                                                         sizeof out, "/nonexistent/tolvex.ini");
  EXPECT_STREQ(out, "ERR");
  EXPECT_EQ(n, 3u);
}

TEST(PrivateProfile, CopiesAtMostSizeMinusOne) {
  testutil::TempDir dir;
  std::string path = dir.file("long.ini");
  std::string value(600, 'v');
  testutil::write_file(path, "[S]\nK=" + value + "\n");  // LF-only file
  char out[513];
  // This byte lies just past the 512 declared to the reader. Of the 600 characters, 511 fit at
  // indexes 0 to 510 with the terminator at 511, so the mark must survive.
  out[512] = '#';
  unsigned long n = platform::get_private_profile_string("S", "K", "", out, 512, path.c_str());
  EXPECT_EQ(n, 511u);
  EXPECT_EQ(std::string(out), std::string(511, 'v'));
  EXPECT_EQ(out[512], '#');

  // A size of 1 leaves room for the terminator alone, so the count is 0.
  char tiny[1] = {'#'};
  EXPECT_EQ(platform::get_private_profile_string("S", "K", "", tiny, 1, path.c_str()), 0u);
  EXPECT_EQ(tiny[0], '\0');
  // The default is cut the same way.
  char four[4];
  EXPECT_EQ(platform::get_private_profile_string("S", "X", "abcdef", four, 4, path.c_str()), 3u);
  EXPECT_STREQ(four, "abc");
}

TEST(Platform, DirectoriesAndFiles) {
  testutil::TempDir dir;
  std::string f = dir.file("tolvex.ini");
  testutil::write_file(f, "[x]\n");
  EXPECT_TRUE(platform::is_regular_file(f.c_str()));
  EXPECT_FALSE(platform::is_regular_file(dir.path().c_str()));
  EXPECT_FALSE(platform::is_regular_file(dir.file("none").c_str()));

  platform::set_windows_dir_override(dir.path().c_str());
  EXPECT_EQ(platform::windows_dir(), dir.path());
  // The override has to be cleared here, since the checks further down expect the system's own
  // directory.
  platform::set_windows_dir_override(nullptr);
  platform::set_root_dir_override(dir.path().c_str());
  EXPECT_EQ(platform::root_dir(), dir.path());
  platform::set_root_dir_override(nullptr);

  char small[2];
  EXPECT_FALSE(platform::current_dir(small, sizeof small));
  char cwd[1024];
  EXPECT_TRUE(platform::current_dir(cwd, sizeof cwd));
  // Without overrides: /etc and / on POSIX; the system's Windows directory
  // and drive C: on Windows.
  std::string root = platform::root_dir() + platform::kPathSep + "tolvex.ini";
  // The separator was already added to root, so "/tolvex.ini" means that root_dir() returned an
  // empty string, and "C:\tolvex.ini" that it returned "C:".
  if (platform::kPathSep == '/') {
    EXPECT_EQ(platform::windows_dir(), "/etc");
    EXPECT_EQ(root, "/tolvex.ini");
    EXPECT_EQ(cwd[0], '/');
  } else {
    std::string w = platform::windows_dir();
    // Stops the test before substr, which throws when its start lies beyond the end of the string.
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w.substr(1, 2), ":\\") << w;
    EXPECT_TRUE(platform::is_regular_file((w + "\\win.ini").c_str()) ||
                platform::is_regular_file((w + "\\system32\\kernel32.dll").c_str()))
        << w;
    EXPECT_EQ(root, "C:\\tolvex.ini");
    EXPECT_EQ(cwd[1], ':') << cwd;
  }
}

}  // namespace
