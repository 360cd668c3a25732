// log.cpp - the daily trace file: one header line and one message line per
// entry, a process-wide level filter, lazy opening and a change of file at
// midnight or when the work directory changes.
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common/log_names.h"
#include "files.h"
#include "platform.h"

namespace {

constexpr std::size_t kDirSize = 1024;
constexpr std::size_t kFileNameSize = kDirSize + 32;
constexpr std::size_t kHeaderSize = 4096;

struct LogState {
  std::mutex mutex;
  char work_dir[kDirSize];
  char file_name[kFileNameSize] = "";
  std::FILE *file = nullptr;
  bool open_needed = false;
  std::atomic<char> level{'D'};
  LogClock clock = nullptr;

  LogState() { copy_dir(platform::initial_log_dir()); }
  void copy_dir(const char *dir) {
    std::snprintf(work_dir, sizeof work_dir, "%s", dir ? dir : "");
  }
};

LogState &state() {
  // Never destroyed: entries may still be written while other static objects
  // are torn down at unload. Built in the library's own storage, so that no
  // heap block is left behind by each load and unload of the library.
  alignas(LogState) static unsigned char storage[sizeof(LogState)];
  static LogState *s = new (storage) LogState();
  return *s;
}

bool passes(char current, char level) {
  if (current == 'E') return level != 'D' && level != 'I';
  if (current == 'I') return level != 'D';
  return true;
}

// Makes the file of today the open one; false when it cannot be opened.
// Caller holds the mutex.
bool open_current(LogState &s, const platform::LocalTime &t) {
  char name[kFileNameSize];
  std::snprintf(name, sizeof name, "%s%ctolvsec%04d%02d%02d.log", s.work_dir, platform::kPathSep,
                t.year, t.month, t.day);
  if (std::strcmp(name, s.file_name) != 0) {
    std::memcpy(s.file_name, name, sizeof name);
    if (s.file) {
      std::fclose(s.file);
      s.file = nullptr;
    }
    s.open_needed = true;
  }
  if (s.open_needed || !s.file) {
    // Owner-only, and only a regular file: a FIFO or device at the day's
    // name drops the entry instead of holding every caller in the open.
    s.file = platform::open_log_append(s.file_name);
    if (!s.file) {
      s.open_needed = true;
      return false;
    }
    s.open_needed = false;
  }
  return true;
}

// Writes the header; returns how many characters of it did not fit.
int write_header(LogState &s, const platform::LocalTime &t, char level, const char *file,
                 int line, const char *func) {
  char header[kHeaderSize + 1];
  int n = std::snprintf(header, sizeof header,
                        "%s %s %02d %02d:%02d:%02d.%03d %04d:  %7s   %5lu(%lu) %-20s %4d [%c]\n"
                        "===>%s: ",
                        log_names::weekday(t.weekday), log_names::month(t.month),
                        t.day, t.hour, t.minute, t.second, t.millisecond, t.year, "tolvex",
                        platform::process_id(), platform::thread_id(), log_names::base_name(file), line,
                        level, func ? func : "");
  if (n < 0) return 0;
  std::size_t len = static_cast<std::size_t>(n) < kHeaderSize ? static_cast<std::size_t>(n)
                                                               : kHeaderSize;
  std::fwrite(header, 1, len, s.file);
  return static_cast<std::size_t>(n) > kHeaderSize ? n - static_cast<int>(kHeaderSize) : 0;
}

// The message with its control bytes escaped (log_names::escape_controls),
// so that text from outside cannot end the entry's line; the formats carry
// none of their own.
void write_message(std::FILE *f, const char *fmt, va_list ap) {
  char small[1024];
  va_list copy;
  va_copy(copy, ap);
  int m = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (m <= 0) return;
  const std::size_t n = static_cast<std::size_t>(m);
  std::string big;
  const char *text = small;
  if (n >= sizeof small) {
    big.resize(n + 1);
    std::vsnprintf(&big[0], n + 1, fmt, ap);
    text = big.data();
  }
  char out[1024];
  for (std::size_t done = 0; done < n;) {
    std::size_t taken = 0;
    std::size_t w = log_names::escape_controls(out, sizeof out, text + done, n - done, &taken);
    std::fwrite(out, 1, w, f);
    done += taken;
  }
}

void write_entry(LogState &s, char level, const char *file, int line, const char *func,
                 const char *fmt, va_list ap) {
  platform::LocalTime t = s.clock ? s.clock() : platform::local_now();
  if (!open_current(s, t)) return;
  int cut = write_header(s, t, level, file, line, func);
  if (fmt) write_message(s.file, fmt, ap);
  std::fputc('\n', s.file);
  std::fflush(s.file);
  if (cut > 0) {
    // The notice has the same over-long header; it is cut too, but raises no
    // further notice.
    write_header(s, t, 'A', file, line, func);
    std::fprintf(s.file,
                 "message exceeds available buffer by %d bytes; memory contents have been "
                 "overlapped\n",
                 cut);
    std::fflush(s.file);
  }
}

}  // namespace

