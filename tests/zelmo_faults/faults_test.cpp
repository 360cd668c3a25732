// File operations of libzelmo_base under faults: an output that cannot be
// written (read-only directory or file, a full file system, a file-size
// limit), a process killed in the middle of enciphering a file, and a log
// directory that is gone, unwritable or not a directory. The original file
// is intact or wholly replaced in every case; the module goes on working.
// Faults that need a process of their own (dropped privileges, a mount
// namespace, resource limits) run in a forked child and are skipped on
// Windows, which has none of them; the kill runs there too (the test
// program started again, ended with TerminateProcess).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/util.h"
#include "support/sys.h"
#include "zelmo_base.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;
using testsys::join;

using testutil::read_file;
using testutil::write_file;

bool exists(const std::string &path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

long file_size(const std::string &path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<long>(n);
}

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<char>(x >> 16);
  }
  return b;
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const char kBlocks[] = "3210456789ABCDEFFEDCBA98765432101032547698BADCFEA1B2C3D4E5F60718";
const char kNewBlocks[] = "0F1E2D3C4B5A697813579BDF02468ACE2301674589ABCDEFFFEEDDCCBBAA9988";

// A base frame in a buffer of exactly ZELMO_FRAME_SIZE bytes.
struct Frame {
  std::vector<char> b = std::vector<char>(ZELMO_FRAME_SIZE, 0);
  explicit Frame(const char *head6, const Bytes &data) {
    std::memcpy(b.data(), head6, 6);
    std::memcpy(b.data() + 6, kBlocks, 64);
    std::memcpy(b.data() + 70, "00000", 5);
    char len[8];
    std::snprintf(len, sizeof len, "%05u", static_cast<unsigned>(data.size()));
    std::memcpy(b.data() + 75, len, 5);
    std::memcpy(b.data() + 80, data.data(), data.size());
  }
  Bytes data(std::size_t off, std::size_t n) const { return Bytes(b.data() + 80 + off, n); }
};

Bytes padded(const std::string &s, std::size_t n) {
  Bytes r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}
Bytes file_fields(const std::string &dir, const std::string &name) {
  return padded(dir, 60) + padded(name, 20);
}
// Functions 11 (encipher in place) and 12 (decipher beside, ".ucf").
Frame file_frame(int fn, const std::string &dir, const std::string &name) {
  return Frame(fn == 11 ? "110101" : "120101", file_fields(dir, name));
}
// Function 13: into "kuvobtmp.xlt" in the current directory.
Frame rekey_frame(const std::string &dir, const std::string &name) {
  return Frame("130101", Bytes(kNewBlocks, 64) + file_fields(dir, name));
}
// Function 6 (generate, written at pos) or 7 (verify against the file).
Frame mac_frame(int fn, const std::string &dir, const std::string &name, int pos) {
  char p[8];
  std::snprintf(p, sizeof p, "%05d", pos);
  return Frame(fn == 6 ? "060102" : "070102", file_fields(dir, name) + p + Bytes(8, ' '));
}

