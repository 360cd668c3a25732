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
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/util.h"
#include "support/sys.h"
#include "support/zelmo_frames.h"
#include "zelmo_base.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;
using testsys::join;

using testutil::read_file;
using testutil::write_file;
using zelmotest::file_fields;
using zelmotest::file_frame;
using zelmotest::Frame;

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

const char kNewBlocks[] = "0F1E2D3C4B5A697813579BDF02468ACE2301674589ABCDEFFFEEDDCCBBAA9988";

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
// Function 6 or 7 over the whole file, no MAC position ("XXXXX").
Frame whole_file_mac_frame(int fn, const std::string &dir, const std::string &name) {
  Frame f = mac_frame(fn, dir, name, 0);
  std::memcpy(f.b.data() + 80 + 80, "XXXXX", 5);
  return f;
}

// One call of a case: its frame, the code it must give and what it is.
struct Call {
  Frame frame;
  int want;
  const char *what;
};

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
  // Runs the calls in order and checks each code.
  void expect_runs(std::vector<Call> &calls) {
    for (Call &c : calls) EXPECT_EQ(run(c.frame), c.want) << c.what;
  }
  // The same across a fork: run_calls in the child puts the codes into r
  // from slot at, expect_calls checks them in the parent.
  void run_calls(std::vector<Call> &calls, Shared &r, std::size_t at = 0) {
    for (Call &c : calls) r[at++] = run(c.frame);
  }
  static void expect_calls(const std::vector<Call> &calls, Shared &r, std::size_t at = 0) {
    for (const Call &c : calls) EXPECT_EQ(r[at++], c.want) << c.what;
  }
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
  std::vector<Call> calls = {
      {file_frame(11, work, "data"), 91, "function 11"},
      {file_frame(12, work, "data"), 91, "function 12"},
      {rekey_frame(work, "data"), 91, "function 13"},
      {mac_frame(6, work, "data", 100), 91, "function 6 with a position"},
      // Only reads: nothing to write.
      {whole_file_mac_frame(6, work, "data"), 0,
       "function 6 without a position reads the file only"},
  };
  Shared r(16);
  ASSERT_TRUE(r.ok());
  int st = in_child([&] {
    if (!drop_privileges()) return 50;
    fs::current_path(work);
    run_calls(calls, r);
    return 0;
  });
  ASSERT_EQ(st, 0);
  expect_calls(calls, r);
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
  // The outputs that do not fit, then (slot 7 on) the MAC written in place.
  std::vector<Call> outputs = {
      {file_frame(11, mnt, "plain"), 96, "function 11"},
      {file_frame(12, mnt, "cipher"), 96, "function 12"},
      {rekey_frame(mnt, "cipher"), 96, "function 13"},
  };
  std::vector<Call> in_place = {
      {mac_frame(6, mnt, "plain", 100), 0, "MAC written in place"},
      {mac_frame(7, mnt, "plain", 100), 0, "and verified"},
  };
  Shared r(16);
  ASSERT_TRUE(r.ok());
  int st = in_child([&] {
    if (!testsys::mount_small_fs(mnt, 64)) return 77;
    write_file(join(mnt, "plain"), plain);
    write_file(join(mnt, "cipher"), cipher);
    write_file(join(mnt, "kuvobtmp.xlt"), "earlier result");
    fs::current_path(mnt);
    run_calls(outputs, r);
    r[3] = read_file(join(mnt, "plain")) == plain;
    r[4] = read_file(join(mnt, "cipher")) == cipher;
    r[5] = read_file(join(mnt, "kuvobtmp.xlt")) == "earlier result";
    std::vector<std::string> names = names_in(mnt);
    r[6] = names == std::vector<std::string>{"cipher", "kuvobtmp.xlt", "plain"};
    run_calls(in_place, r, 7);
    return 0;
  });
  if (st == 77) GTEST_SKIP() << "no mount namespace for a small file system";
  ASSERT_EQ(st, 0);
  expect_calls(outputs, r);
  EXPECT_EQ(r[3], 1) << "original intact";
  EXPECT_EQ(r[4], 1) << "enciphered file intact";
  EXPECT_EQ(r[5], 1) << "earlier kuvobtmp.xlt intact";
  EXPECT_EQ(r[6], 1) << "no output or temporary left behind";
  expect_calls(in_place, r, 7);
}

