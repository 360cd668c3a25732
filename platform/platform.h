// platform.h - the only interface that differs between Windows and POSIX:
// directories, the private-profile (INI) reader, time, ids, sleeping and
// wiping memory. Sockets live in net.h.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace platform {

// Path separator used when joining a directory and a file name.
extern const char kPathSep;

// Directory the configuration search treats as "the Windows directory"
// (the real one on Windows, /etc on POSIX). Tests may override it.
std::string windows_dir();
// Directory standing for the root of drive C: ("C:" on Windows, "" on POSIX,
// so that joining gives "/tolvex.ini"). Tests may override it.
std::string root_dir();
// Text shown for the root in log lines ("C:\" on Windows, "/" on POSIX).
std::string root_dir_display();
void set_windows_dir_override(const char *dir);  // nullptr restores the default
void set_root_dir_override(const char *dir);     // nullptr restores the default

// Work directory assumed when the configuration gives none ("C:\TEMP" on
// Windows, "/tmp" on POSIX) and the log directory before configuration is
// read ("C:\Temp" on Windows, "/tmp" on POSIX).
const char *default_work_dir();
const char *initial_log_dir();
// The system's directory for temporary files without its trailing
// separator (TMPDIR or /tmp on POSIX, GetTempPath on Windows); empty when
// the system reports none.
std::string temp_dir();

// Current working directory into out (capacity size); false on failure.
bool current_dir(char *out, std::size_t size);
// True when path names an existing regular file.
bool is_regular_file(const char *path);

// Private-profile lookup with the Windows rules: section and key compared
// without regard to case, blanks around the value removed, the first
// matching section and key win. Copies at most size-1 characters (the
// default when not found) and returns the number copied.
unsigned long get_private_profile_string(const char *section, const char *key,
                                         const char *def, char *out, unsigned long size,
                                         const char *file);

struct LocalTime {
  int year, month /*1-12*/, day, weekday /*0=Sunday*/, hour, minute, second, millisecond;
};
LocalTime local_now();

unsigned long process_id();
unsigned long thread_id();
void sleep_ms(unsigned ms);

// Wipes memory with a store the compiler cannot drop.
void secure_zero(void *p, std::size_t n);

// System error number of the last failed call, and its text.
int last_error();
std::string error_text(int err);

}  // namespace platform
