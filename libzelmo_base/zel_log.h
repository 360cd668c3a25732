// zel_log.h - the module's own daily log ("zel" + date + ".log" in the log
// directory): one open-append-close per line, a process-wide level.
#pragma once

#include <cstdarg>

#if defined(__GNUC__)
#  define ZEL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define ZEL_PRINTF(fmt, args)
#endif

namespace zelmo {

void zel_log(char level, const char *file, int line, const char *func, const char *fmt, ...)
    ZEL_PRINTF(5, 6);
// True when a line of this level passes the current level.
bool zel_log_enabled(char level);

// Process-wide settings: the directory (at most 260 characters) and the
// level ('D', 'I', 'W' or 'E'). Initially the system's temporary directory
// and 'E'.
bool zel_log_set_dir(const char *dir);  // false (and no change) when too long
void zel_log_get_dir(char *out, unsigned size);
void zel_log_set_level(char level);
char zel_log_level();

}  // namespace zelmo

#define ZLOGF(level, func, ...)                                                       \
  do {                                                                                \
    if (::zelmo::zel_log_enabled(level))                                              \
      ::zelmo::zel_log(level, __FILE__, __LINE__, func, __VA_ARGS__);                 \
  } while (0)
#define ZLOG(level, ...) ZLOGF(level, __func__, __VA_ARGS__)