// Results a forked child hands back (-1: not reached), and the child.
using Shared = testsys::SharedInts;
using testsys::drop_privileges;  // as a user the test's file modes bind
using testsys::in_child;

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsys::make_temp_dir("zelmo-faults-");
    ASSERT_FALSE(dir.empty());
    work = join(dir, "work");
    logs = join(dir, "logs");
    ASSERT_TRUE(fs::create_directory(work));
    ASSERT_TRUE(fs::create_directory(logs));
    ASSERT_TRUE(testsys::set_mode(work, 0755));
    ASSERT_TRUE(testsys::set_mode(dir, 0755));
    ASSERT_TRUE(testsys::set_mode(logs, 0777));
    key = join(dir, "one.key");
    write_file(key, Bytes("\x13\x57\x9B\xDF\x24\x68\xAC\xE0", 8));
    ASSERT_TRUE(testsys::set_mode(key, 0644));
    ASSERT_EQ(zelmo_setenvb(0, logs.c_str(), 'D'), 0);
    ASSERT_EQ(zelmo_set_keyfileb(key.c_str(), &h), 0);
    cwd = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(cwd);
    if (h) zelmo_free_keyfileb(h);
    zelmo_setenvb(0, testsys::temp_base().c_str(), 'E');
    // Directories a case made read-only become writable again first.
    for (const std::string &d : {work, logs}) testsys::set_mode(d, 0755);
    testsys::remove_tree(dir);
    EXPECT_FALSE(exists(dir));
  }

  int run(Frame &f) { return zelmo_base(h, f.b.data()); }
  // The enciphered form of data (function 11 on a scratch copy).
  Bytes enciphered(const Bytes &data) {
    write_file(join(work, "scratch"), data);
    Frame f = file_frame(11, work, "scratch");
    EXPECT_EQ(run(f), 0);
    Bytes c = read_file(join(work, "scratch"));
    fs::remove(join(work, "scratch"));
    return c;
  }

  std::string dir, work, logs, key;
  zelmo_param *h = nullptr;
  fs::path cwd;
};

// A directory and a file the caller may read but not write: every output
// fails to be created (91) and nothing existing changes.
TEST_F(Faults, ReadOnlyDirectoryAndFileLeaveEverythingAsItWas) {
  if (!testsys::has_fork() || !testsys::has_file_modes())
    GTEST_SKIP() << "a read-only directory needs POSIX modes and a user they bind";
  const Bytes plain = pattern(40000, 1);
  write_file(join(work, "data"), plain);
  write_file(join(work, "kuvobtmp.xlt"), "earlier result");
  ASSERT_TRUE(testsys::set_mode(join(work, "data"), 0444));
  ASSERT_TRUE(testsys::set_mode(work, 0555));
  Shared r(16);
  ASSERT_TRUE(r.ok());
  int st = in_child([&] {
    if (!drop_privileges()) return 50;
    fs::current_path(work);
    Frame enc = file_frame(11, work, "data");
    r[0] = run(enc);
    Frame dec = file_frame(12, work, "data");
    r[1] = run(dec);
    Frame rk = rekey_frame(work, "data");
    r[2] = run(rk);
    Frame mac = mac_frame(6, work, "data", 100);
    r[3] = run(mac);
    Frame nopos = mac_frame(6, work, "data", 0);  // opened for update even so
    std::memcpy(nopos.b.data() + 80 + 80, "XXXXX", 5);
    r[4] = run(nopos);
    return 0;
  });
  ASSERT_EQ(st, 0);
  EXPECT_EQ(r[0], 91) << "function 11";
  EXPECT_EQ(r[1], 91) << "function 12";
  EXPECT_EQ(r[2], 91) << "function 13";
  EXPECT_EQ(r[3], 91) << "function 6 with a position";
  EXPECT_EQ(r[4], 91) << "function 6 without a position";
  EXPECT_EQ(read_file(join(work, "data")), plain);
  EXPECT_EQ(read_file(join(work, "kuvobtmp.xlt")), "earlier result");
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"data", "kuvobtmp.xlt"}));
}

