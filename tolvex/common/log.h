// log.h - the daily trace file of tolvex.
#pragma once

#include <cstdarg>

#if defined(__GNUC__)
#  define TOLVEX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define TOLVEX_PRINTF(fmt, args)
#endif

// log_message writes one entry (header line plus message line) when the level
// passes the process-wide filter. Serialised between threads.
void log_message(char level, const char *file, int line, const char *func, const char *fmt, ...)
    TOLVEX_PRINTF(5, 6);
void log_message_v(char level, const char *file, int line, const char *func, const char *fmt,
                   va_list ap);

// True when an entry of this level would be written; lets callers skip the
// formatting of filtered-out entries.
bool log_enabled(char level);

// Writes "Longitud Mensaje" and a dump of up to 4096 bytes as hex text.
void muestra_hex_log(const void *data, int length, const char *tag);
// Writes "Longitud Mensaje" and a dump of up to 512 bytes as "<XX>".
void muestra_hex(const void *data, int length);

// Process-wide log settings.
void log_set_work_dir(const char *dir);
const char *log_work_dir();
void log_set_level(char level);
char log_level();
// Closes the open file and clears its name so the next entry reopens it.
void log_reset_file();

namespace platform {
struct LocalTime;
}
// Replaces the clock of the log entries (tests); nullptr restores the local
// time of the system.
using LogClock = platform::LocalTime (*)();
void log_set_clock(LogClock clock);

// LOG(level, fmt, ...) logs with the calling function's name; LOGF names the
// function explicitly. Neither evaluates its arguments when filtered out.
#define LOGF(level, func, ...)                                             \
  do {                                                                     \
    if (log_enabled(level)) log_message(level, __FILE__, __LINE__, func, __VA_ARGS__); \
  } while (0)
#define LOG(level, ...) LOGF(level, __func__, __VA_ARGS__)