// A file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored): writes past it fail.
TEST_F(Faults, FileSizeLimitGives96And94AndKeepsTheFile) {
  if (!testsys::has_fork()) GTEST_SKIP() << "a file-size limit is a POSIX resource limit";
  const Bytes plain = pattern(40000, 3);
  write_file(join(work, "data"), plain);
  std::vector<Call> calls = {
      {file_frame(11, work, "data"), 96, "function 11"},
      {mac_frame(6, work, "data", 30000), 94, "MAC beyond the limit"},
      {mac_frame(6, work, "data", 100), 0, "MAC within the limit"},
  };
  Shared r(16);
  ASSERT_TRUE(r.ok());
  int st = in_child([&] {
    if (!testsys::limit_file_size(16384)) return 2;
    run_calls(calls, r);
    return 0;
  });
  ASSERT_EQ(st, 0);
  expect_calls(calls, r);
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

// The temporary that function 11 writes for name ("name.cif.<pid>.<random>.tmp"),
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


// What one name of a directory is: its kind, a link's target, a regular
// file's bytes, mode and owner (links not followed).
struct Entry {
  char kind = '?';
  std::string target, bytes;
  int mode = -1;
  long owner = -1;
  bool operator==(const Entry &o) const {
    return kind == o.kind && target == o.target && bytes == o.bytes && mode == o.mode &&
           owner == o.owner;
  }
};
std::map<std::string, Entry> snapshot(const std::string &dir) {
  std::map<std::string, Entry> out;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    const std::string path = e.path().string();
    Entry x;
    fs::file_status st = fs::symlink_status(path, ec);
    x.owner = testsys::file_owner(path);
    if (fs::is_symlink(st)) {
      x.kind = 'l';
      x.target = fs::read_symlink(path, ec).string();
    } else if (fs::is_regular_file(st)) {
      x.kind = 'f';
      x.bytes = read_file(path);
      x.mode = testsys::file_mode(path);
    } else if (fs::is_directory(st)) {
      x.kind = 'd';
    } else {
      x.kind = 'o';  // a FIFO or a device: never read
    }
    out[e.path().filename().string()] = x;
  }
  return out;
}

// One hostile set-up: what the case directory holds before the call, the
// call's function and file, its code, the names that may change, and what
// they must hold afterwards.
struct Hostile {
  std::string name;
  int function;  // 6, 7, 11, 12, 13
  enum Setup {
    kLinkToVictim,   // <output> a symbolic link to a file of ours
    kLinkToInput,    // <output> a symbolic link to the input
    kHardLink,       // <output> a second name of the input
    kSelfLink,       // <output> (or the input) a link to itself
    kForeign,        // <output> a world-writable file of another user
    kFifo,           // the input a FIFO
    kDevice,         // the input a device of endless bytes
    kDirectory,      // the input a directory
    kOutputIsInput,  // the input is named as the output
  } setup;
  int want;
  std::vector<std::string> may_change;
};

std::string output_name(int function) {
  switch (function) {
    case 11: return "x.cif";
    case 12: return "x.ucf";
    case 13: return "kuvobtmp.xlt";
    default: return "x";  // the MAC functions work on the file itself
  }
}

void PrintTo(const Hostile &h, std::ostream *os) { *os << h.name; }

class HostileFiles : public Faults, public ::testing::WithParamInterface<Hostile> {};

