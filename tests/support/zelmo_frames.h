// zelmo_frames.h - raw frames of libzelmo_base's file functions, built as an
// application would hand them to zelmo_base().
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zelmo_base.h"

namespace zelmotest {

// The key blocks every frame of the file tests carries.
inline constexpr char kBlocks[] =
    "3210456789ABCDEFFEDCBA98765432101032547698BADCFEA1B2C3D4E5F60718";

// A base frame in a buffer of exactly ZELMO_FRAME_SIZE bytes: the head, the
// key blocks, a zero offset, the data's 5-digit length and the data.
struct Frame {
  std::vector<char> b = std::vector<char>(ZELMO_FRAME_SIZE, 0);
  explicit Frame(const char *head6, const std::string &data) {
    std::memcpy(b.data(), head6, 6);
    std::memcpy(b.data() + 6, kBlocks, 64);
    std::memcpy(b.data() + 70, "00000", 5);
    char len[8];
    std::snprintf(len, sizeof len, "%05u", static_cast<unsigned>(data.size()));
    std::memcpy(b.data() + 75, len, 5);
    std::memcpy(b.data() + 80, data.data(), data.size());
  }
  std::string data(std::size_t off, std::size_t n) const {
    return std::string(b.data() + 80 + off, n);
  }
};

// s cut or blank-padded to n characters.
inline std::string padded(const std::string &s, std::size_t n) {
  std::string r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}
// The directory (60) and name (20) fields of a file function.
inline std::string file_fields(const std::string &dir, const std::string &name) {
  return padded(dir, 60) + padded(name, 20);
}
// Functions 11 (encipher in place) and 12 (decipher beside, ".ucf").
inline Frame file_frame(int fn, const std::string &dir, const std::string &name) {
  return Frame(fn == 11 ? "110101" : "120101", file_fields(dir, name));
}

}  // namespace zelmotest
