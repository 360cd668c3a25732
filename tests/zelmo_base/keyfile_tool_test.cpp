// The key-file tool: mode 0600, no silent overwrite, its options, and key
// files that the library opens to the master key given.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base_frames.h"

#ifdef ZELMO_KEYFILE_PATH

namespace zelmotest {
namespace {

// Runs the tool with args (and input on stdin when given); its exit status.
int tool(const std::string &args, std::string *out = nullptr, const std::string &input = "") {
  std::string cmd = (input.empty() ? "" : "echo " + input + " | ") +
                    std::string(ZELMO_KEYFILE_PATH) + " " + args + " 2>/dev/null";
  FILE *p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string s;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = s;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(KeyfileTool, CreatesPrivateFilesAndRefusesToOverwrite) {
  testutil::TempDir dir;
  std::string path = dir.file("random.key");
  std::string out;
  ASSERT_EQ(tool("'" + path + "'", &out), 0);
  EXPECT_EQ(out, "");  // the key is not shown unless asked
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 8);
  std::string first = testutil::read_file(path);
  EXPECT_EQ(tool("'" + path + "'"), 1);
  EXPECT_EQ(testutil::read_file(path), first);
  ASSERT_EQ(tool("--force '" + path + "'"), 0);
  EXPECT_NE(testutil::read_file(path), first);  // a fresh random key
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KeyfileTool, OptionsAndStatuses) {
  testutil::TempDir dir;
  std::string out;
  EXPECT_EQ(tool("--help", &out), 0);
  EXPECT_NE(out.find("usage: zelmo_keyfile"), std::string::npos);
  EXPECT_EQ(tool("--bogus x"), 2);
  EXPECT_EQ(tool(""), 2);
  EXPECT_EQ(tool("--key 0123 '" + dir.file("k") + "'"), 2);
  EXPECT_EQ(tool("--key 0123456789ABCDEG '" + dir.file("k") + "'"), 2);
  EXPECT_EQ(tool("'" + dir.file("no/such/dir/k") + "'"), 1);
}

// A key given to the tool (argument or stdin) gives the same handle as the
// library's own encipherment of that master key.
TEST(KeyfileTool, GivenKeyOpensToThatMasterKey) {
  testutil::TempDir dir;
  std::string a = dir.file("a.key"), b = dir.file("b.key");
  std::string out;
  ASSERT_EQ(tool("--show --key 0123456789abcdef '" + a + "'", &out), 0);
  EXPECT_EQ(out, "0123456789ABCDEF\n");
  ASSERT_EQ(tool("--key - '" + b + "'", nullptr, "0123456789ABCDEF"), 0);
  unsigned char expect[8];
  std::vector<unsigned char> master = testutil::unhex("0123456789ABCDEF");
  zelmo::encipher_master_key(master.data(), expect);
  EXPECT_EQ(testutil::read_file(a), std::string(reinterpret_cast<char *>(expect), 8));
  EXPECT_EQ(testutil::read_file(b), testutil::read_file(a));
  zelmo_param *h = nullptr;
  ASSERT_EQ(zelmo_set_keyfileb(a.c_str(), &h), 0);
  EXPECT_EQ(std::memcmp(h->master, master.data(), 8), 0);
  EXPECT_EQ(zelmo_free_keyfileb(h), 0);
}

}  // namespace
}  // namespace zelmotest

#endif  // ZELMO_KEYFILE_PATH
