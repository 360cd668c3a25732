// fuzz_env.h - what the fuzz targets share: a private temporary directory
// for the files they write, and the log settings of a run.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "common/log.h"

namespace fuzzenv {

// The command codes of the driver-answer target, chosen by the input's
// first byte: every code the driver knows, and two it does not.
inline const char *const kDriverCodes[] = {"EI", "EK", "EO", "EQ", "EW", "EY", "GI",
                                           "GK", "M0", "M2", "M4", "A0", "NC", "ZZ"};
constexpr std::size_t kDriverCodeCount = sizeof kDriverCodes / sizeof kDriverCodes[0];

// Removes the files of a directory (not recursive).
inline void empty_dir(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
  }
  closedir(d);
}

// A directory of this process under TMPDIR (mode 0700), made once and
// removed at exit (open log files need no closing for that).
inline const std::string &temp_dir() {
  static const std::string dir = [] {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvex-fuzz-XXXXXX";
    if (!mkdtemp(&tmpl[0])) std::abort();
    return tmpl;
  }();
  static const bool registered = [] {
    std::atexit([] {
      for (const char *sub : {"/zlog", "/files"}) {
        empty_dir(temp_dir() + sub);
        rmdir((temp_dir() + sub).c_str());
      }
      empty_dir(temp_dir());
      rmdir(temp_dir().c_str());
    });
    return true;
  }();
  (void)registered;
  return dir;
}

// The tolvex log goes to the temporary directory at level D, so that the
// format of every entry is exercised; FUZZ_LOG_LEVEL=E keeps only errors
// (faster).
inline void setup_tolvex_log() {
  log_set_work_dir(temp_dir().c_str());
  const char *level = std::getenv("FUZZ_LOG_LEVEL");
  log_set_level(level && *level ? level[0] : 'D');
}

// Keeps the log file from filling the disk over a long run: every `every`
// calls the file is closed and removed (the next entry opens a fresh one).
inline void trim_tolvex_log(unsigned every = 2048) {
  static unsigned calls = 0;
  if (++calls % every != 0) return;
  log_reset_file();
  empty_dir(temp_dir());
}

}  // namespace fuzzenv
