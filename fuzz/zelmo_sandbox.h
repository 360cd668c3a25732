// zelmo_sandbox.h - a key file and a key handle of the base module in the
// fuzz targets' temporary directory, and the rule that keeps fuzzed frames
// inside it: the path and name fields of the file functions (6, 7, 11, 12,
// 13) are overwritten with a file of that directory, rewritten before each
// call, so a fuzzed path never reaches another file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_env.h"
#include "handle.h"
#include "zel_log.h"
#include "zelmo_base.h"

namespace zelmofuzz {

inline const std::string &keyfile() {
  static const std::string path = fuzzenv::temp_dir() + "/fuzz.key";
  return path;
}

inline std::string work_dir() { return fuzzenv::temp_dir() + "/files"; }

// Writes the key file, opens the handle and points the module's log into
// the temporary directory (level from FUZZ_LOG_LEVEL, default D). The
// process moves into the work directory, since the file rekey writes its
// temporary output ("kuvobtmp.xlt") into the current one: the fuzzer's own
// paths must then be absolute (scripts/fuzz.sh).
inline zelmo_param *open_handle() {
  const unsigned char master[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  unsigned char enc[8];
  zelmo::encipher_master_key(master, enc);
  std::FILE *f = std::fopen(keyfile().c_str(), "wb");
  if (!f || std::fwrite(enc, 1, 8, f) != 8) std::abort();
  std::fclose(f);
  std::string logs = fuzzenv::temp_dir() + "/zlog";
  std::system(("mkdir -p '" + logs + "' '" + work_dir() + "'").c_str());
  const char *level = std::getenv("FUZZ_LOG_LEVEL");
  if (!zelmo::zel_log_set_dir(logs.c_str())) std::abort();
  zelmo::zel_log_set_level(level && *level ? level[0] : 'D');
  zelmo_param *h = nullptr;
  if (zelmo_set_keyfileb(keyfile().c_str(), &h) != 0 || !h) std::abort();
  if (chdir(work_dir().c_str()) != 0) std::abort();
  return h;
}

// Blank-padded text into a fixed-width field.
inline void put_field(char *at, std::size_t width, const std::string &text) {
  std::memset(at, ' ', width);
  std::memcpy(at, text.data(), text.size() < width ? text.size() : width);
}

// The data offset of the 60-character path field of a base frame's
// function, or -1 when the function names no file.
inline int path_offset(const char *frame) {
  int fn = (frame[0] - '0') * 10 + (frame[1] - '0');
  if (frame[0] < '0' || frame[0] > '9' || frame[1] < '0' || frame[1] > '9') return -1;
  if (fn == 6 || fn == 7 || fn == 11 || fn == 12) return 0;
  if (fn == 13) return 64;
  return -1;
}

// Confines a base frame to the work directory (see above); the file is
// made anew with content from seed (at most 4096 bytes). Call before the
// frame reaches the module.
inline void sandbox(char *frame, const unsigned char *seed, std::size_t seedLen) {
  int at = path_offset(frame);
  if (at < 0) return;
  fuzzenv::empty_dir(work_dir());
  char *d = frame + ZELMO_FRAME_HEADER + at;
  put_field(d, 60, work_dir());
  put_field(d + 60, 20, "f.dat");
  std::FILE *f = std::fopen((work_dir() + "/f.dat").c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(seed, 1, seedLen > 4096 ? 4096 : seedLen, f);
  std::fclose(f);
}

// Keeps the module's log from filling the disk over a long run.
inline void trim_log(unsigned every = 2048) {
  static unsigned calls = 0;
  if (++calls % every == 0) fuzzenv::empty_dir(fuzzenv::temp_dir() + "/zlog");
}

}  // namespace zelmofuzz
