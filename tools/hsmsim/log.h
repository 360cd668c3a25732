// log.h - the simulator's log on standard error: one line per event, with
// time and level. Callers never pass keys, the LMK or clear message data.
#pragma once

namespace hsmsim {

enum class Level { Error = 0, Warning = 1, Info = 2, Debug = 3 };

// set_log_level takes "E", "W", "I" or "D"; false for anything else.
bool set_log_level(const char *name);
bool log_enabled(Level level);
void logf(Level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace hsmsim