// Functions 6, 7, 11, 12 and 13 with links, a foreign file, a FIFO, a device
// or a directory where their files are: the code, the original's bytes and
// mode, and no other file changed. The outputs are fresh files renamed into
// place, so whatever stood at the output's name is replaced as a name,
// never written through.
TEST_P(HostileFiles, CodeOriginalAndEveryOtherFile) {
  const Hostile &c = GetParam();
  const std::string cdir = join(work, "case");
  ASSERT_TRUE(fs::create_directory(cdir));
  const Bytes plain = pattern(1000, 7);
  // The input of functions 12 and 13 is enciphered; 6, 7, 11 take clear data.
  const bool cipher_in = c.function == 12 || c.function == 13;
  const Bytes input = cipher_in ? enciphered(plain) : plain;
  const Bytes victim = pattern(1000, 9);
  std::string in_dir = cdir, in_name = "x";
  const std::string out = output_name(c.function);
  write_file(join(cdir, "victim"), victim);
  if (c.setup != Hostile::kFifo && c.setup != Hostile::kDirectory && c.setup != Hostile::kDevice) {
    write_file(join(cdir, "x"), input);
    ASSERT_TRUE(testsys::set_mode(join(cdir, "x"), 0640));
  }
  switch (c.setup) {
    case Hostile::kLinkToVictim:
      if (c.function <= 7) fs::remove(join(cdir, "x"));
      if (!testsys::make_symlink(join(cdir, "victim"), join(cdir, out)))
        GTEST_SKIP() << "no symbolic links here";
      break;
    case Hostile::kLinkToInput:
      if (!testsys::make_symlink(join(cdir, "x"), join(cdir, out)))
        GTEST_SKIP() << "no symbolic links here";
      break;
    case Hostile::kHardLink:
      if (!testsys::make_hardlink(join(cdir, "x"), join(cdir, c.function <= 7 ? "y" : out)))
        GTEST_SKIP() << "no hard links here";
      break;
    case Hostile::kSelfLink:
      if (c.function <= 7) fs::remove(join(cdir, "x"));
      if (!testsys::make_symlink(join(cdir, out), join(cdir, out)))
        GTEST_SKIP() << "no symbolic links here";
      break;
    case Hostile::kForeign: {
      if (!testsys::can_be_second_user())
        GTEST_SKIP() << "a second user's file needs the tests to run as root";
      // Another user's file in a shared, sticky directory (as /tmp is).
      ASSERT_TRUE(testsys::set_mode(cdir, 01777));
      const std::string target = join(cdir, out);
      ASSERT_EQ(0, in_child([&] {
        if (!drop_privileges()) return 1;
        write_file(target, "planted by another user");
        return testsys::set_mode(target, 0666) ? 0 : 2;
      }));
      break;
    }
    case Hostile::kFifo:
      if (!testsys::make_fifo(join(cdir, "x"))) GTEST_SKIP() << "no FIFOs in this file system";
      break;
    case Hostile::kDevice:
      testsys::device_name(cdir, &in_dir, &in_name);
      break;
    case Hostile::kDirectory:
      ASSERT_TRUE(fs::create_directory(join(cdir, "x")));
      break;
    case Hostile::kOutputIsInput:
      fs::rename(join(cdir, "x"), join(cdir, out));
      in_name = out;
      break;
  }
  const auto before = snapshot(cdir);
  const long me = testsys::file_owner(join(cdir, "victim"));

  Frame f = c.function == 13  ? rekey_frame(in_dir, in_name)
            : c.function >= 11 ? file_frame(c.function, in_dir, in_name)
                               : mac_frame(c.function, in_dir, in_name, 100);
  if (c.function == 7) {
    Frame g = mac_frame(6, in_dir, in_name, 100);  // a MAC to check where there is a file
    if (c.setup != Hostile::kFifo && c.setup != Hostile::kDevice) run(g);
  }
  const auto ready = snapshot(cdir);
  const auto beside = in_dir == cdir ? ready : std::map<std::string, Entry>();
  auto names_beside = [&] {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(in_dir, ec)) {
      std::string n = e.path().filename().string();
      if (n.compare(0, in_name.size() + 1, in_name + ".") == 0) v.push_back(n);
    }
    return v;
  };
  const std::vector<std::string> outputs_before = names_beside();
  fs::current_path(cdir);
  int rc;
  if (testsys::has_fork()) {
    // In a child with an alarm: a call that waits shows as a failure.
    Shared r(1);
    int st = in_child([&] {
      r[0] = run(f);
      return 0;
    }, 10);
    ASSERT_EQ(st, 0) << "status " << st << " (128 + 14: the call blocked)";
    rc = r[0];
  } else {
    rc = run(f);
  }
  fs::current_path(cwd);
  EXPECT_EQ(rc, c.want);

  const auto after = snapshot(cdir);
  for (const auto &e : ready) {
    bool may = std::find(c.may_change.begin(), c.may_change.end(), e.first) != c.may_change.end();
    auto it = after.find(e.first);
    if (!may) {
      EXPECT_TRUE(it != after.end() && it->second == e.second) << e.first << " changed";
    }
  }
  for (const auto &e : after) {
    EXPECT_TRUE(ready.count(e.first) || std::find(c.may_change.begin(), c.may_change.end(),
                                                  e.first) != c.may_change.end())
        << e.first << " appeared";
  }
  if (std::find(c.may_change.begin(), c.may_change.end(), "victim") == c.may_change.end()) {
    EXPECT_EQ(read_file(join(cdir, "victim")), victim);
  }
  // Nothing new beside an input in another directory (a device's).
  EXPECT_EQ(names_beside(), outputs_before);
  (void)before;
  (void)beside;
  if (c.want != 0) return;
  // What the successful calls leave.
  if (c.function == 11) {
    EXPECT_EQ(read_file(join(cdir, "x")), enciphered(plain));
    if (testsys::has_file_modes()) {
      EXPECT_EQ(mode_of(join(cdir, "x")), 0640u);
      EXPECT_EQ(testsys::file_owner(join(cdir, "x")), me);
    }
  } else if (c.function == 12 || c.function == 13) {
    const std::string o = join(cdir, out);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(o)));
    if (c.function == 12) {
      EXPECT_EQ(read_file(o), plain);
    }
    EXPECT_EQ(read_file(join(cdir, "x")), input);
    if (testsys::has_file_modes()) {
      EXPECT_EQ(mode_of(o), 0600u);
      EXPECT_EQ(testsys::file_owner(o), me);
    }
  }
}