bool log_enabled(char level) { return passes(state().level.load(std::memory_order_relaxed), level); }

void log_message_v(char level, const char *file, int line, const char *func, const char *fmt,
                   va_list ap) {
  LogState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!passes(s.level.load(std::memory_order_relaxed), level)) return;
  write_entry(s, level, file, line, func, fmt, ap);
}

void log_message(char level, const char *file, int line, const char *func, const char *fmt, ...) {
  if (!log_enabled(level)) return;
  va_list ap;
  va_start(ap, fmt);
  log_message_v(level, file, line, func, fmt, ap);
  va_end(ap);
}

void muestra_hex_log(const void *data, int length, const char *tag) {
  (void)tag;
  if (!log_enabled('D')) return;
  LOGF('D', "muestra_hex_log", "Longitud Mensaje [%d]", length);
  static const char kDigits[] = "0123456789ABCDEF";
  int taken = length < 0 || !data ? 0 : (length > 4096 ? 4096 : length);
  char text[4096 * 2 + 1];
  const unsigned char *p = static_cast<const unsigned char *>(data);
  for (int i = 0; i < taken; ++i) {
    text[2 * i] = kDigits[p[i] >> 4];
    text[2 * i + 1] = kDigits[p[i] & 0x0F];
  }
  text[2 * taken] = '\0';
  LOGF('D', "muestra_hex_log", "Se muestran [%d][%s]", taken, text);
}

void muestra_hex(const void *data, int length) {
  if (!log_enabled('D')) return;
  LOGF('D', "muestra_hex", "Longitud Mensaje [%d]", length);
  static const char kDigits[] = "0123456789ABCDEF";
  int taken = length < 0 || !data ? 0 : (length > 512 ? 512 : length);
  char text[512 * 4 + 1];
  const unsigned char *p = static_cast<const unsigned char *>(data);
  for (int i = 0; i < taken; ++i) {
    text[4 * i] = '<';
    text[4 * i + 1] = kDigits[p[i] >> 4];
    text[4 * i + 2] = kDigits[p[i] & 0x0F];
    text[4 * i + 3] = '>';
  }
  text[4 * taken] = '\0';
  LOGF('D', "muestra_hex", "Solo se muestran [%d][%s]", taken, text);
}

void log_set_work_dir(const char *dir) {
  LogState &s = state();
  if (dir && std::strlen(dir) >= kDirSize) {
    // Cutting the name would send the trace to some other directory. The
    // directory kept is read under the lock: another thread may set it.
    char kept[kDirSize];
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      std::memcpy(kept, s.work_dir, sizeof kept);
    }
    kept[sizeof kept - 1] = '\0';
    LOG('E', "Directorio de log demasiado largo (%u caracteres), se mantiene [%s]",
        static_cast<unsigned>(std::strlen(dir)), kept);
    return;
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  s.copy_dir(dir);
}

const char *log_work_dir() { return state().work_dir; }

void log_set_level(char level) { state().level.store(level, std::memory_order_relaxed); }

char log_level() { return state().level.load(std::memory_order_relaxed); }

void log_reset_file() {
  LogState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file) {
    std::fclose(s.file);
    s.file = nullptr;
  }
  s.file_name[0] = '\0';
  s.open_needed = true;
}

void log_set_clock(LogClock clock) {
  LogState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.clock = clock;
}
