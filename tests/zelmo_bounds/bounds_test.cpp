// Bad frames and arguments at every bound. Base frames of every function
// number with lying lengths, non-digit headers, key blocks of bytes of 128
// or more and MAC positions at and beyond each boundary, each in a heap
// buffer of exactly 8273 bytes and again in one of exactly the bytes the
// answer needs (ASan then catches a read or write one byte past); the
// intermediate library's exports with every size at and past its limit in
// exactly-sized heap buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "keys.h"
#include "common/util.h"
#include "support/sys.h"
#include "zelmo.h"
#include "zelmo_base.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;
using testsys::join;

using testutil::write_file;

Bytes d5(long n) {
  char t[16];
  std::snprintf(t, sizeof t, "%05ld", n);
  return t;
}

Bytes padded(const std::string &s, std::size_t n) {
  Bytes r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}

const Bytes kBlocks = "3210456789ABCDEFFEDCBA98765432101032547698BADCFEA1B2C3D4E5F60718";
const Bytes kNewBlocks = "0F1E2D3C4B5A697813579BDF02468ACE2301674589ABCDEFFFEEDDCCBBAA9988";

// Key blocks of bytes 128 to 255 only, the selector's bytes at every
// residue; and a set that mixes high bytes into the selector positions.
Bytes high_blocks(unsigned seed) {
  Bytes b(64, '\0');
  for (int i = 0; i < 64; ++i) b[i] = static_cast<char>(0x80 + (i * 37 + seed * 11) % 128);
  return b;
}

class Bounds : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsys::make_temp_dir("zelmo-bounds-");
    ASSERT_FALSE(dir.empty());
    key = join(dir, "one.key");
    write_file(key, Bytes("\x13\x57\x9B\xDF\x24\x68\xAC\xE0", 8));
    ASSERT_EQ(zelmo_set_keyfileb(key.c_str(), &h), 0);
    cwd = fs::current_path();
    fs::current_path(dir);  // function 13 writes here
    zelmo_setenvb(0, dir.c_str(), 'E');
  }
  void TearDown() override {
    fs::current_path(cwd);
    zelmo_setenvb(0, testsys::temp_base().c_str(), 'E');
    if (h) zelmo_free_keyfileb(h);
    testsys::remove_tree(dir);
    EXPECT_FALSE(fs::exists(dir));
  }
  std::string dir, key;
  zelmo_param *h = nullptr;
  fs::path cwd;
};

struct FrameCase {
  std::string what;
  Bytes head6;   // function, extension, method as sent
  Bytes length;  // the five characters at offset 75
  Bytes data;    // the data area sent
  int want;      // expected code; -1: any code (only the bounds count)
  Bytes blocks = kBlocks;
};

// Runs one frame in a heap buffer of cap bytes (the bytes past the data are
// not zero) and checks what every answer must satisfy. Returns the code.
int run_frame(zelmo_param *h, const FrameCase &c, std::size_t cap) {
  std::unique_ptr<char[]> buf(new char[cap]);
  std::memset(buf.get(), 0x5A, cap);
  std::memcpy(buf.get(), c.head6.data(), 6);
  std::memcpy(buf.get() + 6, c.blocks.data(), 64);
  std::memcpy(buf.get() + 70, "99999", 5);
  std::memcpy(buf.get() + 75, c.length.data(), 5);
  std::memcpy(buf.get() + 80, c.data.data(), std::min(c.data.size(), cap - 80));
  int rc = zelmo_base(h, buf.get());
  char code[8];
  std::snprintf(code, sizeof code, "%03d", (rc < 0 ? -rc : rc) % 1000);
  EXPECT_EQ(Bytes(buf.get() + 70, 2), rc == 0 ? "00" : "01") << c.what;
  EXPECT_EQ(Bytes(buf.get() + 72, 3), code) << c.what;
  // A valid answer length is followed by its NUL; a refused length field is
  // left as it came.
  int n = -1;
  if (std::all_of(buf.get() + 75, buf.get() + 80, [](char ch) { return ch >= '0' && ch <= '9'; }))
    n = std::stoi(Bytes(buf.get() + 75, 5));
  if (rc != 111 || Bytes(buf.get() + 75, 5) != c.length) {
    EXPECT_GE(n, 0) << c.what;
    EXPECT_LE(n, ZELMO_FRAME_DATA_MAX) << c.what;
    if (n >= 0 && static_cast<std::size_t>(n) + 80 < cap) {
      EXPECT_EQ(buf[80 + n], '\0') << c.what;
    }
  }
  return rc;
}