std::vector<Hostile> hostile_cases() {
  using H = Hostile;
  std::vector<Hostile> v = {
      {"encipher_cif_link_to_victim", 11, H::kLinkToVictim, 0, {"x"}},
      {"encipher_cif_hard_link_to_input", 11, H::kHardLink, 0, {"x"}},
      {"encipher_cif_self_link", 11, H::kSelfLink, 0, {"x"}},
      {"encipher_cif_link_to_input", 11, H::kLinkToInput, 0, {"x"}},
      {"encipher_cif_foreign", 11, H::kForeign, 0, {"x"}},
      {"decipher_ucf_link_to_victim", 12, H::kLinkToVictim, 0, {"x.ucf"}},
      {"decipher_ucf_hard_link_to_input", 12, H::kHardLink, 91, {}},
      {"decipher_ucf_self_link", 12, H::kSelfLink, 0, {"x.ucf"}},
      {"decipher_ucf_foreign", 12, H::kForeign, 0, {"x.ucf"}},
      {"decipher_ucf_link_to_input", 12, H::kLinkToInput, 91, {}},
      {"reencipher_tmp_link_to_victim", 13, H::kLinkToVictim, 0, {"kuvobtmp.xlt"}},
      {"reencipher_tmp_hard_link_to_input", 13, H::kHardLink, 91, {}},
      {"reencipher_tmp_self_link", 13, H::kSelfLink, 0, {"kuvobtmp.xlt"}},
      {"reencipher_tmp_foreign", 13, H::kForeign, 0, {"kuvobtmp.xlt"}},
      {"reencipher_output_is_input", 13, H::kOutputIsInput, 91, {}},
      {"reencipher_tmp_link_to_input", 13, H::kLinkToInput, 91, {}},
      // A MAC written into a file never goes through a link at its name;
      // with a second name it goes into the one file.
      {"mac_link_to_victim", 6, H::kLinkToVictim, 91, {}},
      {"mac_hard_link", 6, H::kHardLink, 0, {"x", "y"}},
      {"mac_self_link", 6, H::kSelfLink, 91, {}},
      {"check_self_link", 7, H::kSelfLink, 91, {}},
  };
  for (int fn : {6, 7, 11, 12, 13}) {
    const char *base = fn == 6 ? "mac" : fn == 7 ? "check" : fn == 11 ? "encipher"
                       : fn == 12 ? "decipher" : "reencipher";
    for (auto setup : {H::kFifo, H::kDevice, H::kDirectory}) {
      v.push_back({std::string(base) + (setup == H::kFifo     ? "_fifo_input"
                                        : setup == H::kDevice ? "_device_input"
                                                              : "_directory_input"),
                   fn, setup, 91, {}});
    }
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Setups, HostileFiles, ::testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<Hostile> &i) {
                           return i.param.name;
                         });

