// File operations of libzelmo_base under faults: an output that cannot be
// written (read-only directory or file, a full file system, a file-size
// limit), a process killed in the middle of enciphering a file, and a log
// directory that is gone, unwritable or not a directory. The original file
// is intact or wholly replaced in every case; the module goes on working.
// Faults that need a process of their own (dropped privileges, a mount
// namespace, resource limits, SIGKILL) run in a forked child.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <algorithm>

#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zelmo_base.h"

namespace {

using Bytes = std::string;

Bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const Bytes &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

long file_size(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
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
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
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

// Results a forked child hands back: a few integers in shared memory.
struct Shared {
  int *v;
  Shared() {
    void *p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    v = static_cast<int *>(p == MAP_FAILED ? nullptr : p);
    if (v) std::memset(v, 0xFF, 4096);  // -1 everywhere: not reached
  }
  ~Shared() {
    if (v) ::munmap(v, 4096);
  }
};

// Runs body in a child process; its exit status, or 128 + the signal.
int in_child(const std::function<int()> &body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 100;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// As a user without rights over the test's files: an unprivileged user when
// running as root (where modes do not bind), the current user otherwise.
bool drop_privileges() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelmo-faults-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    work = dir + "/work";
    logs = dir + "/logs";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(logs.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(logs.c_str(), 0777), 0);
    key = dir + "/one.key";
    write_file(key, Bytes("\x13\x57\x9B\xDF\x24\x68\xAC\xE0", 8));
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    ASSERT_EQ(zelmo_setenvb(0, logs.c_str(), 'D'), 0);
    ASSERT_EQ(zelmo_set_keyfileb(key.c_str(), &h), 0);
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(cwd), 0);
    if (h) zelmo_free_keyfileb(h);
    zelmo_setenvb(0, "/tmp", 'E');
    std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  int run(Frame &f) { return zelmo_base(h, f.b.data()); }
  // The enciphered form of data (function 11 on a scratch copy).
  Bytes enciphered(const Bytes &data) {
    write_file(work + "/scratch", data);
    Frame f = file_frame(11, work, "scratch");
    EXPECT_EQ(run(f), 0);
    Bytes c = read_file(work + "/scratch");
    ::unlink((work + "/scratch").c_str());
    return c;
  }

  std::string dir, work, logs, key;
  zelmo_param *h = nullptr;
  char cwd[4096];
};

// A directory and a file the caller may read but not write: every output
// fails to be created (91) and nothing existing changes.
TEST_F(Faults, ReadOnlyDirectoryAndFileLeaveEverythingAsItWas) {
  const Bytes plain = pattern(40000, 1);
  write_file(work + "/data", plain);
  write_file(work + "/kuvobtmp.xlt", "earlier result");
  ASSERT_EQ(::chmod((work + "/data").c_str(), 0444), 0);
  ASSERT_EQ(::chmod(work.c_str(), 0555), 0);
  Shared r;
  ASSERT_NE(r.v, nullptr);
  int st = in_child([&] {
    if (!drop_privileges()) return 50;
    if (::chdir(work.c_str()) != 0) return 3;
    Frame enc = file_frame(11, work, "data");
    r.v[0] = run(enc);
    Frame dec = file_frame(12, work, "data");
    r.v[1] = run(dec);
    Frame rk = rekey_frame(work, "data");
    r.v[2] = run(rk);
    Frame mac = mac_frame(6, work, "data", 100);
    r.v[3] = run(mac);
    Frame nopos = mac_frame(6, work, "data", 0);  // opened for update even so
    std::memcpy(nopos.b.data() + 80 + 80, "XXXXX", 5);
    r.v[4] = run(nopos);
    return 0;
  });
  ASSERT_EQ(st, 0);
  EXPECT_EQ(r.v[0], 91) << "function 11";
  EXPECT_EQ(r.v[1], 91) << "function 12";
  EXPECT_EQ(r.v[2], 91) << "function 13";
  EXPECT_EQ(r.v[3], 91) << "function 6 with a position";
  EXPECT_EQ(r.v[4], 91) << "function 6 without a position";
  EXPECT_EQ(read_file(work + "/data"), plain);
  EXPECT_EQ(read_file(work + "/kuvobtmp.xlt"), "earlier result");
  EXPECT_EQ(names_in(work), (std::vector<std::string>{"data", "kuvobtmp.xlt"}));
}

// A full file system (a 64 KiB tmpfs in a mount namespace of the child):
// the outputs of functions 11, 12 and 13 come short (96); the original, the
// enciphered file and an earlier "kuvobtmp.xlt" are intact; only the ".cif"
// and ".ucf" written so far stay behind. A MAC written into the file needs
// no room and still works.
TEST_F(Faults, FullFileSystemLeavesOriginalsIntact) {
  // 6 + 6 + 1 pages of the 16: no room for a whole ".cif" of 6 pages.
  const Bytes plain = pattern(24000, 2);
  const Bytes cipher = enciphered(plain);
  const std::string mnt = dir + "/small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  Shared r;
  ASSERT_NE(r.v, nullptr);
  int st = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
    write_file(mnt + "/plain", plain);
    write_file(mnt + "/cipher", cipher);
    write_file(mnt + "/kuvobtmp.xlt", "earlier result");
    if (::chdir(mnt.c_str()) != 0) return 3;
    Frame enc = file_frame(11, mnt, "plain");
    r.v[0] = run(enc);
    Frame dec = file_frame(12, mnt, "cipher");
    r.v[1] = run(dec);
    Frame rk = rekey_frame(mnt, "cipher");
    r.v[2] = run(rk);
    r.v[3] = read_file(mnt + "/plain") == plain;
    r.v[4] = read_file(mnt + "/cipher") == cipher;
    r.v[5] = read_file(mnt + "/kuvobtmp.xlt") == "earlier result";
    std::vector<std::string> names = names_in(mnt);
    r.v[6] = names == std::vector<std::string>{"cipher", "cipher.ucf", "kuvobtmp.xlt", "plain",
                                               "plain.cif"};
    Frame mac = mac_frame(6, mnt, "plain", 100);
    r.v[7] = run(mac);
    Frame check = mac_frame(7, mnt, "plain", 100);
    r.v[8] = run(check);
    return 0;
  });
  if (st == 77) GTEST_SKIP() << "no mount namespace for a small file system";
  ASSERT_EQ(st, 0);
  EXPECT_EQ(r.v[0], 96) << "function 11";
  EXPECT_EQ(r.v[1], 96) << "function 12";
  EXPECT_EQ(r.v[2], 96) << "function 13";
  EXPECT_EQ(r.v[3], 1) << "original intact";
  EXPECT_EQ(r.v[4], 1) << "enciphered file intact";
  EXPECT_EQ(r.v[5], 1) << "earlier kuvobtmp.xlt intact";
  EXPECT_EQ(r.v[6], 1) << "only .cif and .ucf left behind, no temporary";
  EXPECT_EQ(r.v[7], 0) << "MAC written in place";
  EXPECT_EQ(r.v[8], 0) << "and verified";
}