Bytes file_fields(const std::string &dir, const std::string &name) {
  return padded(dir, 60) + padded(name, 20);
}

TEST_F(Bounds, EveryFunctionWithLyingLengthsBadHeadersHighBlocksAndPositions) {
  write_file(join(dir, "f20"), Bytes(20, 'x'));
  write_file(join(dir, "f8"), Bytes(8, 'y'));
  write_file(join(dir, "f9"), Bytes(9, 'z'));
  std::vector<FrameCase> cases;
  // Well-formed data per function, with its length (and the answer's).
  auto minimal = [&](int fn) -> Bytes {
    switch (fn) {
      case 1: return "password" + Bytes(8, ' ');
      case 2: case 3: return kNewBlocks + "password" + Bytes(8, 'S');
      case 4: case 5: return "XXXXX" + Bytes(8, ' ') + d5(20) + Bytes(20, 'r');
      case 6: case 7: return file_fields(dir, "f20") + "XXXXX" + Bytes(8, ' ');
      case 8: case 9: return d5(16) + Bytes(32, 'd');
      case 10: return kNewBlocks + d5(16) + Bytes(32, 'd');
      case 11: case 12: return file_fields(dir, "f20");
      case 13: return kNewBlocks + file_fields(dir, "f20");
      case 14: return Bytes(24, 'e');
      case 15: return Bytes(32, 'c');
      default: return Bytes(16, 'q');
    }
  };
  for (int fn = 0; fn <= 17; ++fn) {
    char head[8];
    std::snprintf(head, sizeof head, "%02d0101", fn);
    Bytes h6 = head;
    if (fn == 6 || fn == 7) h6[5] = '2';  // keyed MD2 for the file MACs
    Bytes data = minimal(fn);
    std::string f = "function " + std::to_string(fn);
    int ok = fn >= 1 && fn <= 15 ? -1 : 101;
    cases.push_back({f + " well formed", h6, d5(static_cast<long>(data.size())), data, ok});
    // Lying or malformed length fields: refused before any data is read.
    for (const char *len : {"08193", "99999", "0000a", " 0010", "-0001", "00 10", "\x80\x30\x30\x31\x30"})
      cases.push_back({f + " length [" + len + "]", h6, len, data, 111});
    // The length says the whole data area; the buffer holds garbage there.
    cases.push_back({f + " length 8192", h6, "08192", data, -1});
    cases.push_back({f + " length 0", h6, "00000", "", -1});
    // Extension and method not digits, or out of range.
    for (const char *em : {"0x01", "01x1", "0001", "0100", "9999", "\xB1\x31\x30\x31"}) {
      Bytes hx = h6.substr(0, 2) + em;
      cases.push_back({f + " ext/method [" + em + "]", hx, d5(static_cast<long>(data.size())),
                       data, fn >= 1 && fn <= 15 ? -1 : 101});
    }
    // Key blocks with bytes of 128 or more, all over and at the selector.
    for (unsigned s = 0; s < 4; ++s) {
      FrameCase c{f + " high key blocks " + std::to_string(s), h6,
                  d5(static_cast<long>(data.size())), data, ok, high_blocks(s)};
      cases.push_back(c);
    }
    FrameCase sel{f + " high selector bytes", h6, d5(static_cast<long>(data.size())), data, ok};
    for (int p : {3, 18, 32, 33, 34, 35}) sel.blocks[p] = static_cast<char>(0xFC + p % 4);
    cases.push_back(sel);
  }
  // Function numbers that are not two digits.
  for (const char *fn : {"1 ", " 1", "-1", "0A", "\xB0\x31", "\0\x31"})
    cases.push_back({std::string("function [") + fn + "]", Bytes(fn, 2) + "0101", "00016",
                     Bytes(16, 'q'), 101});
  // Record MAC positions (record of 20 bytes) at and past the end.
  for (int fn : {4, 5}) {
    char head[8];
    std::snprintf(head, sizeof head, "%02d0101", fn);
    auto rec = [&](const Bytes &pos, long n, long frame_n = -1) {
      Bytes d = pos + Bytes(8, 'M') + d5(n) + Bytes(static_cast<std::size_t>(n > 0 && n < 9000 ? n : 0), 'r');
      return FrameCase{"", head, d5(frame_n < 0 ? static_cast<long>(d.size()) : frame_n), d, 0};
    };
    const struct {
      Bytes pos;
      long n;
      long frame_n;
      int want4, want5;
    } pos_cases[] = {
        {"00012", 20, -1, 0, 1},    {"00013", 20, -1, 105, 105}, {"00020", 20, -1, 105, 105},
        {"99999", 20, -1, 105, 105}, {"00000", 8, -1, 0, 1},     {"00000", 7, -1, 105, 105},
        {"XXXXX", 0, -1, 0, 1},      {"-0001", 20, -1, 0, 1},    {"-0002", 20, -1, 105, 105},
        {"0001a", 20, -1, 105, 105}, {"xxxxx", 20, -1, 105, 105},
        // Record lengths at and past the data area, and past the frame.
        {"XXXXX", 8174, -1, 0, 1},  {"XXXXX", 8175, 8192, 111, 111},
        {"XXXXX", 100, 50, 111, 111}, {"XXXXX", 20, 37, 111, 111},
    };
    for (const auto &p : pos_cases) {
      FrameCase c = rec(p.pos, p.n, p.frame_n);
      c.what = "record function " + std::to_string(fn) + " position " + p.pos + " n " +
               std::to_string(p.n) + " frame " + std::to_string(p.frame_n);
      c.want = fn == 4 ? p.want4 : p.want5;
      if (c.data.size() > 8192) c.data.resize(8192);
      cases.push_back(c);
    }
  }
  // File MAC positions on files of 8, 9 and 20 bytes; function 7 right
  // after function 6 of the same method checks the MAC 6 wrote.
  for (int m : {1, 2}) {
    const struct {
      const char *name;
      Bytes pos;
      int want;
    } fc[] = {
        {"f20", "00012", 0},   {"f20", "00013", 93},  {"f20", "99999", 93},
        {"f8", "00000", 93},   {"f9", "00000", 0},    {"f9", "00001", 0},
        {"f9", "00002", 93},   {"f20", "-0002", 105}, {"f20", "0012 ", 105},
        {"absent", "XXXXX", 91}, {"", "XXXXX", 90},
    };
    for (const auto &p : fc) {
      for (int fn : {6, 7}) {
        char head[8];
        std::snprintf(head, sizeof head, "%02d01%02d", fn, m);
        Bytes d = file_fields(dir, p.name) + p.pos + Bytes(8, ' ');
        cases.push_back({"file function " + std::to_string(fn) + " method " + std::to_string(m) +
                             " " + p.name + " position " + p.pos,
                         head, d5(static_cast<long>(d.size())), d, p.want});
      }
    }
  }
  // Data lengths at and past the room for data and result, and past the
  // frame's own length.
  const struct {
    Bytes head;
    Bytes prefix;
    long l_max;
  } dc[] = {{"080101", "", 4093}, {"090101", "", 4093}, {"100101", kNewBlocks, 4061}};
  for (const auto &c : dc) {
    for (long l : {c.l_max, c.l_max + 1, 99999L}) {
      Bytes d = c.prefix + d5(l) + Bytes(static_cast<std::size_t>(l <= c.l_max ? l : 100), 'd');
      cases.push_back({"data " + c.head + " L " + std::to_string(l), c.head,
                       d5(static_cast<long>(d.size())), d, l <= c.l_max ? 0 : 111});
    }
    Bytes d = c.prefix + d5(64) + Bytes(32, 'd');
    cases.push_back({"data " + c.head + " L past the frame", c.head,
                     d5(static_cast<long>(d.size())), d, 111});
  }
  // Functions 14 and 15 at the data area's end.
  cases.push_back({"seal 8179", "140101", "08179", Bytes(8179, 's'), 0});
  cases.push_back({"seal 8180", "140101", "08180", Bytes(8180, 's'), 111});
  cases.push_back({"unseal 8192 garbage", "150101", "08192", Bytes(8192, 'g'), -1});
  cases.push_back({"unseal 7", "150101", "00007", Bytes(7, 'g'), -1});

  int checked = 0;
  for (const FrameCase &c : cases) {
    // The whole-size buffer, then one of exactly the bytes the answer needs.
    int rc = run_frame(h, c, ZELMO_FRAME_SIZE);
    if (c.want >= 0) {
      EXPECT_EQ(rc, c.want) << c.what;
    }
    bool valid_len = c.length.size() == 5 &&
                     std::all_of(c.length.begin(), c.length.end(),
                                 [](char ch) { return ch >= '0' && ch <= '9'; }) &&
                     std::stoi(c.length) <= 8192;
    if (rc != 0) {
      // A refusal answers within the request (or only its header when the
      // length field itself is refused).
      std::size_t need = valid_len ? 80 + std::stoul(c.length) + 1 : 81;
      EXPECT_EQ(run_frame(h, c, need), rc) << c.what << " (tight)";
    }
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

// The selector reads bytes as unsigned values: bytes of 128 or more select
// by their two low bits, like the ASCII bytes with the same residue, and
// every result stays within the four blocks.
TEST(BoundsSelector, HighBytesSelectByTheirLowBits) {
  unsigned char ascii[64], high[64];
  for (int i = 0; i < 64; ++i) ascii[i] = high[i] = static_cast<unsigned char>('A' + i % 26);
  const unsigned char b2_ascii[4] = {'3', '2', '1', '0'};
  const unsigned char b2_high[4] = {0xB3, 0xFE, 0x81, 0xC0};  // residues 3, 2, 1, 0
  std::memcpy(ascii + 32, b2_ascii, 4);
  std::memcpy(high + 32, b2_high, 4);
  for (std::size_t p : {3u, 18u, 32u, 33u}) {
    zelmo::Selection a = zelmo::select_blocks(ascii, p);
    zelmo::Selection b = zelmo::select_blocks(high, p);
    EXPECT_EQ(a.a, b.a) << p;
    EXPECT_EQ(a.b, b.b) << p;
  }
  // A signed reading of 0xB3 (-77 % 4 == -1) would have pointed before B2.
  for (int v = 0; v < 256; ++v) {
    unsigned char blocks[64] = {0};
    for (int i = 0; i < 64; ++i) blocks[i] = static_cast<unsigned char>(v + i);
    for (std::size_t p : {3u, 18u, 32u, 33u}) {
      zelmo::Selection s = zelmo::select_blocks(blocks, p);
      ASSERT_GE(s.a, 0);
      ASSERT_LE(s.a, 3);
      EXPECT_EQ(s.b, (s.a + 1) % 4);
      EXPECT_EQ(s.a, blocks[32 + blocks[p] % 4] % 4);
    }
  }
}

// Heap copies of exactly n bytes, so ASan sees one byte past.
struct Heap {
  std::unique_ptr<char[]> p;
  std::size_t n;
  Heap(const Bytes &s) : p(new char[s.size() ? s.size() : 1]), n(s.size()) {
    std::memcpy(p.get(), s.data(), s.size());
  }
  explicit Heap(std::size_t size, char fill = 'x') : p(new char[size ? size : 1]), n(size) {
    std::memset(p.get(), fill, size);
  }
  char *get() { return p.get(); }
  Bytes str() const { return Bytes(p.get(), n); }
};
// A NUL-terminated text of n characters in exactly n + 1 bytes.
Heap text(std::size_t n, char c) {
  Heap t(n + 1, c);
  t.get()[n] = '\0';
  return t;
}

// One export call at a limit: what it is, the call, the code it must give
// and what else must hold after it. The calls of a table run in order (a
// later one may read what an earlier one wrote).
struct LimitCall {
  const char *what;
  std::function<int32_t()> call;
  int32_t want;
  std::function<void()> then = nullptr;
};
void expect_codes(const std::vector<LimitCall> &calls) {
  for (const LimitCall &c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.want);
    if (c.then) c.then();
  }
}

TEST_F(Bounds, IntstdExportsAtEveryLimit) {
  // Paths of 60 and 61 characters, names of 20 and 21.
  std::string p60 = join(dir, "p");
  p60 += std::string(60 - p60.size(), 'p');
  ASSERT_EQ(p60.size(), 60u);
  ASSERT_TRUE(fs::create_directory(p60));
  const std::string n20(20, 'n');
  write_file(join(p60, n20), Bytes(100, 'f'));
  Heap path60(p60 + '\0'), name20(n20 + '\0');
  Heap path61(p60 + "q" + '\0'), name21(n20 + "m" + '\0');
  Heap mac(8);
  char *p = path60.get(), *n = name20.get();
  auto gen_file = [&](const char *path, const char *name, int32_t pos, char *out) {
    return zelmo_gen_mac_archivo(h, 1, 0, path, name, pos, out);
  };
  auto val_file = [&](const char *path, const char *name, int32_t pos, const char *in) {
    return zelmo_val_mac_archivo(h, 1, 0, path, name, pos, in);
  };
  expect_codes({
      {"file MAC, path 60, name 20", [&] { return gen_file(p, n, -1, mac.get()); }, 0},
      {"and verified", [&] { return val_file(p, n, -1, mac.get()); }, 0},
      {"path 61", [&] { return gen_file(path61.get(), n, -1, mac.get()); }, 116},
      {"name 21", [&] { return gen_file(p, name21.get(), -1, mac.get()); }, 116},
      {"MAC slot ending at the end", [&] { return gen_file(p, n, 92, nullptr); }, 0},
      {"and verified there", [&] { return val_file(p, n, 92, nullptr); }, 0},
      {"MAC slot past the end", [&] { return gen_file(p, n, 93, nullptr); }, 93},
      {"position 99999", [&] { return gen_file(p, n, 99999, nullptr); }, 93},
      {"position 100000", [&] { return gen_file(p, n, 100000, nullptr); }, 116},
      {"position -2", [&] { return gen_file(p, n, -2, mac.get()); }, 116},
      {"path NULL", [&] { return gen_file(nullptr, n, -1, mac.get()); }, 116},
      {"name NULL", [&] { return val_file(p, nullptr, -1, mac.get()); }, 116},
  });

  // A password in a buffer of exactly 8 bytes, no terminator: read no
  // further than its 8 bytes (the tests run under ASan too). Domain records
  // of 8690 and 8691 bytes.
  Heap bare8(8, 'Q'), stored8(8, 'Q'), seven(Bytes("Seven77") + '\0');
  Heap src8690(8690, 's'), src8691(8691, 's');
  Heap pwd = text(8, 'P'), pwd2 = text(8, 'P'), pwd7 = text(7, 'P'), clear = text(8, 'P');
  Heap stored(8), out8(8);
  auto gen_pwd = [&](int32_t ext, Heap &pw, int32_t src_len, const char *src) {
    return zelmo_generar_cryppass(h, ext, 1, pw.get(), ext == 1 ? 0 : 1, src_len, src);
  };
  auto change_pwd = [&](const char *value, int32_t src_len, const char *src) {
    return zelmo_cambiar_basepass(h, 1, 1, value, out8.get(), 1, src_len, src);
  };
  expect_codes({
      {"stored form of 8 bare bytes", [&] { return gen_pwd(1, stored8, 0, nullptr); }, 0},
      {"8 bare bytes verified",
       [&] { return zelmo_validar_cryppass(h, 1, 1, bare8.get(), stored8.get(), 0, 0, nullptr); },
       0},
      {"7 characters in 8 bytes", [&] { return gen_pwd(1, seven, 0, nullptr); }, 116,
       [&] { EXPECT_EQ(seven.str(), Bytes("Seven77") + '\0'); }},
      {"input-key form, record 8690", [&] { return gen_pwd(2, pwd, 8690, src8690.get()); }, 0,
       [&] { std::memcpy(stored.get(), pwd.get(), 8); }},
      {"record 8691", [&] { return gen_pwd(2, pwd2, 8691, src8691.get()); }, 116},
      {"record length -1", [&] { return gen_pwd(2, pwd2, -1, src8690.get()); }, 116},
      {"extension 2 without a record", [&] { return gen_pwd(2, pwd2, 0, nullptr); }, 116},
      {"7 characters", [&] { return gen_pwd(1, pwd7, 0, nullptr); }, 116,
       [&] { EXPECT_EQ(pwd7.str(), Bytes(7, 'P') + '\0'); }},
      {"input-key form against itself, record 8690",
       [&] {
         return zelmo_validar_cryppass(h, 2, 1, stored.get(), stored.get(), 1, 8690, src8690.get());
       },
       1},
      {"stored NULL",
       [&] { return zelmo_validar_cryppass(h, 1, 1, clear.get(), nullptr, 0, 0, nullptr); }, 116},
      {"re-enciphered, record 8690", [&] { return change_pwd(stored.get(), 8690, src8690.get()); },
       0},
      {"re-enciphered, record 8691", [&] { return change_pwd(stored.get(), 8691, src8691.get()); },
       116},
      {"value NULL", [&] { return change_pwd(nullptr, 0, nullptr); }, 116},
  });

  // Records of 8174 and 8175 bytes, the MAC slot at its last place.
  Heap rec8174(8174, 'r'), rec8175(8175, 'r'), rec41(41, 'r'), rec40(40, 'r');
  char *r = rec8174.get();
  auto gen_rec = [&](int32_t method, char *rec, int32_t len, int32_t pos, char *out) {
    return zelmo_gen_mac_registro(h, 1, method, 0, rec, len, pos, out);
  };
  expect_codes({
      {"record 8174, slot at 8166", [&] { return gen_rec(1, r, 8174, 8166, nullptr); }, 0},
      {"and verified", [&] { return zelmo_val_mac_registro(h, 1, 1, 0, r, 8174, 8166, nullptr); },
       0},
      {"slot at 8167", [&] { return gen_rec(2, r, 8174, 8167, nullptr); }, 105},
      {"record 8175", [&] { return gen_rec(1, rec8175.get(), 8175, 0, nullptr); }, 116},
      {"length -1", [&] { return gen_rec(1, r, -1, 0, nullptr); }, 116},
      {"record 8174, no slot", [&] { return gen_rec(1, r, 8174, -1, mac.get()); }, 0},
      {"domain MAC of 8174", [&] { return zelmo_gen_mac_reg_dominio(h, r, 8174); }, 0},
      {"and verified", [&] { return zelmo_val_mac_reg_dominio(h, r, 8174); }, 0},
      {"domain MAC of 41", [&] { return zelmo_gen_mac_reg_dominio(h, rec41.get(), 41); }, 0},
      {"domain MAC of 40", [&] { return zelmo_gen_mac_reg_dominio(h, rec40.get(), 40); }, 116},
  });

  // Data: 4088 / 4089 bytes, the output exactly P bytes (and one short);
  // hexadecimal text of 1024 characters (512 bytes), 1040, not a multiple.
  Heap data4088(4088, 'd'), cipher(4088), plain(4088), short_out(4087);
  Heap data4089(4089, 'd'), big_out(8192), data4056(4056, 'd'), re_out(4056);
  Heap hex1024(1024, '0'), hex1040(1040, '0'), hex_out(512);
  int32_t cap = 0, neg = -1, re_len = 0;
  auto enc = [&](int32_t len, const char *data, int32_t *out_len) {
    return zelmo_encriptar_data(h, 1, len, data, out_len, big_out.get());
  };
  // The 4088 enciphered bytes into out, of room bytes.
  auto dec = [&](int32_t room, Heap &out) {
    cap = room;
    return zelmo_descifrar_data(h, 1, 4088, cipher.get(), &cap, out.get());
  };
  auto hex = [&](int32_t len, Heap &text) {
    return zelmo_descifrar_data2(h, 1, len, text.get(), &cap, hex_out.get());
  };
  expect_codes({
      {"4088 bytes enciphered",
       [&] {
         cap = 4088;
         return zelmo_encriptar_data(h, 1, 4088, data4088.get(), &cap, cipher.get());
       },
       0, [&] { EXPECT_EQ(cap, 4088); }},
      {"and deciphered into 4088", [&] { return dec(4088, plain); }, 0,
       [&] { EXPECT_EQ(plain.str(), data4088.str()); }},
      {"deciphered into 4087", [&] { return dec(4087, short_out); }, 118,
       [&] { EXPECT_EQ(cap, 4088); }},
      {"4089 bytes",
       [&] {
         cap = 8192;
         return enc(4089, data4089.get(), &cap);
       },
       116},
      {"8192 bytes", [&] { return enc(8192, data4089.get(), &cap); }, 116},
      {"length -1", [&] { return enc(-1, data4089.get(), &cap); }, 116},
      {"capacity -1", [&] { return enc(8, data4089.get(), &neg); }, 116},
      {"data NULL", [&] { return enc(8, nullptr, &cap); }, 116},
      {"4056 bytes re-enciphered",
       [&] { return zelmo_cambiar_basedata(h, 1, 4056, data4056.get(), &re_len, re_out.get()); }, 0,
       [&] { EXPECT_EQ(re_len, 4056); }},
      {"4057 bytes re-enciphered",
       [&] { return zelmo_cambiar_basedata(h, 1, 4057, data4088.get(), &re_len, big_out.get()); },
       116},
      {"hex 1024",
       [&] {
         cap = 512;
         return hex(1024, hex1024);
       },
       0},
      {"hex 1040", [&] { return hex(1040, hex1040); }, -2},
      {"hex 1016", [&] { return hex(1016, hex1024); }, -1},
      {"hex -16", [&] { return hex(-16, hex1024); }, -1},
  });
}

// Every record that zelmo_mac_y_encriptar seals, zelmo_descifra_y_mac
// opens again: the largest, in a buffer of exactly the size documented.
TEST_F(Bounds, LargestSealedRecordOpensAgain) {
  for (int32_t n : {0, 1, 3, 8161, 8166}) {
    const std::size_t room = (static_cast<std::size_t>(n) + 18 + 7) / 8 * 8;
    Heap buf(room, '\0');
    for (int32_t i = 0; i < n; ++i) buf.get()[i] = static_cast<char>('a' + i % 26);
    const Bytes record = buf.str().substr(0, static_cast<std::size_t>(n));
    int32_t len = n;
    ASSERT_EQ(zelmo_mac_y_encriptar(h, 1, 1, 0, &len, buf.get(), 0, nullptr), 0) << n;
    EXPECT_EQ(static_cast<std::size_t>(len), room) << n;
    ASSERT_EQ(zelmo_descifra_y_mac(h, 1, 1, 0, &len, buf.get(), 0, nullptr), 0) << n;
    EXPECT_EQ(len, n + 5) << n;
    EXPECT_EQ(buf.str().substr(0, static_cast<std::size_t>(n)), record) << n;
  }
  // Past the limit: refused before anything is sealed.
  for (int32_t n : {8167, 8174, 8192, 8193, -1}) {
    Heap buf(8200, 'x');
    int32_t len = n;
    EXPECT_EQ(zelmo_mac_y_encriptar(h, 1, 1, 0, &len, buf.get(), 0, nullptr), 116) << n;
    EXPECT_EQ(len, n);
  }
  for (int32_t n : {8188, 8192, 8193, -1}) {
    Heap buf(8200, 'x');
    int32_t len = n;
    EXPECT_EQ(zelmo_descifra_y_mac(h, 1, 1, 0, &len, buf.get(), 0, nullptr), 116) << n;
  }
  // Domain records of 509 and 510 bytes.
  Heap src509(509, 's'), src510(510, 's'), buf(32, 'b');
  int32_t len = 3;
  EXPECT_EQ(zelmo_mac_y_encriptar(h, 1, 1, 0, &len, buf.get(), 509, src509.get()), 0);
  len = 3;
  EXPECT_EQ(zelmo_mac_y_encriptar(h, 1, 1, 0, &len, buf.get(), 510, src510.get()), 116);
  EXPECT_EQ(zelmo_mac_y_encriptar(h, 1, 1, 0, nullptr, buf.get(), 0, nullptr), 116);
  EXPECT_EQ(zelmo_mac_y_encriptar(h, 1, 1, 0, &len, nullptr, 0, nullptr), 116);
  EXPECT_EQ(zelmo_mac_y_encriptar(nullptr, 1, 1, 0, &len, buf.get(), 0, nullptr), 116);
}

}  // namespace
