// base_frames.h - building base frames and a fixture with two key files of
// different master keys in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/util.h"
#include "handle.h"
#include "zel_log.h"
#include "zelmo_base.h"

namespace zelmotest {

// Four key blocks of ASCII bytes, none alike.
inline std::string blocks(char seed = 'A') {
  std::string b =
      "3210456789ABCDEF"
      "FEDCBA9876543210"
      "1032547698BADCFE"
      "A1B2C3D4E5F60718";
  b[0] = seed;
  return b;
}
inline std::string other_blocks() {
  return "0F1E2D3C4B5A6978"
         "13579BDF02468ACE"
         "2301674589ABCDEF"
         "FFEEDDCCBBAA9988";
}

inline std::string d5(std::size_t n) {
  char t[8];
  std::snprintf(t, sizeof t, "%05u", static_cast<unsigned>(n));
  return t;
}

inline std::string pad(const std::string &s, std::size_t n) {
  std::string r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}

// A frame in a buffer of exactly ZELMO_FRAME_SIZE bytes.
struct Frame {
  char b[ZELMO_FRAME_SIZE];

  Frame(int fn, int ext, int method, const std::string &data,
        const std::string &key_blocks = blocks()) {
    char head[8];
    std::snprintf(head, sizeof head, "%02d%02d%02d", fn, ext, method);
    init(head, data, key_blocks);
  }
  // A frame whose first six header characters are given as text.
  Frame(const char *head6, const std::string &data) { init(head6, data, blocks()); }

  void init(const char *head6, const std::string &data, const std::string &key_blocks) {
    std::memset(b, 0x5A, sizeof b);  // bytes past the data are not zero
    std::memcpy(b, head6, 6);
    std::memcpy(b + 6, key_blocks.data(), 64);
    std::memcpy(b + 70, "99999", 5);
    std::memcpy(b + 75, d5(data.size()).data(), 5);
    std::memcpy(b + 80, data.data(), data.size());
  }
  std::string status() const { return std::string(b + 70, 5); }
  std::size_t length() const { return std::stoul(std::string(b + 75, 5)); }
  std::string data(std::size_t off, std::size_t n) const { return std::string(b + 80 + off, n); }
  std::string data() const { return data(0, length()); }
};

class BaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module's log goes to this test's directory.
    zelmo::zel_log_get_dir(saved_log_dir_, sizeof saved_log_dir_);
    zelmo::zel_log_set_dir(dir.path().c_str());
    key1 = dir.file("one.key");
    key2 = dir.file("two.key");
    write_key(key1, "0123456789ABCDEF");
    write_key(key2, "F0E1D2C3B4A59687");
    ASSERT_EQ(zelmo_set_keyfileb(key1.c_str(), &h1), 0);
    ASSERT_EQ(zelmo_set_keyfileb(key2.c_str(), &h2), 0);
  }
  void TearDown() override {
    if (h1) zelmo_free_keyfileb(h1);
    if (h2) zelmo_free_keyfileb(h2);
    zelmo::zel_log_set_dir(saved_log_dir_);
  }

  static void write_key(const std::string &path, const char *hex16) {
    std::vector<unsigned char> master = testutil::unhex(hex16);
    unsigned char file[8];
    zelmo::encipher_master_key(master.data(), file);
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file, 1, 8, f);
    std::fclose(f);
  }

  int run(Frame &f, zelmo_param *h = nullptr) { return zelmo_base(h ? h : h1, f.b); }

  testutil::TempDir dir;
  std::string key1, key2;
  zelmo_param *h1 = nullptr;
  zelmo_param *h2 = nullptr;

 private:
  char saved_log_dir_[300] = {0};
};

}  // namespace zelmotest