// Another user who can write the directory puts a symbolic link to a file
// of ours at the name a MAC is to be written into, once before the call
// (planted) or flipping the name between a link and a file of its own
// while the calls run (raced): function 6 with a position, and zelmoctl
// mac-file --position, refuse the link (91; zelmoctl names it) and the
// file it points at never changes. Run as root, the other party is a
// second user; otherwise the test's own user plays it (the link is refused
// whoever made it).
struct LinkCase {
  const char *name;
  bool raced;
  bool zelmoctl;
};
void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

// The other party of a raced case: flips "a.dat" in the directory between
// a link to the target and a file of its own until it is killed.
// "dir|target".
int flip_link(const std::string &arg) {
  std::size_t bar = arg.find('|');
  if (bar == std::string::npos) return 2;
  if (testsys::can_be_second_user() && !drop_privileges()) return 3;
  const std::string d = arg.substr(0, bar), target = arg.substr(bar + 1);
  const std::string name = join(d, "a.dat"), link = join(d, ".l"), file = join(d, ".f");
  for (;;) {
    std::error_code ec;
    fs::remove(link, ec);
    if (!testsys::make_symlink(target, link)) return 4;
    fs::rename(link, name, ec);
    write_file(file, Bytes(64, 'A'));
    fs::rename(file, name, ec);
  }
}
TESTSYS_HELPER(flip_link, flip_link);

class LinkAtMacPosition : public Faults, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkAtMacPosition, IsRefusedAndItsTargetUnchanged) {
  const LinkCase &c = GetParam();
#ifndef ZELMOCTL_PATH
  if (c.zelmoctl) GTEST_SKIP() << "zelmoctl is a host tool (POSIX only)";
#endif
  const std::string shared = join(work, "shared");
  ASSERT_TRUE(fs::create_directory(shared));
  ASSERT_TRUE(testsys::set_mode(shared, 0777));  // writable by the other party, not sticky
  const std::string target = join(dir, "precious");
  const Bytes precious = pattern(4096, 11);
  write_file(target, precious);
  const std::string name = join(shared, "a.dat");