// A full file system (a 64 KiB tmpfs in a mount namespace of the child):
// the outputs of functions 11, 12 and 13 come short (96); the original, the
// enciphered file and an earlier "kuvobtmp.xlt" are intact, and nothing
// stays behind (each output was a temporary file of the call's own). A MAC written into the file needs
// no room and still works.
TEST_F(Faults, FullFileSystemLeavesOriginalsIntact) {
  if (!testsys::has_fork()) GTEST_SKIP() << "a small file system needs a mount namespace (Linux)";
  // 6 + 6 + 1 pages of the 16: no room for a whole ".cif" of 6 pages.
  const Bytes plain = pattern(24000, 2);
  const Bytes cipher = enciphered(plain);
  const std::string mnt = join(dir, "small");
  ASSERT_TRUE(fs::create_directory(mnt));
  Shared r(16);
  ASSERT_TRUE(r.ok());
  int st = in_child([&] {
    if (!testsys::mount_small_fs(mnt, 64)) return 77;
    write_file(join(mnt, "plain"), plain);
    write_file(join(mnt, "cipher"), cipher);
    write_file(join(mnt, "kuvobtmp.xlt"), "earlier result");
    fs::current_path(mnt);
    Frame enc = file_frame(11, mnt, "plain");
    r[0] = run(enc);
    Frame dec = file_frame(12, mnt, "cipher");
    r[1] = run(dec);
    Frame rk = rekey_frame(mnt, "cipher");
    r[2] = run(rk);
    r[3] = read_file(join(mnt, "plain")) == plain;
    r[4] = read_file(join(mnt, "cipher")) == cipher;
    r[5] = read_file(join(mnt, "kuvobtmp.xlt")) == "earlier result";
    std::vector<std::string> names = names_in(mnt);
    r[6] = names == std::vector<std::string>{"cipher", "kuvobtmp.xlt", "plain"};
    Frame mac = mac_frame(6, mnt, "plain", 100);
    r[7] = run(mac);
    Frame check = mac_frame(7, mnt, "plain", 100);
    r[8] = run(check);
    return 0;
  });
  if (st == 77) GTEST_SKIP() << "no mount namespace for a small file system";
  ASSERT_EQ(st, 0);
  EXPECT_EQ(r[0], 96) << "function 11";
  EXPECT_EQ(r[1], 96) << "function 12";
  EXPECT_EQ(r[2], 96) << "function 13";
  EXPECT_EQ(r[3], 1) << "original intact";
  EXPECT_EQ(r[4], 1) << "enciphered file intact";
  EXPECT_EQ(r[5], 1) << "earlier kuvobtmp.xlt intact";
  EXPECT_EQ(r[6], 1) << "no output or temporary left behind";
  EXPECT_EQ(r[7], 0) << "MAC written in place";
  EXPECT_EQ(r[8], 0) << "and verified";
}

// A file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored): writes past it fail.
TEST_F(Faults, FileSizeLimitGives96And94AndKeepsTheFile) {
  if (!testsys::has_fork()) GTEST_SKIP() << "a file-size limit is a POSIX resource limit";
  const Bytes plain = pattern(40000, 3);
  write_file(join(work, "data"), plain);
  Shared r(16);
  ASSERT_TRUE(r.ok());
  int st = in_child([&] {
    if (!testsys::limit_file_size(16384)) return 2;
    Frame enc = file_frame(11, work, "data");
    r[0] = run(enc);
    Frame far = mac_frame(6, work, "data", 30000);
    r[1] = run(far);
    Frame near = mac_frame(6, work, "data", 100);
    r[2] = run(near);
    return 0;
  });
  ASSERT_EQ(st, 0);
  EXPECT_EQ(r[0], 96) << "function 11";
  EXPECT_EQ(r[1], 94) << "MAC beyond the limit";
  EXPECT_EQ(r[2], 0) << "MAC within the limit";
  Bytes now = read_file(join(work, "data"));
  ASSERT_EQ(now.size(), plain.size());
  EXPECT_EQ(now.substr(0, 100), plain.substr(0, 100));
  EXPECT_EQ(now.substr(108), plain.substr(108));  // only the MAC slot changed
  Frame check = mac_frame(7, work, "data", 100);
  EXPECT_EQ(run(check), 0);
  EXPECT_EQ(names_in(work), std::vector<std::string>{"data"});
}