// A file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored): writes past it fail.
TEST_F(Faults, FileSizeLimitGives96And94AndKeepsTheFile) {
  const Bytes plain = pattern(40000, 3);
  write_file(work + "/data", plain);
  Shared r;
  ASSERT_NE(r.v, nullptr);
  int st = in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {16384, 16384};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
    Frame enc = file_frame(11, work, "data");
    r.v[0] = run(enc);
    Frame far = mac_frame(6, work, "data", 30000);
    r.v[1] = run(far);
    Frame near = mac_frame(6, work, "data", 100);
    r.v[2] = run(near);
    return 0;
  });
  ASSERT_EQ(st, 0);
  EXPECT_EQ(r.v[0], 96) << "function 11";
  EXPECT_EQ(r.v[1], 94) << "MAC beyond the limit";
  EXPECT_EQ(r.v[2], 0) << "MAC within the limit";
  Bytes now = read_file(work + "/data");
  ASSERT_EQ(now.size(), plain.size());
  EXPECT_EQ(now.substr(0, 100), plain.substr(0, 100));
  EXPECT_EQ(now.substr(108), plain.substr(108));  // only the MAC slot changed
  Frame check = mac_frame(7, work, "data", 100);
  EXPECT_EQ(run(check), 0);
  EXPECT_LE(file_size(work + "/data.cif"), 16384);
}