  // One call on shared/a.dat: the module's code, or for zelmoctl 0 / 91 /
  // -1 (refused before the module: the link named).
  auto call = [&]() -> int {
    if (!c.zelmoctl) {
      Frame f = mac_frame(6, shared, "a.dat", 0);
      return run(f);
    }
#ifdef ZELMOCTL_PATH
    std::string out;
    int status = -1;
    testsys::run_host(std::string(ZELMOCTL_PATH) + " --log-dir '" + logs + "' -k '" + key +
                          "' mac-file --position 0 '" + name + "' 2>&1",
                      &out, &status);
    if (status == 0) return 0;
    if (out.find("returned 91") != std::string::npos) return 91;
    if (out.find("a symbolic link") != std::string::npos) return -1;
    ADD_FAILURE() << "zelmoctl status " << status << ": " << out;
#endif
    return -2;
  };

  if (!c.raced) {
    bool made = false;
    if (testsys::has_fork()) {
      made = in_child([&] { return drop_privileges() && testsys::make_symlink(target, name) ? 0 : 1; }) == 0;
    } else {
      made = testsys::make_symlink(target, name);
    }
    if (!made) GTEST_SKIP() << "no symbolic links here";
    EXPECT_EQ(call(), c.zelmoctl ? -1 : 91);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(name)));
  } else {
    if (!testsys::make_symlink(target, join(shared, "probe"))) GTEST_SKIP() << "no symbolic links here";
    fs::remove(join(shared, "probe"));
    testsys::Helper flipper;
    ASSERT_TRUE(flipper.start("flip_link", shared + "|" + target));
    // Until the name exists (a bound on the wait only).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exists(name) && !flipper.ended(nullptr) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(exists(name));
    const int calls = c.zelmoctl ? 40 : 400;
    std::map<int, int> codes;
    for (int i = 0; i < calls; ++i) ++codes[call()];
    flipper.kill();
    for (const auto &e : codes) {
      EXPECT_TRUE(e.first == 0 || e.first == 91 || (c.zelmoctl && e.first == -1))
          << e.second << " calls gave " << e.first;
    }
  }
  EXPECT_EQ(read_file(target), precious);
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkAtMacPosition,
    ::testing::Values(LinkCase{"planted_function6", false, false},
                      LinkCase{"raced_function6", true, false},
                      LinkCase{"planted_zelmoctl", false, true},
                      LinkCase{"raced_zelmoctl", true, true}),
    [](const testing::TestParamInfo<LinkCase> &i) { return std::string(i.param.name); });

// Another user who can write the directory has taken the names of the
// temporaries a call would have chosen before (this process's id and the
// serial numbers from 0 on): the names are unpredictable, so functions 11,
// 12 and 13 still succeed and every planted file stays as it was. As root
// the names belong to a second user; otherwise to the test's own user.
TEST_F(Faults, PlantedTemporaryNamesBlockNothing) {
  const std::string shared = join(work, "shared");
  ASSERT_TRUE(fs::create_directory(shared));
  ASSERT_TRUE(testsys::set_mode(shared, 01777));  // as /tmp is
  const Bytes plain = pattern(5000, 12);
  const Bytes cipher = enciphered(plain);
  write_file(join(shared, "p"), plain);
  write_file(join(shared, "c"), cipher);
  const std::string pid = std::to_string(testsys::pid());
  const int kSerials = 2048;
  auto plant = [&]() -> int {
    for (const char *out : {"p.cif", "c.ucf", "kuvobtmp.xlt"})
      for (int n = 0; n < kSerials; ++n)
        write_file(join(shared, std::string(out) + "." + pid + "." + std::to_string(n) + ".tmp"),
                   "planted");
    return 0;
  };
  ASSERT_EQ(testsys::has_fork() ? in_child([&] { return drop_privileges() ? plant() : 1; })
                                 : plant(),
            0);
  const std::size_t planted = names_in(shared).size();

  std::vector<Call> calls = {
      {file_frame(11, shared, "p"), 0, "function 11"},
      {file_frame(12, shared, "c"), 0, "function 12"},
      {rekey_frame(shared, "c"), 0, "function 13"},
  };
  fs::current_path(shared);
  expect_runs(calls);
  fs::current_path(cwd);
  EXPECT_EQ(read_file(join(shared, "p")), cipher);
  EXPECT_EQ(read_file(join(shared, "c.ucf")), plain);
  EXPECT_TRUE(exists(join(shared, "kuvobtmp.xlt")));
  // The planted files and the two outputs, nothing else.
  EXPECT_EQ(names_in(shared).size(), planted + 2);
  EXPECT_EQ(read_file(join(shared, "p.cif." + pid + ".0.tmp")), "planted");
  EXPECT_EQ(read_file(join(shared, "kuvobtmp.xlt." + pid + "." + std::to_string(kSerials - 1) +
                                   ".tmp")),
            "planted");
}

