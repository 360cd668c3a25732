// permissions_test.cpp - the files that hold audit data and traces are
// created readable by their owner only, whatever the umask: the daily log
// of tolvex and the SQLite key database made by scripts/mkdb.sh.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/log.h"
#include "platform.h"

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tolvex-perm-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

mode_t mode_of(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 07777;
}

// Runs f with a permissive umask, then restores the old one.
template <class F>
void with_umask_022(F f) {
  mode_t old = ::umask(022);
  f();
  ::umask(old);
}

}  // namespace

TEST(Permissions, LogFileIsCreatedForItsOwnerOnly) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  with_umask_022([&] {
    log_set_work_dir(dir.path().c_str());
    log_set_level('D');
    log_message('N', __FILE__, __LINE__, "test", "una entrada");
    log_reset_file();
    log_set_work_dir(platform::initial_log_dir());
  });
  platform::LocalTime t = platform::local_now();
  char name[64];
  std::snprintf(name, sizeof name, "/tolvsec%04d%02d%02d.log", t.year, t.month, t.day);
  EXPECT_EQ(mode_of(dir.path() + name), 0600u);
}

// The day's log name taken by a FIFO: the entry is dropped, never written
// into the pipe (and, with no reader, the open does not wait for one). Once
// the FIFO is gone the next entry opens a regular file again.
TEST(Permissions, LogEntryNeverGoesIntoAFifo) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  platform::LocalTime t = platform::local_now();
  char name[64];
  std::snprintf(name, sizeof name, "/tolvsec%04d%02d%02d.log", t.year, t.month, t.day);
  const std::string fifo = dir.path() + name;
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader is there, so a writer's open would succeed at once.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  log_set_work_dir(dir.path().c_str());
  log_set_level('D');
  log_reset_file();
  log_message('N', __FILE__, __LINE__, "test", "una entrada");
  char buf[64];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  log_message('N', __FILE__, __LINE__, "test", "otra entrada");
  log_reset_file();
  log_set_work_dir(platform::initial_log_dir());
  struct stat st;
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Permissions, MkdbCreatesTheDatabaseForItsOwnerOnly) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string db = dir.path() + "/k.db";
  int rc = -1;
  with_umask_022([&] {
    rc = std::system(("'" TOLVEX_SOURCE_DIR "/scripts/mkdb.sh' '" + db + "' >/dev/null").c_str());
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(mode_of(db), 0600u);
  // The journal files SQLite made beside it, if any are left, too.
  for (const char *suffix : {"-wal", "-shm"}) {
    if (::access((db + suffix).c_str(), F_OK) == 0) {
      EXPECT_EQ(mode_of(db + suffix), 0600u) << suffix;
    }
  }
}
