// platform.cpp - the POSIX side of the platform layer.
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shared/side.h"

namespace platform {

const char kPathSep = '/';

namespace {

// strerror_r comes in two flavours; these overloads accept either result.
[[maybe_unused]] const char *strerror_result(int rc, const char *buf) { return rc == 0 ? buf : "Unknown error"; }
// The GNU flavour returns the address of the text, which may be a static string with buf left
// unused, so the returned pointer is what counts.
[[maybe_unused]] const char *strerror_result(const char *res, const char *) { return res; }

}  // namespace

std::string side::system_windows_dir() { return "/etc"; }

std::string side::system_root_dir() { return std::string(); }

std::string root_dir_display() { return "/"; }

const char *default_work_dir() { return "/tmp"; }
const char *initial_log_dir() { return "/tmp"; }

std::string temp_dir() {
  const char *env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The loop below turns "/var/tmp//" into "/var/tmp" but leaves
  // a lone "/" as it is.
  std::string dir = env && *env ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

bool current_dir(char *out, std::size_t size) {
  if (!out || size == 0) return false;
  if (::getcwd(out, size) == nullptr) {
    // Leaves an empty string on failure, for instance when the path does not fit in size bytes.
    out[0] = '\0';
    return false;
  }
  return true;
}

bool is_regular_file(const char *path) {
  if (!path || !*path) return false;
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

LocalTime local_now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds and milliseconds come from the same clock reading, so they cannot straddle a second
  // boundary.
  time_t secs = ts.tv_sec;
  struct tm tmv;
  std::memset(&tmv, 0, sizeof tmv);
  ::localtime_r(&secs, &tmv);
  LocalTime t;
  t.year = tmv.tm_year + 1900;
  t.month = tmv.tm_mon + 1;
  t.day = tmv.tm_mday;
  t.weekday = tmv.tm_wday;
  t.hour = tmv.tm_hour;
  t.minute = tmv.tm_min;
  t.second = tmv.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

unsigned long thread_id() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

void sleep_ms(unsigned ms) {
  struct timespec req;
  req.tv_sec = static_cast<time_t>(ms / 1000);
  // tv_nsec must stay below one billion, hence the split: 1500 ms becomes 1 s and 500000000 ns.
  req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // Receives the unslept time, so a signal resumes the sleep instead of restarting it.
  struct timespec rem;
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void secure_zero(void *p, std::size_t n) {
  if (p && n) ::explicit_bzero(p, n);
}

int last_error() { return errno; }

std::string error_text(int err) {
  char buf[256];
  buf[0] = '\0';
  // The return type of strerror_r selects the strerror_result overload at compile time.
  return strerror_result(::strerror_r(err, buf, sizeof buf), buf);
}

}  // namespace platform
