// log.cpp - level filter and line output of the simulator's log.
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace hsmsim {
namespace {
// Drops log lines above a process-wide level and writes the others to standard error with a UTC
// time stamp. The level is atomic because any thread may log while another sets it.
std::atomic<int> g_level{static_cast<int>(Level::Info)};
const char kNames[] = "EWID";
}  // namespace

bool set_log_level(const char *name) {
  // Without the name[0] test, strchr would match the terminating zero of kNames and an empty name
  // would set level 4.
  const char *p = name && name[0] && !name[1] ? std::strchr(kNames, name[0]) : nullptr;
  if (!p) return false;
  // The offset is the level: "W" is at 1, Level::Warning, so kNames must keep the enum's order.
  g_level = static_cast<int>(p - kNames);
  return true;
}

bool log_enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }

void logf(Level level, const char *fmt, ...) {
  if (!log_enabled(level)) return;
  char line[1024];
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm t;
  gmtime_r(&tv.tv_sec, &t);
  int n = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %c ",
                        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                        t.tm_sec, static_cast<long>(tv.tv_usec / 1000),
                        kNames[static_cast<int>(level)]);
  va_list ap;
  va_start(ap, fmt);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
    // Text that does not fit is cut, and the line stays terminated.
    std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), fmt, ap);
  }
  va_end(ap);
  // One write per line keeps lines of different threads apart.
  std::fprintf(stderr, "%s\n", line);
}

}  // namespace hsmsim