// Function 11 killed with SIGKILL at several points of a large file: the
// file is always either the original or the whole enciphered form, and a
// ".cif" is the only trace. Calling function 11 again then succeeds.
TEST_F(Faults, KilledInTheMiddleOfEncipheringLosesNothing) {
  const std::size_t kSize = 4u << 20;
  const Bytes plain = pattern(kSize, 4);
  const Bytes cipher = enciphered(plain);
  ASSERT_EQ(cipher.size(), plain.size());
  // Kill once the ".cif" holds this many bytes (0: as soon as it exists).
  const long kPoints[] = {0, static_cast<long>(kSize / 4), static_cast<long>(kSize * 3 / 4)};
  int killed_midway = 0;
  for (long point : kPoints) {
    const std::string path = work + "/big";
    write_file(path, plain);
    ::unlink((path + ".cif").c_str());
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Frame enc = file_frame(11, work, "big");
      ::_exit(run(enc) == 0 ? 0 : 1);
    }
    int st = 0;
    bool done = false;
    for (int i = 0; i < 20000 && !done; ++i) {
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        done = true;
        break;
      }
      long n = file_size(path + ".cif");
      if (n >= 0 && n >= point) break;
      ::usleep(200);
    }
    if (!done) {
      ::kill(pid, SIGKILL);
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    }
    bool was_killed = WIFSIGNALED(st);
    killed_midway += was_killed;
    Bytes now = read_file(path);
    EXPECT_TRUE(now == plain || now == cipher) << "point " << point << ": " << now.size();
    if (was_killed && now == plain) {
      EXPECT_EQ(names_in(work), (std::vector<std::string>{"big", "big.cif"})) << point;
      EXPECT_LE(file_size(path + ".cif"), static_cast<long>(kSize));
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
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

// Clear data is written owner-only, also over an existing file; enciphering
// a file in place keeps its permissions (not the ".cif"'s).
TEST_F(Faults, FilesTheModuleWritesHaveTheRightPermissions) {
  ASSERT_EQ(::chdir(work.c_str()), 0);
  for (unsigned mode : {0600u, 0640u, 0644u}) {
    const std::string path = work + "/p";
    write_file(path, pattern(1000 + mode, 6));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    write_file(path + ".ucf", "older");
    ASSERT_EQ(::chmod((path + ".ucf").c_str(), 0644), 0);
    Frame enc = file_frame(11, work, "p");
    ASSERT_EQ(run(enc), 0);
    EXPECT_EQ(mode_of(path), mode);
    Frame dec = file_frame(12, work, "p");
    ASSERT_EQ(run(dec), 0);
    EXPECT_EQ(mode_of(path + ".ucf"), 0600u);
    EXPECT_EQ(read_file(path + ".ucf"), pattern(1000 + mode, 6));
    Frame rk = rekey_frame(work, "p");
    ASSERT_EQ(run(rk), 0);
    EXPECT_EQ(mode_of(work + "/kuvobtmp.xlt"), 0600u);
  }
}

std::string today_log(const std::string &dir) {
  std::time_t now = std::time(nullptr);
  std::tm t;
  ::localtime_r(&now, &t);
  char name[64];
  std::snprintf(name, sizeof name, "/zel%04d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday);
  return dir + name;
}

// A run of operations whose results do not depend on the log.
int log_round(zelmo_param *h, const std::string &work, const char *name = "f") {
  int fails = 0;
  Frame pwd("010101", "password" + Bytes(8, ' '));
  fails += zelmo_base(h, pwd.b.data()) != 0;
  write_file(work + "/" + name, pattern(1000, 5));
  Frame enc = file_frame(11, work, name);
  fails += zelmo_base(h, enc.b.data()) != 0;
  Frame dec = file_frame(12, work, name);
  fails += zelmo_base(h, dec.b.data()) != 0;
  fails += read_file(work + "/" + name + ".ucf") != pattern(1000, 5);
  Frame bad("990101", "");  // an error line too
  fails += zelmo_base(h, bad.b.data()) != 101;
  return fails;
}

// The log directory removed, unwritable, replaced by a file, or the day's
// log a FIFO without a reader: operations go on with the same results, the
// lines are dropped, nothing blocks. The log itself is owner-only.
TEST_F(Faults, LogDirectoryFaultsDropLinesAndNothingElse) {
  const std::string log = today_log(logs);
  EXPECT_EQ(log_round(h, work), 0);
  ASSERT_TRUE(exists(log));
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  long before = file_size(log);
  EXPECT_GT(before, 0);

  // Removed.
  std::string cmd = "rm -rf '" + logs + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(log_round(h, work), 0);
  EXPECT_FALSE(exists(logs));

  // A plain file where the directory was.
  write_file(logs, "not a directory");
  EXPECT_EQ(log_round(h, work), 0);
  EXPECT_EQ(read_file(logs), "not a directory");
  ::unlink(logs.c_str());

  // The day's log is a FIFO nobody reads: the call must not wait for one
  // (a child with an alarm, so a block shows as a failure, not a hang).
  ASSERT_EQ(::mkdir(logs.c_str(), 0777), 0);
  ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
  int rc = in_child([&] {
    ::alarm(10);
    return log_round(h, work);
  });
  EXPECT_EQ(rc, 0) << "status " << rc << " (128 + 14 means it blocked)";
  ::unlink(log.c_str());

  // Unwritable: a user without rights over the directory.
  ASSERT_EQ(::chmod(logs.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
  rc = in_child([&] {
    if (!drop_privileges()) return 50;
    return log_round(h, work, "g");  // files of this user
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(exists(log));
}

}  // namespace
