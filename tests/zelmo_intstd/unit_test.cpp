// The pure parts of libzelmo_intstd: normalisation, the hexadecimal
// conversion, the key tables and their assembly, the base frame built for
// each function and the reading of the base module's answer. A stand-in
// base call records the frame instead of executing it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "convert.h"
#include "key_assembly.h"
#include "key_tables.h"
#include "operations.h"
#include "request.h"
#include "rutdes.h"
#include "support/sys.h"

namespace zi = zelmo_intstd;

namespace {

std::string norm(const std::string &src, std::size_t width) {
  std::vector<unsigned char> field(width);
  zi::normalise_text(field.data(), width, reinterpret_cast<const unsigned char *>(src.data()),
                     src.size());
  return std::string(field.begin(), field.end());
}

TEST(IntstdText, NormalisationPadsWithSpaces) {
  struct Case {
    std::string src;
    std::size_t width;
    std::string want;
  } cases[] = {
      {"abc", 8, "abc     "},
      {"abcdefgh", 8, "abcdefgh"},
      {"", 4, "    "},
      {std::string("ab\0\0", 4), 6, "ab    "},
      {std::string("ab \0 ", 5), 6, "ab    "},
      {std::string("a\0b", 3), 5, std::string("a\0b  ", 5)},  // inner NUL stays
  };
  for (const Case &c : cases) EXPECT_EQ(norm(c.src, c.width), c.want) << c.src;
}

TEST(IntstdText, HexConversionMatchesTheBaseModule) {
  // Fixed cases and a sweep over every pair of characters: the export's
  // conversion must give the base module's bytes.
  const char *fixed[] = {"0123456789ABCDEF", "abcdef01", "ABC", "G0zz", "00", ""};
  for (const char *t : fixed) {
    int n = static_cast<int>(std::strlen(t));
    unsigned char a[16] = {}, b[16] = {};
    zi::hex_to_bin(a, t, static_cast<std::size_t>(n));
    zelmo::hex_to_bin(b, t, n);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << t;
  }
  for (int h = 0; h < 256; ++h) {
    for (int l = 0; l < 256; ++l) {
      char t[2] = {static_cast<char>(h), static_cast<char>(l)};
      unsigned char a = 0, b = 0;
      zi::hex_to_bin(&a, t, 2);
      zelmo::hex_to_bin(&b, t, 2);
      ASSERT_EQ(a, b) << h << " " << l;
    }
  }
  unsigned char z = 0;
  zi::hex_to_bin(&z, "\0\0", 2);
  EXPECT_EQ(0xD0, z);
}

TEST(IntstdRequest, AccessOutsideTheRecordFails) {
  zi::Request r;
  char buf[16] = {};
  EXPECT_FALSE(r.put(zi::rq::kSize - 4, buf, 5));
  EXPECT_TRUE(r.put(zi::rq::kSize - 5, buf, 5));
  EXPECT_FALSE(r.get(zi::rq::kSize + 1, buf, 0));
  EXPECT_FALSE(r.put_decimal(0, 2, 100));
  EXPECT_FALSE(r.put_decimal(0, 2, -1));
  EXPECT_TRUE(r.put_decimal(0, 2, 7));
  EXPECT_EQ(7, r.decimal(0, 2));
  EXPECT_EQ(-1, r.decimal(zi::rq::kSize - 1, 2));
}

TEST(IntstdRequest, ReadsAsZeroFilledOverStaleMemory) {
  // The record zeroes bytes as they are first touched: built over memory
  // full of 0xAA, every byte not written reads as zero.
  alignas(zi::Request) unsigned char mem[sizeof(zi::Request)];
  std::memset(mem, 0xAA, sizeof mem);
  zi::Request *r = new (mem) zi::Request;
  ASSERT_TRUE(r->put(100, "abc", 3));
  const unsigned char *p = r->view(0, 200);
  ASSERT_NE(nullptr, p);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(i >= 100 && i < 103 ? "abc"[i - 100] : 0, p[i]) << i;
  ASSERT_TRUE(r->put(5000, "z", 1));
  EXPECT_EQ(0, r->decimal(4000, 1) == -1 ? *r->view(4000, 1) : 1);
  const unsigned char *tail = r->view(zi::rq::kSize - 10, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(0, tail[i]);
  r->~Request();
}

// --- key tables ---------------------------------------------------------

struct Combo {
  int function, ext;
  std::vector<int> domains;
};
// The combinations that have keys; everything else is 299.
const Combo kCombos[] = {
    {1, 1, {0}}, {1, 2, {0, 1, 5, 6}}, {2, 1, {0}}, {2, 2, {0, 1, 5, 6}},
    {3, 1, {1, 5, 6}}, {3, 2, {1, 5, 6}},
    {4, 1, {0, 5, 6}}, {4, 2, {0, 1, 2, 3, 5, 6}}, {5, 1, {0, 5, 6}}, {5, 2, {0, 1, 2, 3, 5, 6}},
    {6, 1, {0}}, {6, 2, {0, 1, 2, 3, 4}}, {7, 1, {0}}, {7, 2, {0, 1, 2, 3, 4}},
    {8, 1, {0}}, {9, 1, {0}}, {9, 2, {0}}, {10, 1, {0}}, {10, 2, {0}},
    {14, 1, {0}}, {15, 1, {0}},
};

bool listed(int f, int e, int d) {
  for (const Combo &c : kCombos)
    if (c.function == f && c.ext == e)
      for (int x : c.domains)
        if (x == d) return true;
  return false;
}

TEST(IntstdKeyTables, ExactlyTheListedCombinationsHaveKeys) {
  for (int f = 0; f <= 16; ++f)
    for (int e = 0; e <= 3; ++e)
      for (int d = 0; d <= 9; ++d)
        EXPECT_EQ(listed(f, e, d), zi::find_slot_row(f, e, d) != nullptr)
            << f << "/" << e << "/" << d;
}

// Every code a row uses fills its slot's 16 bytes exactly once. The four
// codes of slots 4 to 7 place every byte of every field of the domain for
// the passwords, and at least one byte of every field for the MACs (whose
// blocks take one field byte per offset).
TEST(IntstdKeyTables, EveryUsedCodeFillsItsSlotAndPlacesEveryField) {
  std::size_t count = 0;
  const zi::SlotRow *rows = zi::slot_rows(&count);
  for (std::size_t i = 0; i < count; ++i) {
    const zi::SlotRow &row = rows[i];
    std::set<std::pair<int, int>> field_bytes;  // (field, byte) placed
    std::set<int> from_fields;                  // bytes 0-63 of slots 4-7 taken from fields
    for (int s = 0; s < zi::kSlots; ++s) {
      int code = row.codes[s];
      if (code == 0) continue;
      const zi::PieceSet &set = s < 4 ? zi::base_set() : zi::domain_set(row.domain);
      int covered[zi::kSlotSize] = {};
      for (int j = 0; j < zi::kPiecesPerSet; ++j) {
        const zi::PieceEntry &e = set.entries[code][j];
        if (e.first == 0) continue;
        ASSERT_LE(e.first, e.last);
        ASSERT_LE(e.dest - 1 + e.last - e.first + 1, zi::kSlotSize);
        ASSERT_NE(zi::PieceKind::kEmpty, set.pieces[j].kind);
        for (int b = 0; b <= e.last - e.first; ++b) ++covered[e.dest - 1 + b];
        if (set.pieces[j].kind == zi::PieceKind::kField) {
          for (int b = e.first; b <= e.last; ++b) field_bytes.insert({set.pieces[j].index, b});
          for (int b = 0; b <= e.last - e.first; ++b)
            from_fields.insert((s - 4) * zi::kSlotSize + e.dest - 1 + b);
        }
      }
      for (int b = 0; b < zi::kSlotSize; ++b)
        EXPECT_EQ(1, covered[b]) << "row " << i << " slot " << s << " byte " << b;
    }
    if (row.codes[4] == 0) continue;
    // The base module's selector bytes never come from caller data; the
    // file MACs select their local key over frame bytes 32 to 35 (their
    // fields carry data only in the file domains 3 and 4; domains 1 and 2
    // have no domain record there and read as zero).
    std::vector<int> selector = {3, 18, 32, 33, 34, 35};
    if (row.domain == 3 || row.domain == 4) selector.insert(selector.end(), {26, 27, 28, 29});
    for (int b : selector) EXPECT_FALSE(from_fields.count(b)) << "row " << i << " byte " << b;
    int nfields = 0;
    const zi::Field *fields = zi::domain_fields(row.domain, &nfields);
    const bool mac = row.function >= 4 && row.function <= 7;
    for (int f = 0; f < nfields; ++f) {
      int used = 0;
      for (int b = 1; b <= fields[f].width; ++b) {
        used += static_cast<int>(field_bytes.count({f, b}));
        if (!mac) {
          EXPECT_TRUE(field_bytes.count({f, b}))
              << "row " << i << " field " << f << " byte " << b << " unused";
        }
      }
      if (mac) {
        EXPECT_GT(used, 0) << "row " << i << " field " << f << " unused";
      }
    }
  }
}

// The record offsets whose bytes feed slots 4 to 7 of a row.
std::set<int> used_field_offsets(int function, int ext, int domain) {
  std::set<int> out;
  const zi::SlotRow *row = zi::find_slot_row(function, ext, domain);
  if (!row) return out;
  int nfields = 0;
  const zi::Field *fields = zi::domain_fields(domain, &nfields);
  const zi::PieceSet &set = zi::domain_set(domain);
  for (int s = 4; s < zi::kSlots; ++s) {
    for (int j = 0; j < zi::kPiecesPerSet; ++j) {
      const zi::PieceEntry &e = set.entries[row->codes[s]][j];
      if (e.first == 0 || set.pieces[j].kind != zi::PieceKind::kField) continue;
      int f = set.pieces[j].index;
      if (f >= zi::fields_used(function, domain)) continue;
      for (int b = e.first; b <= e.last; ++b) out.insert(fields[f].offset + b - 1);
    }
  }
  return out;
}

// A request of function f with ext, domain and a domain record.
void fill_request(zi::Request &r, int f, int ext, int domain, const std::string &record) {
  r.put_decimal(zi::rq::kFunction, 2, f);
  r.put_decimal(zi::rq::kExt, 2, ext);
  r.put_decimal(zi::rq::kMethod, 2, 1);
  r.put_decimal(zi::rq::kLength, 5, 16);
  if (f <= 3) {
    r.put_decimal(zi::rq::kPassDomain, 1, domain);
    r.put(zi::rq::kPassSrc, record.data(), record.size());
  } else if (f <= 5) {
    r.put_decimal(zi::rq::kRecDomain, 1, domain);
    r.put_decimal(zi::rq::kRecLength, 5, static_cast<long>(record.size()));
    r.put(zi::rq::kRecord, record.data(), record.size());
  } else if (f >= 14) {
    r.put_decimal(zi::rq::kMeDomain, 1, domain);
    r.put(zi::rq::kMeSrc, record.data(), record.size());
  }
}

std::string slots_text(const zi::Slots &s) {
  return std::string(reinterpret_cast<const char *>(s.v), sizeof s.v);
}

// Changing any byte of a field that the row's codes place changes the
// domain's key slots; other bytes do not, and the selector bytes never come
// from the caller.
TEST(IntstdKeyAssembly, DomainFieldsFeedTheKeysAndNothingElseDoes) {
  const struct {
    int function, ext, domain;
  } cases[] = {{1, 2, 1}, {1, 2, 5}, {1, 2, 6}, {4, 2, 1}, {4, 2, 2}, {4, 2, 5}, {4, 2, 6},
               {3, 1, 5}};
  for (const auto &c : cases) {
    const std::string base(400, 'a');
    zi::Request r0;
    fill_request(r0, c.function, c.ext, c.domain, base);
    zi::Slots s0;
    ASSERT_EQ(0, zi::assemble_slots(r0, &s0));
    std::set<int> in_field = used_field_offsets(c.function, c.ext, c.domain);
    ASSERT_FALSE(in_field.empty());
    for (int pos = 0; pos < 400; ++pos) {
      std::string rec = base;
      rec[pos] = static_cast<char>(0xFF);
      zi::Request r;
      fill_request(r, c.function, c.ext, c.domain, rec);
      zi::Slots s;
      ASSERT_EQ(0, zi::assemble_slots(r, &s));
      EXPECT_EQ(in_field.count(pos) != 0, slots_text(s) != slots_text(s0))
          << c.function << "/" << c.domain << " byte " << pos;
      EXPECT_EQ(0, std::memcmp(s.v, s0.v, 4 * zi::kSlotSize));  // slots 0-3 fixed
      const unsigned char *blk = s.v[4];
      const unsigned char *blk0 = s0.v[4];
      for (int sel : {3, 18, 32, 33, 34, 35}) EXPECT_EQ(blk0[sel], blk[sel]);
      EXPECT_LT(blk[3], 128);
    }
  }
}

TEST(IntstdKeyAssembly, FieldLimitsAndShortRecords) {
  // Function 3 with domain 6 takes only the first field.
  std::string rec(400, 'b');
  zi::Request a, b;
  fill_request(a, 3, 1, 6, rec);
  rec[300] = 'x';  // field 6 of domain 6
  fill_request(b, 3, 1, 6, rec);
  zi::Slots sa, sb;
  ASSERT_EQ(0, zi::assemble_slots(a, &sa));
  ASSERT_EQ(0, zi::assemble_slots(b, &sb));
  EXPECT_EQ(slots_text(sa), slots_text(sb));
  // The same record under function 1 does depend on field 6.
  zi::Request c, d;
  fill_request(c, 1, 2, 6, std::string(400, 'b'));
  fill_request(d, 1, 2, 6, rec);
  zi::Slots sc, sd;
  ASSERT_EQ(0, zi::assemble_slots(c, &sc));
  ASSERT_EQ(0, zi::assemble_slots(d, &sd));
  EXPECT_NE(slots_text(sc), slots_text(sd));
  // An empty domain record gives zero bytes, not an error.
  zi::Request e;
  fill_request(e, 1, 2, 1, "");
  zi::Slots se;
  EXPECT_EQ(0, zi::assemble_slots(e, &se));
}

TEST(IntstdKeyAssembly, RecordMacSlotIsNotKeyMaterial) {
  // Domain 5 has fields at 114:8 and 122:6; a MAC slot at 120 overlaps
  // both. Whatever the slot holds, the keys are the same.
  std::string rec(400, 'c');
  zi::Slots first;
  for (char fill : {'c', '\xFF', '7'}) {
    for (int i = 120; i < 128; ++i) rec[i] = fill;
    zi::Request r;
    fill_request(r, 5, 2, 5, rec);
    r.put_decimal(zi::rq::kRecPosition, 5, 120);
    zi::Slots s;
    ASSERT_EQ(0, zi::assemble_slots(r, &s));
    if (fill == 'c')
      std::memcpy(first.v, s.v, sizeof s.v);
    else
      EXPECT_EQ(slots_text(first), slots_text(s));
  }
  rec[101] = 'x';  // field 96:6, outside the slot
  zi::Request r;
  fill_request(r, 5, 2, 5, rec);
  r.put_decimal(zi::rq::kRecPosition, 5, 120);
  zi::Slots s;
  ASSERT_EQ(0, zi::assemble_slots(r, &s));
  EXPECT_NE(slots_text(first), slots_text(s));
}

TEST(IntstdKeyAssembly, MissingCombinationsAndFiles) {
  zi::Slots s;
  zi::Request r1;
  fill_request(r1, 1, 2, 3, "");
  EXPECT_EQ(ZELMO_ERR_NO_KEY, zi::assemble_slots(r1, &s));
  zi::Request r2;
  fill_request(r2, 4, 2, 3, std::string(50, 'r'));  // no file for a record
  EXPECT_EQ(ZELMO_ERR_KEY_PIECES_FILE, zi::assemble_slots(r2, &s));
  zi::Request r3;
  fill_request(r3, 6, 2, 4, "");
  r3.put_decimal(zi::rq::kFileDomain, 1, 4);
  r3.put_text(zi::rq::kFilePath, 60, "/nonexistent-dir", 16);
  r3.put_text(zi::rq::kFileName, 20, "f.dat", 5);
  EXPECT_EQ(ZELMO_ERR_KEY_PIECES_FILE, zi::assemble_slots(r3, &s));
}

TEST(IntstdKeyAssembly, FileFieldsComeFromTheNamedFile) {
  const std::string tmp = testsys::make_temp_dir("intstd_key");
  ASSERT_FALSE(tmp.empty());
  const char *dir = tmp.c_str();
  std::string path = testsys::join(tmp, "k.dat");
  auto write = [&](const std::string &content) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  };
  auto slots_for = [&](int domain, zi::Slots *s) {
    zi::Request r;
    fill_request(r, 7, 2, domain, "");
    r.put_decimal(zi::rq::kFileDomain, 1, domain);
    r.put_text(zi::rq::kFilePath, 60, dir, std::strlen(dir));
    r.put_text(zi::rq::kFileName, 20, "k.dat", 5);
    return zi::assemble_slots(r, s);
  };
  for (int domain : {3, 4}) {
    write(std::string(60, 'q'));
    zi::Slots s0, s1, s2;
    ASSERT_EQ(0, slots_for(domain, &s0));
    std::string changed(60, 'q');
    changed[37] = 'Z';  // a field byte both domains' MAC blocks take
    write(changed);
    ASSERT_EQ(0, slots_for(domain, &s1));
    EXPECT_NE(slots_text(s0), slots_text(s1));
    std::string outside(60, 'q');
    outside[56] = 'Z';  // past the 55 bytes read
    write(outside);
    ASSERT_EQ(0, slots_for(domain, &s2));
    EXPECT_EQ(slots_text(s0), slots_text(s2));
  }
  testsys::remove_tree(tmp);
}

TEST(IntstdKeyAssembly, FilePathJoinsTrimmedFields) {
  zi::Request r;
  r.put_decimal(zi::rq::kFunction, 2, 6);
  r.put_text(zi::rq::kFilePath, 60, "/data/dir", 9);
  r.put_text(zi::rq::kFileName, 20, "a.txt", 5);
  char out[128];
  ASSERT_TRUE(zi::request_file_path(r, out, sizeof out));
  EXPECT_STREQ("/data/dir/a.txt", out);
  zi::Request e;
  e.put_decimal(zi::rq::kFunction, 2, 6);
  e.put_text(zi::rq::kFilePath, 60, "", 0);
  e.put_text(zi::rq::kFileName, 20, "a.txt", 5);
  ASSERT_TRUE(zi::request_file_path(e, out, sizeof out));
  EXPECT_STREQ("a.txt", out);  // the current directory, as the base module reads it
}

// --- the base frame -------------------------------------------------------

// A stand-in for the base module: keeps the frame and answers as told.
struct FakeBase {
  static std::string frame;
  static int calls;
  static std::int32_t rc;
  static std::string answer;  // replaces the frame when not empty
  static std::int32_t call(const zi::Target &, char *f) {
    ++calls;
    frame.assign(f, zi::bf::kSize);
    if (!answer.empty()) std::memcpy(f, answer.data(), answer.size());
    return rc;
  }
  static void reset() {
    frame.clear();
    calls = 0;
    rc = 0;
    answer.clear();
  }
};
std::string FakeBase::frame;
int FakeBase::calls = 0;
std::int32_t FakeBase::rc = 0;
std::string FakeBase::answer;

char g_handle_storage[32];
const zi::Target kFake = {reinterpret_cast<zelmo_param *>(g_handle_storage), nullptr,
                          FakeBase::call};
const zi::Target kNullTarget = {nullptr, nullptr, FakeBase::call};

std::string data_of(const std::string &frame) {
  int n = std::stoi(frame.substr(zi::bf::kLength, 5));
  return frame.substr(zi::bf::kData, static_cast<std::size_t>(n));
}

class IntstdFrame : public ::testing::Test {
 protected:
  void SetUp() override { FakeBase::reset(); }
};

TEST_F(IntstdFrame, DataAreaPerFunction) {
  char out[64];
  std::int32_t cap = sizeof out;
  zi::encriptar_data(kFake, 1, 10, "ABCDEFGHIJ", &cap, out);
  ASSERT_EQ(1, FakeBase::calls);
  EXPECT_EQ("080101", FakeBase::frame.substr(0, 6));
  EXPECT_EQ("00000", FakeBase::frame.substr(70, 5));
  EXPECT_EQ("00016ABCDEFGHIJ      " + std::string(16, '\0'), data_of(FakeBase::frame));

  // Trailing NULs of clear data become padding; ciphertext stays as it is.
  FakeBase::reset();
  cap = sizeof out;
  zi::encriptar_data(kFake, 1, 4, std::string("AB\0\0", 4).c_str(), &cap, out);
  EXPECT_EQ("00008AB      ", data_of(FakeBase::frame).substr(0, 13));
  FakeBase::reset();
  cap = sizeof out;
  zi::descifrar_data(kFake, 1, 8, std::string("12345\0\0\0", 8).c_str(), &cap, out);
  EXPECT_EQ(std::string("0000812345\0\0\0", 13), data_of(FakeBase::frame).substr(0, 13));

  // Record MAC with no position: "XXXXX", the MAC slot spaces.
  FakeBase::reset();
  char rec[20];
  std::memset(rec, 'r', sizeof rec);
  char mac[8];
  zi::gen_mac_registro(kFake, 1, 1, 0, rec, 20, -1, mac);
  EXPECT_EQ("XXXXX        00020" + std::string(20, 'r'), data_of(FakeBase::frame));
  FakeBase::reset();
  zi::gen_mac_registro(kFake, 1, 1, 0, rec, 20, 12, nullptr);
  EXPECT_EQ("00012        00020", data_of(FakeBase::frame).substr(0, 18));
  // A MAC check carries the given MAC in the slot (the base module reads it
  // only without a position); with none the slot stays zero bytes.
  const struct {
    std::int32_t position;
    const char *mac;
    std::string head;
  } checks[] = {
      {-1, "MACMACMA", "XXXXXMACMACMA00020"},
      {12, "MACMACMA", "00012MACMACMA00020"},
      {12, nullptr, "00012" + std::string(8, '\0') + "00020"},
  };
  for (const auto &c : checks) {
    FakeBase::reset();
    zi::val_mac_registro(kFake, 1, 1, 0, rec, 20, c.position, c.mac);
    EXPECT_EQ(c.head, data_of(FakeBase::frame).substr(0, 18)) << c.position;
  }

  // File MAC: 60 + 20 padded fields, "-0001" for no position.
  FakeBase::reset();
  zi::gen_mac_archivo(kFake, 1, 0, "/tmp", "f.dat", -1, mac);
  std::string d = data_of(FakeBase::frame);
  ASSERT_EQ(93u, d.size());
  EXPECT_EQ("/tmp" + std::string(56, ' ') + "f.dat" + std::string(15, ' ') + "-0001", d.substr(0, 85));
  EXPECT_EQ("060102", FakeBase::frame.substr(0, 6));  // method always 2

  // MAC and encipher: the data and five zero bytes.
  FakeBase::reset();
  char buf[32] = "abc";
  std::int32_t len = 3;
  zi::mac_y_encriptar(kFake, 1, 1, 0, &len, buf, 0, nullptr);
  EXPECT_EQ(std::string("abc\0\0\0\0\0", 8), data_of(FakeBase::frame));

  // Re-encipher data: new blocks, then the length and padded data.
  FakeBase::reset();
  std::int32_t olen = 0;
  zi::cambiar_basedata(kFake, 1, 3, "xyz", &olen, out);
  d = data_of(FakeBase::frame);
  ASSERT_EQ(69u + 16u, d.size());
  EXPECT_EQ("00008xyz     ", d.substr(64, 13));
}

TEST_F(IntstdFrame, KeyBlocksFollowFunctionAndExtension) {
  // Function 1 with ext 2 carries the domain slots, function 2 with ext 2
  // carries the base slots and the domain slots as new blocks.
  char pwd[9] = "secret12";
  const char src[] = "domain record for the password keys.....";
  zi::generar_cryppass(kFake, 2, 1, pwd, 1, sizeof src - 1, src);
  std::string f1 = FakeBase::frame;
  FakeBase::reset();
  zi::validar_cryppass(kFake, 2, 1, "ABCDEFGH", "STOREDVV", 1, sizeof src - 1, src);
  std::string f2 = FakeBase::frame;
  EXPECT_EQ(f1.substr(zi::bf::kBlocks, 64), data_of(f2).substr(0, 64));
  EXPECT_NE(f1.substr(zi::bf::kBlocks, 64), f2.substr(zi::bf::kBlocks, 64));
  EXPECT_EQ("ABCDEFGHSTOREDVV", data_of(f2).substr(64, 16));
  // Password groups and MAC groups never share base blocks.
  FakeBase::reset();
  char rec[20] = {};
  zi::gen_mac_registro(kFake, 1, 1, 0, rec, 20, 0, nullptr);
  EXPECT_NE(f2.substr(zi::bf::kBlocks, 64), FakeBase::frame.substr(zi::bf::kBlocks, 64));
}

TEST_F(IntstdFrame, ConversionErrors) {
  zi::Slots s;
  zi::Frame f;
  for (int fn : {0, 11, 12, 13, 16}) {
    zi::Request r;
    r.put_decimal(zi::rq::kFunction, 2, fn);
    r.put_decimal(zi::rq::kExt, 2, 1);
    EXPECT_EQ(ZELMO_ERR_UNKNOWN_FUNCTION, zi::build_frame(r, s, f)) << fn;
  }
  zi::Request bad;
  bad.put(0, "08O1010001", 10);  // a letter O in the header
  EXPECT_EQ(ZELMO_ERR_NOT_DIGITS, zi::execute(bad, kFake));
  EXPECT_EQ(0, FakeBase::calls);
  EXPECT_EQ(std::string("99211"), std::string(reinterpret_cast<const char *>(bad.view(11, 5)), 5));
  zi::Request none;
  none.put(0, "0102010001", 10);  // password, ext 2, domain '\0'
  EXPECT_EQ(ZELMO_ERR_NO_KEY, zi::execute(none, kFake));
}

TEST_F(IntstdFrame, AnswerStatusAndCode) {
  zi::Request r;
  r.put_decimal(zi::rq::kFunction, 2, 2);
  zi::Frame f;
  std::memset(f.v, 0, sizeof f.v);
  f.used = sizeof f.v;
  std::memcpy(f.v + zi::bf::kStatus, "00000", 5);
  // The base module refused without touching the frame.
  EXPECT_EQ(116, zi::read_answer(r, f, 116));
  EXPECT_FALSE(r.status_ok());
  std::memcpy(f.v + zi::bf::kStatus, "01001", 5);
  EXPECT_EQ(1, zi::read_answer(r, f, 1));
  std::memcpy(f.v + zi::bf::kStatus, "01104", 5);
  EXPECT_EQ(104, zi::read_answer(r, f, 0));
  std::memcpy(f.v + zi::bf::kStatus, "01x04", 5);
  EXPECT_EQ(ZELMO_ERR_NOT_DIGITS, zi::read_answer(r, f, 0));
  // A success whose length lies.
  zi::Request d;
  d.put_decimal(zi::rq::kFunction, 2, 8);
  d.put_decimal(zi::rq::kDataLen, 5, 16);
  std::memcpy(f.v + zi::bf::kStatus, "0000099999", 10);
  EXPECT_EQ(ZELMO_ERR_NOT_DIGITS, zi::read_answer(d, f, 0));
  std::memcpy(f.v + zi::bf::kLength, "00010", 5);  // shorter than 5 + 2P
  EXPECT_EQ(ZELMO_ERR_NOT_DIGITS, zi::read_answer(d, f, 0));
  // A sealed record longer than (n + 18) rounded up to 8, the room the
  // caller's buffer is sized for: 3 bytes seal into 24.
  const struct {
    const char *length;
    int want;
  } sealed[] = {{"00024", 0}, {"00032", ZELMO_ERR_NOT_DIGITS}, {"08192", ZELMO_ERR_NOT_DIGITS}};
  for (const auto &c : sealed) {
    zi::Request me;
    me.put_decimal(zi::rq::kFunction, 2, 14);
    me.put_decimal(zi::rq::kMeLen, 5, 3);
    std::memcpy(f.v + zi::bf::kStatus, "00000", 5);
    std::memcpy(f.v + zi::bf::kLength, c.length, 5);
    EXPECT_EQ(c.want, zi::read_answer(me, f, 0)) << c.length;
  }
}

TEST_F(IntstdFrame, DecipheredTextEndsAtItsFirstNul) {
  // The stand-in answers function 9 with "HELLO" and NULs in the result.
  char out[16];
  std::int32_t cap = sizeof out;
  std::string ans(zi::bf::kSize, '\0');
  std::memcpy(&ans[0], "090101", 6);
  std::memcpy(&ans[70], "0000000021", 10);  // status, code, length 21
  std::memcpy(&ans[80], "00008CIPHERTXHELLO", 18);
  FakeBase::answer = ans;
  EXPECT_EQ(0, zi::descifrar_data(kFake, 1, 8, "CIPHERTX", &cap, out));
  EXPECT_EQ(5, cap);
  EXPECT_EQ(0, std::memcmp(out, "HELLO", 5));
  cap = 3;
  EXPECT_EQ(ZELMO_ERR_BUFFER_TOO_SMALL, zi::descifrar_data(kFake, 1, 8, "CIPHERTX", &cap, out));
  EXPECT_EQ(5, cap);  // the size needed
}

// Arguments the record has no room for, NULLs and negative numbers: 116
// (or -1/-2), 211 for a negative number that its header field still holds
// ("%02d", "%05d" give a '-'), 299 for a negative domain (no key row);
// never a call to the base module.
TEST_F(IntstdFrame, BadArgumentsNeverReachTheBase) {
  char pwd[9] = "password";
  char shortpwd[8] = "passwor";
  char rec[9000] = {};
  char out[8200];
  char mac[8] = {};
  std::int32_t cap = 16, len = 3, big = 8175, dlen = 8188, neg = -1;
  std::string path61(61, 'p'), name21(21, 'n');
  const std::string src_big(8691, 's');
  const struct {
    const char *what;
    std::int32_t want;
    std::function<std::int32_t()> call;
  } cases[] = {
      {"null handle", 116, [&] { return zi::generar_cryppass(kNullTarget, 1, 1, pwd, 0, 0, nullptr); }},
      {"7-char password", 116, [&] { return zi::generar_cryppass(kFake, 1, 1, shortpwd, 0, 0, nullptr); }},
      {"ext 2 without src", 116, [&] { return zi::generar_cryppass(kFake, 2, 1, pwd, 1, 0, nullptr); }},
      {"src over 8690", 116, [&] { return zi::generar_cryppass(kFake, 2, 1, pwd, 1, 8691, src_big.c_str()); }},
      {"negative src_len", 116, [&] { return zi::generar_cryppass(kFake, 2, 1, pwd, 1, -1, "x"); }},
      {"domain 10", 116, [&] { return zi::generar_cryppass(kFake, 2, 1, pwd, 10, 0, "x"); }},
      {"ext -1", 211, [&] { return zi::generar_cryppass(kFake, -1, 1, pwd, 0, 0, nullptr); }},
      {"ext -9", 211, [&] { return zi::gen_mac_registro(kFake, -9, 1, 0, rec, 20, 0, nullptr); }},
      {"ext -10", 116, [&] { return zi::gen_mac_registro(kFake, -10, 1, 0, rec, 20, 0, nullptr); }},
      {"ext 100", 116, [&] { return zi::encriptar_data(kFake, 100, 8, rec, &cap, out); }},
      {"method -1", 211, [&] { return zi::val_mac_registro(kFake, 1, -1, 0, rec, 20, 0, nullptr); }},
      {"file ext -2", 211, [&] { return zi::gen_mac_archivo(kFake, -2, 0, "/tmp", "f", 0, nullptr); }},
      {"domain -1", 299, [&] { return zi::cambiar_basepass(kFake, 1, 1, pwd, out, -1, 0, nullptr); }},
      {"record domain -3", 299, [&] { return zi::gen_mac_registro(kFake, 2, 2, -3, rec, 20, 0, nullptr); }},
      {"file domain -1", 299, [&] { return zi::val_mac_archivo(kFake, 2, -1, "/tmp", "f", 0, mac); }},
      {"record length -20", 211, [&] { return zi::gen_mac_registro(kFake, 1, 1, 0, rec, -20, 0, nullptr); }},
      {"data length -11", 211, [&] { return zi::descifrar_data(kFake, 1, -11, rec, &cap, out); }},
      {"basedata length -6", 211, [&] { return zi::cambiar_basedata(kFake, 1, -6, rec, &cap, out); }},
      {"record length -10020", 116, [&] { return zi::gen_mac_registro(kFake, 1, 1, 0, rec, -10020, 0, nullptr); }},
      {"null stored", 116, [&] { return zi::validar_cryppass(kFake, 1, 1, pwd, nullptr, 0, 0, nullptr); }},
      {"null out", 116, [&] { return zi::cambiar_basepass(kFake, 1, 1, pwd, nullptr, 1, 0, nullptr); }},
      {"record null", 116, [&] { return zi::gen_mac_registro(kFake, 1, 1, 0, nullptr, 10, 0, nullptr); }},
      {"record negative", 116, [&] { return zi::gen_mac_registro(kFake, 1, 1, 0, rec, -1, 0, nullptr); }},
      {"record over 8174", 116, [&] { return zi::gen_mac_registro(kFake, 1, 1, 0, rec, 8175, 0, nullptr); }},
      {"position -2", 116, [&] { return zi::gen_mac_registro(kFake, 1, 1, 0, rec, 20, -2, mac); }},
      {"position -1 no macOut", 116, [&] { return zi::gen_mac_registro(kFake, 1, 1, 0, rec, 20, -1, nullptr); }},
      {"val -1 no mac", 116, [&] { return zi::val_mac_registro(kFake, 1, 1, 0, rec, 20, -1, nullptr); }},
      {"dominio n 40", 116, [&] { return zi::gen_mac_reg_dominio(kFake, rec, 40); }},
      {"path over 60", 116, [&] { return zi::gen_mac_archivo(kFake, 1, 0, path61.c_str(), "f", 0, nullptr); }},
      {"name over 20", 116, [&] { return zi::gen_mac_archivo(kFake, 1, 0, "/tmp", name21.c_str(), 0, nullptr); }},
      {"null name", 116, [&] { return zi::val_mac_archivo(kFake, 1, 0, "/tmp", nullptr, 0, mac); }},
      {"file val -1 no mac", 116, [&] { return zi::val_mac_archivo(kFake, 1, 0, "/tmp", "f", -1, nullptr); }},
      {"data over room", 116, [&] { return zi::encriptar_data(kFake, 1, 4089, rec, &cap, out); }},
      {"data 8192", 116, [&] { return zi::encriptar_data(kFake, 1, 8192, rec, &cap, out); }},
      {"data negative", 116, [&] { return zi::descifrar_data(kFake, 1, -8, rec, &cap, out); }},
      {"capacity negative", 116, [&] { return zi::encriptar_data(kFake, 1, 8, rec, &neg, out); }},
      {"null outLen", 116, [&] { return zi::encriptar_data(kFake, 1, 8, rec, nullptr, out); }},
      {"hex 24", -1, [&] { return zi::descifrar_data2(kFake, 1, 24, "00112233445566778899AABB", &cap, out); }},
      {"hex 1040", -2, [&] { return zi::descifrar_data2(kFake, 1, 1040, rec, &cap, out); }},
      {"hex negative", -1, [&] { return zi::descifrar_data2(kFake, 1, -16, rec, &cap, out); }},
      {"hex -5", -1, [&] { return zi::descifrar_data2(kFake, 1, -5, rec, &cap, out); }},
      {"basedata over room", 116, [&] { return zi::cambiar_basedata(kFake, 1, 4057, rec, &cap, out); }},
      {"mac_y_enc over room", 116, [&] { return zi::mac_y_encriptar(kFake, 1, 1, 0, &big, rec, 0, nullptr); }},
      {"desc_y_mac over room", 116, [&] { return zi::descifra_y_mac(kFake, 1, 1, 0, &dlen, rec, 0, nullptr); }},
      {"mac_y_enc length -7", 211, [&] { std::int32_t n = -7; return zi::mac_y_encriptar(kFake, 1, 1, 0, &n, rec, 0, nullptr); }},
      {"mac_y_enc null len", 116, [&] { return zi::mac_y_encriptar(kFake, 1, 1, 0, nullptr, rec, 0, nullptr); }},
      {"mac_y_enc src over 509", 116, [&] { return zi::mac_y_encriptar(kFake, 1, 1, 0, &len, rec, 510, rec); }},
      {"mac_y_enc ext 2 no src", 116, [&] { return zi::mac_y_encriptar(kFake, 2, 1, 0, &len, rec, 0, nullptr); }},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.want, c.call()) << c.what;
    EXPECT_EQ(0, FakeBase::calls) << c.what;
  }
  EXPECT_EQ(0, std::memcmp(pwd, "password", 8));  // untouched
}

}  // namespace