// Function 11 on work/big in a process of its own, with the key file given:
// "key|work".
int encipher_big(const std::string &arg) {
  std::size_t bar = arg.find('|');
  zelmo_param *own = nullptr;
  if (bar == std::string::npos || zelmo_set_keyfileb(arg.substr(0, bar).c_str(), &own) != 0)
    return 2;
  Frame enc = file_frame(11, arg.substr(bar + 1), "big");
  return zelmo_base(own, enc.b.data()) == 0 ? 0 : 1;
}
TESTSYS_HELPER(encipher_big, encipher_big);

// The temporary that function 11 writes for name ("name.cif.<pid>.<n>.tmp"),
// or "" when there is none.
std::string temporary_of(const std::string &dir, const std::string &name) {
  for (const std::string &n : names_in(dir))
    if (n.compare(0, name.size() + 5, name + ".cif.") == 0) return n;
  return "";
}

// Function 11 killed hard (SIGKILL, TerminateProcess) at several points of
// a large file: the file is always either the original or the whole
// enciphered form, and the call's temporary is the only trace. Calling
// function 11 again then succeeds.
TEST_F(Faults, KilledInTheMiddleOfEncipheringLosesNothing) {
  const std::size_t kSize = 4u << 20;
  const Bytes plain = pattern(kSize, 4);
  const Bytes cipher = enciphered(plain);
  ASSERT_EQ(cipher.size(), plain.size());
  // Kill once the ".cif" holds this many bytes (0: as soon as it exists).
  const long kPoints[] = {0, static_cast<long>(kSize / 4), static_cast<long>(kSize * 3 / 4)};
  int killed_midway = 0;
  for (long point : kPoints) {
    const std::string path = join(work, "big");
    write_file(path, plain);
    for (const std::string &n : names_in(work))
      if (n != "big") fs::remove(join(work, n));
    testsys::Helper child;
    ASSERT_TRUE(child.start("encipher_big", key + "|" + work));
    // Until the ".cif" holds point bytes or the child has ended (a bound
    // on the wait only, should the file never come).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!child.ended(nullptr) && std::chrono::steady_clock::now() < until) {
      std::string tmp = temporary_of(work, "big");
      long n = tmp.empty() ? -1 : file_size(join(work, tmp));
      if (n >= 0 && n >= point) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    bool was_killed = child.kill();
    killed_midway += was_killed;
    Bytes now = read_file(path);
    EXPECT_TRUE(now == plain || now == cipher) << "point " << point << ": " << now.size();
    if (was_killed && now == plain) {
      std::string tmp = temporary_of(work, "big");
      EXPECT_EQ(names_in(work), (std::vector<std::string>{"big", tmp})) << point;
      EXPECT_LE(file_size(join(work, tmp)), static_cast<long>(kSize));
    } else {
      EXPECT_EQ(now, cipher);
      EXPECT_EQ(names_in(work), (std::vector<std::string>{"big"})) << point;
    }
    if (now == plain) {
      Frame again = file_frame(11, work, "big");
      EXPECT_EQ(run(again), 0);
      EXPECT_EQ(read_file(path), cipher);
    }
  }
  // At least one kill landed before the rename (4 MiB take longer than
  // the first chunk).
  EXPECT_GE(killed_midway, 1);
}

unsigned mode_of(const std::string &path) {
  int m = testsys::file_mode(path);
  return m < 0 ? 0u : static_cast<unsigned>(m);
}

// Clear data is written owner-only, also over an existing file; enciphering
// a file in place keeps its permissions (not the ".cif"'s).
TEST_F(Faults, FilesTheModuleWritesHaveTheRightPermissions) {
  if (!testsys::has_file_modes())
    GTEST_SKIP() << "POSIX file modes (on Windows the directory's ACL decides)";
  fs::current_path(work);
  for (unsigned mode : {0600u, 0640u, 0644u}) {
    const std::string path = join(work, "p");
    write_file(path, pattern(1000 + mode, 6));
    ASSERT_TRUE(testsys::set_mode(path, mode));
    write_file(path + ".ucf", "older");
    ASSERT_TRUE(testsys::set_mode(path + ".ucf", 0644));
    Frame enc = file_frame(11, work, "p");
    ASSERT_EQ(run(enc), 0);
    EXPECT_EQ(mode_of(path), mode);
    Frame dec = file_frame(12, work, "p");
    ASSERT_EQ(run(dec), 0);
    EXPECT_EQ(mode_of(path + ".ucf"), 0600u);
    EXPECT_EQ(read_file(path + ".ucf"), pattern(1000 + mode, 6));
    Frame rk = rekey_frame(work, "p");
    ASSERT_EQ(run(rk), 0);
    EXPECT_EQ(mode_of(join(work, "kuvobtmp.xlt")), 0600u);
  }
}

