// Every change of a MACed record or file is caught: for each method,
// extension and domain of the key table, records (random, all zero, all
// blank) and files (random, zero head) with every byte outside the MAC
// slot and outside the bytes that feed the key changed in turn, one bit at
// a time. Each change must give 1 (no match).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/util.h"
#include "handle.h"
#include "key_tables.h"
#include "zelmo.h"

namespace {

namespace zi = zelmo_intstd;
using Bytes = std::string;

class MacCoverage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, zelmo_setenv(0, dir.path().c_str(), 'E'));
    const unsigned char master[8] = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};
    unsigned char enc[8];
    zelmo::encipher_master_key(master, enc);
    testutil::write_file(dir.file("master.key"), Bytes(reinterpret_cast<char *>(enc), 8));
    ASSERT_EQ(0, zelmo_set_keyfile(dir.file("master.key").c_str(), &h));
  }
  void TearDown() override {
    if (h) {
      EXPECT_EQ(0, zelmo_free_keyfile(h));
    }
  }

  // The (extension, domain) pairs the key table has for a function.
  static std::vector<std::pair<int, int>> combinations(int function) {
    std::vector<std::pair<int, int>> out;
    std::size_t count = 0;
    const zi::SlotRow *rows = zi::slot_rows(&count);
    for (std::size_t i = 0; i < count; ++i)
      if (rows[i].function == function) out.push_back({rows[i].ext, rows[i].domain});
    return out;
  }
  // Offsets of the domain's fields (the record's or the file head's):
  // bytes that may feed the key.
  static std::set<std::size_t> key_bytes(int domain) {
    std::set<std::size_t> out;
    int n = 0;
    const zi::Field *f = zi::domain_fields(domain, &n);
    for (int i = 0; i < n; ++i)
      for (int b = 0; b < f[i].width; ++b) out.insert(f[i].offset + static_cast<std::size_t>(b));
    return out;
  }
  static Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    Bytes b(n, '\0');
    for (char &c : b) c = static_cast<char>(g() & 0xFF);
    return b;
  }

  testutil::TempDir dir;
  zelmo_param *h = nullptr;
};

TEST_F(MacCoverage, RecordMacsCatchEveryChange) {
  const int32_t kLen = 320, kPos = 100;
  const struct {
    const char *name;
    Bytes record;
  } kinds[] = {{"random", random_bytes(kLen, 7)},
               {"zero", Bytes(kLen, '\0')},
               {"blank", Bytes(kLen, ' ')}};
  int cases = 0;
  for (int method : {1, 2}) {
    for (const auto &c : combinations(4)) {
      const int ext = c.first, domain = c.second;
      for (const auto &kind : kinds) {
        SCOPED_TRACE(testing::Message() << "method " << method << " ext " << ext << " domain "
                                        << domain << " " << kind.name);
        Bytes rec = kind.record;
        int32_t rc = zelmo_gen_mac_registro(h, ext, method, domain, &rec[0], kLen, kPos, nullptr);
        if (domain == 3) {  // a record names no file to take key pieces from
          EXPECT_EQ(210, rc);
          continue;
        }
        ASSERT_EQ(0, rc);
        ASSERT_EQ(0, zelmo_val_mac_registro(h, ext, method, domain, rec.data(), kLen, kPos, nullptr));
        const std::set<std::size_t> skip = key_bytes(domain);
        int accepted = 0, tried = 0;
        std::string first;
        for (std::size_t i = 0; i < static_cast<std::size_t>(kLen); ++i) {
          if ((i >= kPos && i < kPos + 8) || skip.count(i)) continue;
          Bytes changed = rec;
          changed[i] = static_cast<char>(changed[i] ^ (1 << (i % 8)));
          ++tried;
          int32_t v =
              zelmo_val_mac_registro(h, ext, method, domain, changed.data(), kLen, kPos, nullptr);
          if (v != 1) {
            if (accepted++ == 0) first = "byte " + std::to_string(i) + " rc " + std::to_string(v);
          }
        }
        EXPECT_EQ(0, accepted) << "of " << tried << " changes; first: " << first;
        ++cases;
      }
    }
  }
  EXPECT_GE(cases, 40);
}

TEST_F(MacCoverage, FileMacsCatchEveryChange) {
  const std::size_t kSize = 200;
  Bytes zero_head = random_bytes(kSize, 11);
  for (std::size_t i = 0; i < 64; ++i) zero_head[i] = '\0';
  const struct {
    const char *name;
    Bytes content;
  } kinds[] = {{"random", random_bytes(kSize, 9)}, {"zero head", zero_head}};
  const std::string file = dir.file("data.bin");
  int cases = 0;
  for (const auto &c : combinations(6)) {
    const int ext = c.first, domain = c.second;
    // Positions inside the head that feeds the keys of domains 3 and 4, past
    // it, and none (the MAC handed back).
    for (int32_t pos : {40, 120, -1}) {
      for (const auto &kind : kinds) {
        SCOPED_TRACE(testing::Message() << "ext " << ext << " domain " << domain << " position "
                                        << pos << " " << kind.name);
        testutil::write_file(file, kind.content);
        char mac[8] = {};
        ASSERT_EQ(0, zelmo_gen_mac_archivo(h, ext, domain, dir.path().c_str(), "data.bin", pos,
                                           pos < 0 ? mac : nullptr));
        const Bytes macd = testutil::read_file(file);
        ASSERT_EQ(0, zelmo_val_mac_archivo(h, ext, domain, dir.path().c_str(), "data.bin", pos,
                                           mac));
        std::set<std::size_t> skip;
        if (domain == 3 || domain == 4) skip = key_bytes(domain);
        int accepted = 0, tried = 0;
        std::string first;
        for (std::size_t i = 0; i < kSize; ++i) {
          if ((pos >= 0 && i >= static_cast<std::size_t>(pos) && i < static_cast<std::size_t>(pos) + 8) ||
              skip.count(i))
            continue;
          Bytes changed = macd;
          changed[i] = static_cast<char>(changed[i] ^ (1 << (i % 8)));
          testutil::write_file(file, changed);
          ++tried;
          int32_t v =
              zelmo_val_mac_archivo(h, ext, domain, dir.path().c_str(), "data.bin", pos, mac);
          if (v != 1 && accepted++ == 0)
            first = "byte " + std::to_string(i) + " rc " + std::to_string(v);
        }
        EXPECT_EQ(0, accepted) << "of " << tried << " changes; first: " << first;
        ++cases;
      }
    }
  }
  EXPECT_GE(cases, 30);
}

}  // namespace