// A file name with a newline (a name ends only at a blank): every line of
// the module's log that names it stays one line, with the newline escaped,
// and no line begins with the text after it.
TEST_F(Faults, NameWithANewlineStaysOnItsLogLine) {
  const std::string log = today_log(logs);
  fs::remove(log);
  const std::string name = "n\n==>forged";
  Frame dec = file_frame(12, work, name);  // no such file: 91, with the name logged
  EXPECT_EQ(run(dec), 91);
  const std::string text = testutil::lf(read_file(log));
  int naming = 0;
  std::size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    const std::string line = text.substr(start, nl - start);
    start = nl + 1;
    EXPECT_NE(line.rfind("==>forged", 0), 0u) << line;
    if (line.find("forged") != std::string::npos) {
      ++naming;
      EXPECT_NE(line.find("n\\x0A==>forged"), std::string::npos) << line;
    }
  }
  EXPECT_GE(naming, 1);
}

// The module's log in a shared directory: whatever another party planted
// at the day's name (a link to a file of ours, a second name of it, a link
// to itself, its own world-writable file, a directory, a FIFO) receives no
// line and does not change; the operations go on with their results.
class LogPlanted : public Faults, public ::testing::WithParamInterface<int> {};

TEST_P(LogPlanted, NothingIsWrittenThroughIt) {
  const std::string log = today_log(logs);
  fs::remove(log);  // the lines of SetUp
  const std::string victim = join(logs, "victim");
  write_file(victim, "victim's own text\n");
  bool made = false;
  switch (GetParam()) {
    case 0: made = testsys::make_symlink(victim, log); break;
    case 1: made = testsys::make_hardlink(victim, log); break;
    case 2: made = testsys::make_symlink(log, log); break;
    case 3: made = fs::create_directory(log); break;
    case 4: made = testsys::make_fifo(log); break;
    case 5:
      if (!testsys::can_be_second_user())
        GTEST_SKIP() << "a second user's file needs the tests to run as root";
      ASSERT_TRUE(testsys::set_mode(logs, 01777));
      made = in_child([&] {
               if (!drop_privileges()) return 1;
               write_file(log, "another user's log\n");
               return testsys::set_mode(log, 0666) ? 0 : 2;
             }) == 0;
      break;
  }
  if (!made) GTEST_SKIP() << "this kind of file cannot be made here";
  const long owner = testsys::file_owner(log);
  int rc = testsys::has_fork() ? in_child([&] { return log_round(h, work); }, 10)
                               : log_round(h, work);
  EXPECT_EQ(rc, 0) << "status " << rc << " (128 + 14: the open waited)";
  EXPECT_EQ(read_file(victim), "victim's own text\n");
  if (GetParam() == 5) {
    EXPECT_EQ(read_file(log), "another user's log\n");
    EXPECT_EQ(testsys::file_owner(log), owner);
  }
  fs::remove(log);
}

std::string planted_name(const testing::TestParamInfo<int> &i) {
  static const char *const kNames[] = {"LinkToVictim", "HardLink", "SelfLink",
                                       "Directory",    "Fifo",     "Foreign"};
  return kNames[i.param];
}

INSTANTIATE_TEST_SUITE_P(Log, LogPlanted, ::testing::Range(0, 6), planted_name);
}  // namespace