std::string today_log(const std::string &dir) {
  std::time_t now = std::time(nullptr);
  std::tm t = *std::localtime(&now);
  char name[64];
  std::snprintf(name, sizeof name, "zel%04d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday);
  return join(dir, name);
}

// A run of operations whose results do not depend on the log.
int log_round(zelmo_param *h, const std::string &work, const char *name = "f") {
  int fails = 0;
  Frame pwd("010101", "password" + Bytes(8, ' '));
  fails += zelmo_base(h, pwd.b.data()) != 0;
  write_file(join(work, name), pattern(1000, 5));
  Frame enc = file_frame(11, work, name);
  fails += zelmo_base(h, enc.b.data()) != 0;
  Frame dec = file_frame(12, work, name);
  fails += zelmo_base(h, dec.b.data()) != 0;
  fails += read_file(join(work, name) + ".ucf") != pattern(1000, 5);
  Frame bad("990101", "");  // an error line too
  fails += zelmo_base(h, bad.b.data()) != 101;
  return fails;
}

// The log directory removed or replaced by a file: operations go on with
// the same results, the lines are dropped. The log itself is owner-only
// where files have modes.
TEST_F(Faults, LogDirectoryGoneOrAFileDropsLinesAndNothingElse) {
  const std::string log = today_log(logs);
  EXPECT_EQ(log_round(h, work), 0);
  ASSERT_TRUE(exists(log));
  if (testsys::has_file_modes()) {
    EXPECT_EQ(mode_of(log) & 0777, 0600u);
  }
  long before = file_size(log);
  EXPECT_GT(before, 0);

  // Removed.
  testsys::remove_tree(logs);
  ASSERT_FALSE(exists(logs));
  EXPECT_EQ(log_round(h, work), 0);
  EXPECT_FALSE(exists(logs));

  // A plain file where the directory was.
  write_file(logs, "not a directory");
  EXPECT_EQ(log_round(h, work), 0);
  EXPECT_EQ(read_file(logs), "not a directory");
  fs::remove(logs);
}

// The day's log a FIFO without a reader, or the directory unwritable for
// the caller: the lines are dropped, nothing blocks, results stay.
TEST_F(Faults, LogFifoOrUnwritableDirectoryDropsLinesAndNothingElse) {
  if (!testsys::has_fork() || !testsys::has_file_modes())
    GTEST_SKIP() << "FIFOs in the file system and POSIX modes";
  const std::string log = today_log(logs);
  // The day's log is a FIFO nobody reads: the call must not wait for one
  // (a child with an alarm, so a block shows as a failure, not a hang).
  fs::remove(log);  // the lines of SetUp
  ASSERT_TRUE(testsys::make_fifo(log));
  int rc = in_child([&] { return log_round(h, work); }, 10);
  EXPECT_EQ(rc, 0) << "status " << rc << " (128 + 14 means it blocked)";
  fs::remove(log);

  // Unwritable: a user without rights over the directory.
  ASSERT_TRUE(testsys::set_mode(logs, 0555));
  ASSERT_TRUE(testsys::set_mode(work, 0777));
  rc = in_child([&] {
    if (!drop_privileges()) return 50;
    return log_round(h, work, "g");  // files of this user
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(exists(log));
}

}  // namespace
