// zel_log.cpp - the module's daily log: "zel" + yyyymmdd + ".log" in the log
// directory, opened in append mode for each line and closed after it.
//
// The settings are process-wide and zelmo_setenvb may change them while
// other threads log: the directory is read and written under a mutex (each
// line takes a copy), the level is atomic. Lines are written under a second
// mutex so that a line and its cut notice are never interleaved with
// another thread's line.
#include "zel_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/log_names.h"
#include "files.h"
#include "platform.h"

namespace zelmo {

namespace {

constexpr std::size_t kDirMax = 260;
// Header, message and the closing newline of one line.
constexpr std::size_t kLineBuffer = 4128;
const char kTag[] = "zelmobas";

struct Settings {
  std::mutex mutex;
  char dir[kDirMax + 1];
  std::atomic<char> level{'E'};
  std::mutex write_mutex;

  Settings() {
    std::string tmp = platform::temp_dir();
    if (tmp.empty() || tmp.size() > kDirMax) tmp = "C:\\Temp";
    std::snprintf(dir, sizeof dir, "%s", tmp.c_str());
  }
};

Settings &settings_state() {
  // Never destroyed: a line may be logged while static objects are torn down.
  static Settings *s = new Settings();
  return *s;
}

bool passes(char current, char level) {
  switch (current) {
    case 'D':
      return true;
    case 'I':
      return level != 'D';
    case 'W':
      return level != 'D' && level != 'I';
    default:
      return level != 'D' && level != 'I' && level != 'W';
  }
}

// Formats the header into out (capacity cap); returns its untruncated length.
int format_header(char *out, std::size_t cap, const platform::LocalTime &t, char level,
                  const char *file, int line, const char *func) {
  return std::snprintf(out, cap,
                       "%s %s %02d %02d:%02d:%02d.%03d %04d:  %7s   %5lu  %5lu %-20s %4d [%c]\n"
                       "==>%s :",
                       log_names::weekday(t.weekday), log_names::month(t.month), t.day, t.hour,
                       t.minute, t.second, t.millisecond, t.year, kTag, platform::thread_id(),
                       platform::process_id(), log_names::base_name(file), line, level,
                       func ? func : "");
}

// Builds one line (header, message, newline) of at most kLineBuffer
// characters into buf; returns its length and sets *cut to the number of
// characters that did not fit. The message's control bytes are escaped
// (log_names::escape_controls), but for the newlines its format ends with.
std::size_t build_line(char (&buf)[kLineBuffer + 1], const platform::LocalTime &t, char level,
                       const char *file, int line, const char *func, const char *fmt,
                       va_list ap, int *cut) {
  const std::size_t room = kLineBuffer - 1;  // the newline always fits
  int h = format_header(buf, room + 1, t, level, file, line, func);
  std::size_t total = h > 0 ? static_cast<std::size_t>(h) : 0;
  std::size_t len = total < room ? total : room;
  if (fmt) {
    char msg[kLineBuffer + 1];
    int m = std::vsnprintf(msg, sizeof msg, fmt, ap);
    if (m > 0) {
      const std::size_t full = static_cast<std::size_t>(m);
      const std::size_t have = full < sizeof msg ? full : sizeof msg - 1;
      std::size_t keep = have == full ? log_names::trailing_newlines(fmt) : 0;
      if (keep > have) keep = have;
      const std::size_t body = have - keep;
      total += log_names::escaped_length(msg, body) + keep + (full - have);
      if (len < room) {
        std::size_t taken = 0;
        len += log_names::escape_controls(buf + len, room - len, msg, body, &taken);
        for (std::size_t i = 0; taken == body && i < keep && len < room; ++i) buf[len++] = '\n';
      }
    }
  }
  buf[len++] = '\n';
  buf[len] = '\0';
  *cut = total > room ? static_cast<int>(total - room) : 0;
  return len;
}

}  // namespace

bool zel_log_enabled(char level) {
  return passes(settings_state().level.load(std::memory_order_relaxed), level);
}

void zel_log(char level, const char *file, int line, const char *func, const char *fmt, ...) {
  Settings &s = settings_state();
  if (!passes(s.level.load(std::memory_order_relaxed), level)) return;

  platform::LocalTime t = platform::local_now();
  char buf[kLineBuffer + 1];
  int cut = 0;
  va_list ap;
  va_start(ap, fmt);
  std::size_t len = build_line(buf, t, level, file, line, func, fmt, ap, &cut);
  va_end(ap);

  char dir[kDirMax + 1];
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    std::memcpy(dir, s.dir, sizeof dir);
  }
  char path[kDirMax + 32];
  std::snprintf(path, sizeof path, "%s%czel%04d%02d%02d.log", dir, platform::kPathSep, t.year,
                t.month, t.day);

  std::lock_guard<std::mutex> lock(s.write_mutex);
  // A log that cannot be opened (directory gone or unwritable, not a
  // regular file) drops the line; the log is created owner-only.
  std::FILE *f = platform::open_log_append(path);
  if (!f) return;
  std::fwrite(buf, 1, len, f);
  if (cut > 0) {
    char note[kLineBuffer + 1];
    int h = format_header(note, sizeof note, t, 'A', file, line, func);
    std::size_t n = h > 0 ? static_cast<std::size_t>(h) : 0;
    if (n > kLineBuffer - 80) n = kLineBuffer - 80;
    std::snprintf(note + n, sizeof note - n,
                  "Linea de log excede el buffer[%u]: se cortaron [%d] caracteres\n",
                  static_cast<unsigned>(kLineBuffer), cut);
    std::fputs(note, f);
  }
  std::fclose(f);
}

bool zel_log_set_dir(const char *dir) {
  if (!dir || std::strlen(dir) > kDirMax) return false;
  Settings &s = settings_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::snprintf(s.dir, sizeof s.dir, "%s", dir);
  return true;
}

void zel_log_get_dir(char *out, unsigned size) {
  if (!out || size == 0) return;
  Settings &s = settings_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::snprintf(out, size, "%s", s.dir);
}

void zel_log_set_level(char level) {
  settings_state().level.store(level, std::memory_order_relaxed);
}

char zel_log_level() { return settings_state().level.load(std::memory_order_relaxed); }

}  // namespace zelmo