namespace {

// The four key blocks a request's frame carries (slots 4-7 for the MAC
// functions under extension 2, else slots 0-3).
std::string frame_blocks(const zi::Slots &s, int ext) {
  const unsigned char *b = ext == 2 ? s.v[4] : s.v[0];
  return std::string(reinterpret_cast<const char *>(b), 4 * zi::kSlotSize);
}

}  // namespace

// The keyed MD2 mixes one key block into another (Bb XOR Ba, B3 XOR B0): at
// every offset the four blocks of every MAC combination carry four
// different bytes, and no byte is zero, when the caller's fields (a domain
// record, a file's head) are all blank or all zero.
TEST(IntstdKeyTables, MacBlocksDifferAtEveryOffsetForBlankOrZeroFields) {
  const std::string tmp = testsys::make_temp_dir("intstd_mac_blocks");
  ASSERT_FALSE(tmp.empty());
  std::size_t count = 0;
  const zi::SlotRow *rows = zi::slot_rows(&count);
  int checked = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const zi::SlotRow &row = rows[i];
    if (row.function < 4 || row.function > 7) continue;
    if (row.function <= 5 && row.domain == 3) continue;  // no file: 210
    for (char fill : {' ', '\0'}) {
      const std::string record(400, fill);
      zi::Request r;
      fill_request(r, row.function, row.ext, row.domain, record);
      if (row.function >= 6) {
        std::FILE *f = std::fopen(testsys::join(tmp, "head").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(record.data(), 1, 60, f);
        std::fclose(f);
        r.put_decimal(zi::rq::kFileDomain, 1, row.domain);
        r.put_text(zi::rq::kFilePath, 60, tmp.c_str(), tmp.size());
        r.put_text(zi::rq::kFileName, 20, "head", 4);
        r.put(zi::rq::kFilePosition, "-0001", 5);
      }
      zi::Slots s;
      ASSERT_EQ(0, zi::assemble_slots(r, &s)) << i;
      const std::string b = frame_blocks(s, row.ext);
      // File MACs of domains 1 and 2 have no domain record: their fields
      // are zero bytes whatever the caller holds.
      const bool fields_in_blocks = row.ext == 2 && row.domain != 0;
      const bool fields_blank =
          fill == ' ' && !(row.function >= 6 && (row.domain == 1 || row.domain == 2));
      for (int off = 0; off < zi::kSlotSize; ++off) {
        for (int x = 0; x < 4; ++x) {
          unsigned char bx = static_cast<unsigned char>(b[16 * x + off]);
          if (fields_blank || !fields_in_blocks) {
            EXPECT_NE(0, bx) << "row " << i << " block " << x;
          }
          for (int y = x + 1; y < 4; ++y)
            EXPECT_NE(b[16 * x + off], b[16 * y + off])
                << "row " << i << " (" << row.function << "/" << int(row.ext) << "/"
                << int(row.domain) << ") blocks " << x << "," << y << " offset " << off
                << " fill " << int(fill);
        }
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 40);
  testsys::remove_tree(tmp);
}

// Function 10 re-enciphers data to the blocks that function 9 with
// extension 2 takes as its header blocks, in both directions of function 10.
TEST(IntstdKeyTables, ReencipheredDataBlocksAreTheDecipheringBlocks) {
  auto slots_of = [](int function, int ext, zi::Slots *s) {
    zi::Request r;
    fill_request(r, function, ext, 0, "");
    return zi::assemble_slots(r, s);
  };
  zi::Slots nine, ten1, ten2, eight;
  ASSERT_EQ(0, slots_of(9, 2, &nine));
  ASSERT_EQ(0, slots_of(10, 1, &ten1));
  ASSERT_EQ(0, slots_of(10, 2, &ten2));
  ASSERT_EQ(0, slots_of(8, 1, &eight));
  EXPECT_EQ(0, std::memcmp(nine.v[0], ten1.v[4], 4 * zi::kSlotSize));
  EXPECT_EQ(0, std::memcmp(nine.v[0], ten2.v[4], 4 * zi::kSlotSize));
  EXPECT_EQ(0, std::memcmp(eight.v[0], ten1.v[0], 4 * zi::kSlotSize));
}
