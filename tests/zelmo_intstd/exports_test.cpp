// Both libraries together through the exports an application calls: every
// case runs once with a key handle (zelmo_*) and once with the key-file path
// (zelmof_*), against real key files.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "common/util.h"
#include "convert.h"
#include "handle.h"
#include "key_assembly.h"
#include "zelmo.h"

namespace {

using Bytes = std::string;

// The length is passed on its own because ciphertext and binary MACs can hold NUL bytes, where a
// string built from the pointer alone would end early.
Bytes B(const char *s, std::size_t n) { return Bytes(s, n); }

// A key file is just 8 bytes: the master key in its enciphered form, not the clear key. A test
// that wrote the clear bytes would work under a different key.
void write_key_file(const std::string &path, const unsigned char master[8]) {
  unsigned char enc[8];
  zelmo::encipher_master_key(master, enc);
  testutil::write_file(path, Bytes(reinterpret_cast<char *>(enc), 8));
}

// One way to reach the operations: a handle or a key-file path.
struct Via {
  // The switch for the whole struct: while h is null every method takes the zelmof_* call with
  // path, otherwise the zelmo_* call with h, and path is then ignored. Via does not own the
  // handle; the fixture frees it.
  zelmo_param *h = nullptr;
  std::string path;

  // A null src becomes length 0 with a null pointer, the form for calls without a domain record.
  // The result replaces the first 8 characters of pwd, so callers read it back by length, not as
  // text.
  int32_t gen_pass(int32_t ext, char *pwd, int32_t dom, const Bytes *src) const {
    int32_t sl = src ? static_cast<int32_t>(src->size()) : 0;
    const char *s = src ? src->data() : nullptr;
    return h ? zelmo_generar_cryppass(h, ext, 1, pwd, dom, sl, s)
             : zelmof_generar_cryppass(path.c_str(), ext, 1, pwd, dom, sl, s);
  }
  // Returns 0 for a match and 1 for a mismatch; higher codes mean the call itself was refused. The
  // tests tell these apart, so a plain check for nonzero would be too weak.
  int32_t val_pass(int32_t ext, const char *pwd, const char *stored, int32_t dom,
                   const Bytes *src) const {
    int32_t sl = src ? static_cast<int32_t>(src->size()) : 0;
    const char *s = src ? src->data() : nullptr;
    return h ? zelmo_validar_cryppass(h, ext, 1, pwd, stored, dom, sl, s)
             : zelmof_validar_cryppass(path.c_str(), ext, 1, pwd, stored, dom, sl, s);
  }
  int32_t change_pass(int32_t ext, const char *value, char *out, int32_t dom,
                      const Bytes *src) const {
    int32_t sl = src ? static_cast<int32_t>(src->size()) : 0;
    const char *s = src ? src->data() : nullptr;
    return h ? zelmo_cambiar_basepass(h, ext, 1, value, out, dom, sl, s)
             : zelmof_cambiar_basepass(path.c_str(), ext, 1, value, out, dom, sl, s);
  }
  // With pos at 0 or above the 8 MAC bytes overwrite rec at that zero-based offset and mac may be
  // null. With pos -1 rec stays as it is and the MAC goes to mac.
  int32_t gen_mac(int32_t ext, int32_t m, int32_t dom, Bytes &rec, int32_t pos, char *mac) const {
    return h ? zelmo_gen_mac_registro(h, ext, m, dom, &rec[0], static_cast<int32_t>(rec.size()), pos, mac)
             : zelmof_gen_mac_registro(path.c_str(), ext, m, dom, &rec[0],
                                       static_cast<int32_t>(rec.size()), pos, mac);
  }
  int32_t val_mac(int32_t ext, int32_t m, int32_t dom, const Bytes &rec, int32_t pos,
                  const char *mac) const {
    return h ? zelmo_val_mac_registro(h, ext, m, dom, rec.data(), static_cast<int32_t>(rec.size()), pos, mac)
             : zelmof_val_mac_registro(path.c_str(), ext, m, dom, rec.data(),
                                       static_cast<int32_t>(rec.size()), pos, mac);
  }
  int32_t gen_dom(Bytes &rec) const {
    return h ? zelmo_gen_mac_reg_dominio(h, &rec[0], static_cast<int32_t>(rec.size()))
             : zelmof_gen_mac_reg_dominio(path.c_str(), &rec[0], static_cast<int32_t>(rec.size()));
  }
  int32_t val_dom(const Bytes &rec) const {
    return h ? zelmo_val_mac_reg_dominio(h, rec.data(), static_cast<int32_t>(rec.size()))
             : zelmof_val_mac_reg_dominio(path.c_str(), rec.data(), static_cast<int32_t>(rec.size()));
  }
  int32_t gen_file(int32_t ext, int32_t dom, const std::string &dir, const char *name,
                   int32_t pos, char *mac) const {
    return h ? zelmo_gen_mac_archivo(h, ext, dom, dir.c_str(), name, pos, mac)
             : zelmof_gen_mac_archivo(path.c_str(), ext, dom, dir.c_str(), name, pos, mac);
  }
  int32_t val_file(int32_t ext, int32_t dom, const std::string &dir, const char *name,
                   int32_t pos, const char *mac) const {
    return h ? zelmo_val_mac_archivo(h, ext, dom, dir.c_str(), name, pos, mac)
             : zelmof_val_mac_archivo(path.c_str(), ext, dom, dir.c_str(), name, pos, mac);
  }
  // len goes in as the capacity of out and comes back as the length of the result. Only success
  // trims out to it; after a failure out keeps its cap bytes, so a test can look at what was
  // written before the error.
  int32_t enc(int32_t ext, const Bytes &in, Bytes *out, int32_t cap = 8200) const {
    out->assign(static_cast<std::size_t>(cap), '\0');
    int32_t len = cap;
    int32_t rc = h ? zelmo_encriptar_data(h, ext, static_cast<int32_t>(in.size()), in.data(), &len, &(*out)[0])
                   : zelmof_encriptar_data(path.c_str(), ext, static_cast<int32_t>(in.size()), in.data(), &len, &(*out)[0]);
    if (rc == 0) out->resize(static_cast<std::size_t>(len));
    return rc;
  }
  int32_t dec(int32_t ext, const Bytes &in, Bytes *out) const {
    out->assign(8200, '\0');
    int32_t len = 8200;
    int32_t rc = h ? zelmo_descifrar_data(h, ext, static_cast<int32_t>(in.size()), in.data(), &len, &(*out)[0])
                   : zelmof_descifrar_data(path.c_str(), ext, static_cast<int32_t>(in.size()), in.data(), &len, &(*out)[0]);
    if (rc == 0) out->resize(static_cast<std::size_t>(len));
    return rc;
  }
  int32_t dec2(int32_t ext, const std::string &hex, Bytes *out) const {
    out->assign(8200, '\0');
    int32_t len = 8200;
    int32_t rc = h ? zelmo_descifrar_data2(h, ext, static_cast<int32_t>(hex.size()), hex.data(), &len, &(*out)[0])
                   : zelmof_descifrar_data2(path.c_str(), ext, static_cast<int32_t>(hex.size()), hex.data(), &len, &(*out)[0]);
    if (rc == 0) out->resize(static_cast<std::size_t>(len));
    return rc;
  }
  // Here len goes in as 0, not as a capacity as in enc and dec, and the call still succeeds. It
  // only carries the result length out, so nothing tells the library how big the buffer is and
  // 8200 bytes have to be enough.
  int32_t rebase(int32_t ext, const Bytes &in, Bytes *out) const {
    out->assign(8200, '\0');
    int32_t len = 0;
    int32_t rc = h ? zelmo_cambiar_basedata(h, ext, static_cast<int32_t>(in.size()), in.data(), &len, &(*out)[0])
                   : zelmof_cambiar_basedata(path.c_str(), ext, static_cast<int32_t>(in.size()), in.data(), &len, &(*out)[0]);
    if (rc == 0) out->resize(static_cast<std::size_t>(len));
    return rc;
  }
  // MAC-and-encipher (14) or decipher-and-MAC (15) of buf in place.
  int32_t crypt(bool mac_first, Bytes *buf) const {
    // Taken before the resize, since the call needs the length of the data and not of the enlarged
    // buffer. Enciphering adds 18 bytes and rounds up to a multiple of 8, at most 25 more, so 32
    // spare bytes are enough: 3 bytes become 21, then 24.
    int32_t len = static_cast<int32_t>(buf->size());
    buf->resize(buf->size() + 32);
    int32_t rc;
    if (mac_first)
      rc = h ? zelmo_mac_y_encriptar(h, 1, 1, 0, &len, &(*buf)[0], 0, nullptr)
             : zelmof_mac_y_encriptar(path.c_str(), 1, 1, 0, &len, &(*buf)[0], 0, nullptr);
    else
      rc = h ? zelmo_descifra_y_mac(h, 1, 1, 0, &len, &(*buf)[0], 0, nullptr)
             : zelmof_descifra_y_mac(path.c_str(), 1, 1, 0, &len, &(*buf)[0], 0, nullptr);
    // After a failure buf stays 32 bytes longer than it was, so a caller that wants to compare it
    // must cut it to the old length first.
    if (rc == 0) buf->resize(static_cast<std::size_t>(len));
    return rc;
  }
};

std::string hex(const Bytes &b) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not turn into negative indexes.
  // For example 0xA7 gives d[10] and d[7], "A7".
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A domain record long enough for the fields of every domain.
Bytes domain_record(char seed) {
  Bytes r(400, ' ');
  // The remainder is 0 to 42, so every byte lies between '0' and 'Z' and the record is printable.
  // Neighbouring seeds differ in every position: 'p' (112) starts with 48 + 26 = 'J', 'q' with
  // 'K'.
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>('0' + (seed + i * 7) % 43);
  return r;
}

// The parameter is true for the handle run and false for the key-file run. Each case gets its own
// directory with two key files of different master keys, so no case sees files another one
// changed.
class Exports : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, zelmo_setenv(0, dir.path().c_str(), 'E'));
    const unsigned char master[8] = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};
    const unsigned char other[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    keyfile = dir.file("master.key");
    other_keyfile = dir.file("other.key");
    write_key_file(keyfile, master);
    write_key_file(other_keyfile, other);
    via.path = keyfile;
    // In the key-file run via.h stays null, and that alone sends every call of the case through
    // the path.
    if (GetParam()) {
      ASSERT_EQ(0, zelmo_set_keyfile(keyfile.c_str(), &handle));
      via.h = handle;
    }
  }
  void TearDown() override {
    // The key-file run has no handle, and freeing null returns 116, which would fail the
    // expectation.
    if (handle) {
      EXPECT_EQ(0, zelmo_free_keyfile(handle));
    }
  }

  testutil::TempDir dir;
  std::string keyfile, other_keyfile;
  zelmo_param *handle = nullptr;
  Via via;
};

TEST_P(Exports, PasswordsEncipherValidateAndReencipher) {
  const Bytes src = domain_record('p');
  char pwd[16] = "Secreto1";
  ASSERT_EQ(0, via.gen_pass(1, pwd, 0, nullptr));
  const Bytes stored = B(pwd, 8);
  EXPECT_NE("Secreto1", stored);
  EXPECT_EQ(0, via.val_pass(1, "Secreto1", stored.data(), 0, nullptr));
  EXPECT_EQ(1, via.val_pass(1, "Secreto2", stored.data(), 0, nullptr));
  Bytes changed = stored;
  // A single changed bit in the stored form must be enough for a mismatch, which is 1 and not an
  // error code.
  changed[3] ^= 0x01;
  EXPECT_EQ(1, via.val_pass(1, "Secreto1", changed.data(), 0, nullptr));
  // Only the first 8 characters count.
  EXPECT_EQ(0, via.val_pass(1, "Secreto1 and more", stored.data(), 0, nullptr));

  for (int dom : {0, 1, 5, 6}) {
    SCOPED_TRACE(dom);
    // The input-key form under the domain's keys validates against the
    // stored form.
    char v[16] = "Secreto1";
    // Extension 2 makes the input-key form, which depends on the domain and its record. Validation
    // with extension 2 takes that form in place of the clear password and compares it with the
    // stored form made under extension 1.
    ASSERT_EQ(0, via.gen_pass(2, v, dom, &src));
    const Bytes input = B(v, 8);
    EXPECT_EQ(0, via.val_pass(2, input.data(), stored.data(), dom, &src));
    Bytes bad = input;
    bad[0] ^= 0x40;
    EXPECT_EQ(1, via.val_pass(2, bad.data(), stored.data(), dom, &src));
    if (dom == 0) continue;  // no re-encipherment for domain 0
    // Stored form to input-key form and back.
    char there[8], back[8];
    // Extension 1 turns the stored form into the input-key form and extension 2 turns it back. The
    // buffers have exactly 8 bytes, so the library must not add a terminator.
    ASSERT_EQ(0, via.change_pass(1, stored.data(), there, dom, &src));
    ASSERT_EQ(0, via.change_pass(2, there, back, dom, &src));
    EXPECT_EQ(stored, B(back, 8));
    if (dom != 6) {  // function 3 takes only the first field of domain 6
      EXPECT_EQ(input, B(there, 8));
    }
  }
  // Another domain record gives another input-key form.
  char v1[16] = "Secreto1", v2[16] = "Secreto1";
  const Bytes src2 = domain_record('q');
  ASSERT_EQ(0, via.gen_pass(2, v1, 1, &src));
  ASSERT_EQ(0, via.gen_pass(2, v2, 1, &src2));
  EXPECT_NE(B(v1, 8), B(v2, 8));

  char p3[16] = "Secreto1";
  EXPECT_EQ(299, via.gen_pass(2, p3, 3, &src));
  // v1 serves only as an output buffer here; its earlier value has already been compared. Domain 0
  // has no re-encipherment and is refused, which is why the loop above skips it.
  EXPECT_EQ(299, via.change_pass(1, stored.data(), v1, 0, &src));
  char p7[16] = "Secret7";
  // Seven characters are one too few. The refusal must come before anything is written, so the
  // caller's buffer still holds the password.
  EXPECT_EQ(116, via.gen_pass(1, p7, 0, nullptr));
  EXPECT_STREQ("Secret7", p7);
}

TEST_P(Exports, RecordMacsOverExtensionsMethodsAndDomains) {
  // The order matters: the four extension 1 entries come first, and the comparison of MACs below
  // starts at index 4. A new extension 1 case has to move that start too.
  const struct {
    int ext, method, domain;
  } cases[] = {{1, 1, 0}, {1, 2, 0}, {1, 1, 5}, {1, 2, 6}, {2, 1, 0}, {2, 2, 0},
               {2, 1, 1}, {2, 2, 2}, {2, 1, 5}, {2, 2, 6}};
  std::vector<Bytes> macs;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.ext << "/" << c.method << "/" << c.domain);
    const Bytes rec0 = domain_record('r');
    Bytes rec = rec0;
    // The slot is bytes 120 to 127. It held record data while the MAC was made and holds the MAC
    // when it is validated, so the slot's own content must not affect the result.
    ASSERT_EQ(0, via.gen_mac(c.ext, c.method, c.domain, rec, 120, nullptr));
    EXPECT_EQ(rec0.substr(0, 120), rec.substr(0, 120));
    EXPECT_EQ(rec0.substr(128), rec.substr(128));
    EXPECT_NE(rec0.substr(120, 8), rec.substr(120, 8));
    EXPECT_EQ(0, via.val_mac(c.ext, c.method, c.domain, rec, 120, nullptr));
    Bytes bad = rec;
    bad[5] ^= 0x01;
    EXPECT_EQ(1, via.val_mac(c.ext, c.method, c.domain, bad, 120, nullptr));

    char mac[8];
    Bytes whole = rec0;
    // With -1 there is no slot, so the record must come back unchanged.
    ASSERT_EQ(0, via.gen_mac(c.ext, c.method, c.domain, whole, -1, mac));
    EXPECT_EQ(rec0, whole);
    EXPECT_EQ(0, via.val_mac(c.ext, c.method, c.domain, rec0, -1, mac));
    mac[7] ^= 0x01;
    EXPECT_EQ(1, via.val_mac(c.ext, c.method, c.domain, rec0, -1, mac));
    // Restores the bit flipped for the mismatch check, because this MAC is still tested for
    // hexadecimal digits and kept for the comparison after the loop.
    mac[7] ^= 0x01;
    if (c.method == 1) {  // DES MACs are hexadecimal text
      for (char ch : B(mac, 8)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)));
    }
    macs.push_back(B(mac, 8));
  }
  // Under extension 2 every domain has its own keys.
  for (std::size_t i = 4; i < macs.size(); ++i)
    for (std::size_t j = i + 1; j < macs.size(); ++j)
      if (cases[i].method == cases[j].method) {
        EXPECT_NE(macs[i], macs[j]) << i << " " << j;
      }

  Bytes rec = domain_record('r');
  char mac[8];
  EXPECT_EQ(210, via.gen_mac(2, 1, 3, rec, -1, mac));  // no file for a record
  EXPECT_EQ(299, via.gen_mac(2, 1, 4, rec, -1, mac));
  EXPECT_EQ(299, via.gen_mac(1, 1, 1, rec, -1, mac));
  Bytes small(20, 'x');
  // A MAC at 13 would end at byte 21 of a 20-byte record. 12 is the last position that fits, and
  // the next call uses it so that only the unknown method 3 can be the cause of 103.
  EXPECT_EQ(105, via.gen_mac(1, 1, 0, small, 13, nullptr));
  EXPECT_EQ(103, via.gen_mac(1, 3, 0, small, 12, nullptr));
}

TEST_P(Exports, DomainRecordMacSitsAtLengthMinus41) {
  // For 100 bytes the slot starts at 100 - 41 = 59 and covers bytes 59 to 66. The caller gives no
  // position, so the record length alone decides where the MAC goes.
  const Bytes rec0 = domain_record('d').substr(0, 100);
  Bytes rec = rec0;
  ASSERT_EQ(0, via.gen_dom(rec));
  EXPECT_EQ(rec0.substr(0, 59), rec.substr(0, 59));
  EXPECT_EQ(rec0.substr(67), rec.substr(67));
  EXPECT_NE(rec0.substr(59, 8), rec.substr(59, 8));
  EXPECT_EQ(0, via.val_dom(rec));
  // Byte 80 lies behind the slot, so this shows that the MAC also covers what follows it.
  rec[80] ^= 0x02;
  EXPECT_EQ(1, via.val_dom(rec));
  Bytes r40(40, 'x');
  // 40 - 41 would put the slot before the start of the record, so this length is refused.
  EXPECT_EQ(116, via.gen_dom(r40));
}

TEST_P(Exports, FileMacsWithAndWithoutPosition) {
  const Bytes content = domain_record('f').substr(0, 200);
  const struct {
    int ext, domain;
  } cases[] = {{1, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.ext << "/" << c.domain);
    // Written anew in each round, because the round before leaves the file with a MAC in it or a
    // changed byte.
    testutil::write_file(dir.file("data.txt"), content);
    ASSERT_EQ(0, via.gen_file(c.ext, c.domain, dir.path(), "data.txt", 150, nullptr));
    Bytes after = testutil::read_file(dir.file("data.txt"));
    // The MAC overwrites 8 bytes and does not lengthen the file. This has to stop the case on
    // failure, since substr(158) throws on a file shorter than that.
    ASSERT_EQ(content.size(), after.size());
    EXPECT_EQ(content.substr(0, 150), after.substr(0, 150));
    EXPECT_EQ(content.substr(158), after.substr(158));
    EXPECT_EQ(0, via.val_file(c.ext, c.domain, dir.path(), "data.txt", 150, nullptr));
    Bytes bad = after;
    bad[100] ^= 0x01;
    testutil::write_file(dir.file("data.txt"), bad);
    EXPECT_EQ(1, via.val_file(c.ext, c.domain, dir.path(), "data.txt", 150, nullptr));

    testutil::write_file(dir.file("data.txt"), content);
    char mac[8];
    ASSERT_EQ(0, via.gen_file(c.ext, c.domain, dir.path(), "data.txt", -1, mac));
    EXPECT_EQ(content, testutil::read_file(dir.file("data.txt")));
    EXPECT_EQ(0, via.val_file(c.ext, c.domain, dir.path(), "data.txt", -1, mac));
    mac[0] ^= 0x01;
    EXPECT_EQ(1, via.val_file(c.ext, c.domain, dir.path(), "data.txt", -1, mac));
  }
  char mac[8];
  EXPECT_EQ(210, via.gen_file(2, 3, dir.path(), "missing.txt", -1, mac));
  // With no position in the file and no MAC from the caller there is nothing to compare with, so
  // the call is refused even though the file exists.
  EXPECT_EQ(116, via.val_file(1, 0, dir.path(), "data.txt", -1, nullptr));
  // 61 characters are one more than the 60-byte directory field of a base frame. The name must be
  // refused, as cutting it could point to another directory.
  EXPECT_EQ(116, via.gen_file(1, 0, std::string(61, 'd'), "data.txt", -1, mac));
}

TEST_P(Exports, DataEncipherDecipherAcrossBlockBoundaries) {
  // The sizes lie on and around the 8-byte block boundary, with the empty input and a long one of
  // 511 whole blocks.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 10u, 16u, 100u, 4088u}) {
    SCOPED_TRACE(n);
    Bytes plain(n, ' ');
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>('A' + i % 26);
    Bytes cipher, back;
    ASSERT_EQ(0, via.enc(1, plain, &cipher));
    // Rounds up to whole blocks: 9 bytes give 16, 8 stay 8 and 0 stays 0. The padding is blanks
    // and is not removed on deciphering, so the caller has to remember the original length.
    ASSERT_EQ((n + 7) / 8 * 8, cipher.size());
    ASSERT_EQ(0, via.dec(1, cipher, &back));
    EXPECT_EQ(plain + Bytes(cipher.size() - n, ' '), back);
  }
  Bytes cipher, back, cut;
  ASSERT_EQ(0, via.enc(1, "ABCDEFGHIJ", &cipher));
  ASSERT_EQ(0, via.dec(1, cipher, &back));
  EXPECT_EQ("ABCDEFGHIJ      ", back);
  // Ten characters need 16 bytes and only 8 are offered. The call reports 118 but still fills the
  // 8 bytes with the first block, so output after this code is partial, not untouched.
  EXPECT_EQ(118, via.enc(1, "ABCDEFGHIJ", &cut, 8));
  EXPECT_EQ(cipher.substr(0, 8), cut.substr(0, 8));
  // The same through the hexadecimal export, in either case.
  ASSERT_EQ(0, via.dec2(1, hex(cipher), &back));
  EXPECT_EQ("ABCDEFGHIJ      ", back);
  // 24 digits are 12 bytes, not a whole number of blocks. The 1040 digits of the next call are 65
  // whole blocks, so they are refused for another reason and with another code.
  EXPECT_EQ(-1, via.dec2(1, hex(cipher).substr(0, 24), &back));
  EXPECT_EQ(-2, via.dec2(1, std::string(1040, '0'), &back));
  // Binary ciphertext that ends in a NUL byte deciphers as well.
  for (char c = 'a'; c <= 'z'; ++c) {
    Bytes p(16, c), e, d;
    ASSERT_EQ(0, via.enc(1, p, &e));
    ASSERT_EQ(0, via.dec(1, e, &d));
    EXPECT_EQ(p, d);
  }
}

TEST_P(Exports, DataReencipherGoesToTheNewBlocks) {
  Bytes cipher, moved, back;
  ASSERT_EQ(0, via.enc(1, "ABCDEFGHIJKLMNOP", &cipher));
  ASSERT_EQ(0, via.rebase(1, cipher, &moved));
  ASSERT_EQ(16u, moved.size());
  EXPECT_NE(cipher, moved);
  // Deciphered by the base module under the new blocks (slots 4 to 7 of
  // function 10) as its header blocks, with extension 2.
  zelmo_intstd::Request r;
  r.put(0, "100100", 6);
  zelmo_intstd::Slots slots;
  ASSERT_EQ(0, zelmo_intstd::assemble_slots(r, &slots));
  zelmo_intstd::Frame f;
  std::memset(f.v, 0, sizeof f.v);
  f.used = sizeof f.v;
  std::memcpy(f.v, "090201", 6);
  std::memcpy(f.v + 6, slots.v[4], 64);
  std::memcpy(f.v + 70, "0000000037", 10);
  std::memcpy(f.v + 80, "00016", 5);
  std::memcpy(f.v + 85, moved.data(), 16);
  ASSERT_EQ(0, zelmof_base(keyfile.c_str(), f.v));
  EXPECT_EQ("ABCDEFGHIJKLMNOP", B(f.v + 101, 16));
  // The export with extension 2 deciphers it too: function 9 takes the same
  // blocks as its header blocks.
  ASSERT_EQ(0, via.dec(2, moved, &back));
  EXPECT_EQ("ABCDEFGHIJKLMNOP", back);
  // Extension 2 takes it back under a mode-2 local key: not the original.
  ASSERT_EQ(0, via.rebase(2, moved, &back));
  EXPECT_NE(cipher, back);
}

TEST_P(Exports, MacAndEncipherThenDecipherAndMac) {
  Bytes buf = "abc";
  ASSERT_EQ(0, via.crypt(true, &buf));
  ASSERT_EQ(24u, buf.size());
  Bytes round = buf;
  ASSERT_EQ(0, via.crypt(false, &round));
  // The clear data comes back longer than it went in, filled with NUL bytes: 3 bytes return as 8,
  // and the 400 below as 405. The original length is not restored.
  EXPECT_EQ(B("abc\0\0\0\0\0", 8), round);
  Bytes bad = buf;
  bad[20] ^= 0x01;
  Bytes keep = bad;
  EXPECT_EQ(1, via.crypt(false, &bad));
  // When the MAC does not match, the buffer must still hold the ciphertext and not the deciphered
  // data. Only its first 24 bytes are compared because crypt leaves its spare room on failure.
  EXPECT_EQ(keep, bad.substr(0, keep.size()));

  Bytes longer = domain_record('m');
  Bytes enc = longer;
  ASSERT_EQ(0, via.crypt(true, &enc));
  EXPECT_EQ((longer.size() + 18 + 7) / 8 * 8, enc.size());
  ASSERT_EQ(0, via.crypt(false, &enc));
  EXPECT_EQ(longer + Bytes(5, '\0'), enc);
}

TEST_P(Exports, KeyFileMattersOnlyForExtension1) {
  char a[16] = "Secreto1", b[16] = "Secreto1";
  const Bytes src = domain_record('k');
  Via other;
  other.path = other_keyfile;
  ASSERT_EQ(0, via.gen_pass(2, a, 1, &src));
  ASSERT_EQ(0, other.gen_pass(2, b, 1, &src));
  EXPECT_EQ(B(a, 8), B(b, 8));
  char s1[16] = "Secreto1";
  ASSERT_EQ(0, via.gen_pass(1, s1, 0, nullptr));
  EXPECT_EQ(1, other.val_pass(1, "Secreto1", s1, 0, nullptr));
  // Record MACs too: under extension 2 any key file gives the same MAC, so
  // whoever has the library can compute it.
  for (int32_t method : {1, 2}) {
    SCOPED_TRACE(method);
    Bytes rec = domain_record('m');
    char m1[8], m2[8], e1[8], e2[8];
    ASSERT_EQ(0, via.gen_mac(2, method, 1, rec, -1, m1));
    ASSERT_EQ(0, other.gen_mac(2, method, 1, rec, -1, m2));
    EXPECT_EQ(B(m1, 8), B(m2, 8));
    ASSERT_EQ(0, via.gen_mac(1, method, 0, rec, -1, e1));
    ASSERT_EQ(0, other.gen_mac(1, method, 0, rec, -1, e2));
    EXPECT_NE(B(e1, 8), B(e2, 8));
  }
  testutil::write_file(dir.file("any.dat"), domain_record('f'));
  char f1[8], f2[8];
  ASSERT_EQ(0, via.gen_file(2, 1, dir.path(), "any.dat", -1, f1));
  ASSERT_EQ(0, other.gen_file(2, 1, dir.path(), "any.dat", -1, f2));
  EXPECT_EQ(B(f1, 8), B(f2, 8));
  Via missing;
  missing.path = dir.file("none.key");
  char p[16] = "Secreto1";
  EXPECT_EQ(113, missing.gen_pass(1, p, 0, nullptr));
}

INSTANTIATE_TEST_SUITE_P(HandleAndKeyFile, Exports, ::testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                           // These become part of the test names, which must be unique and may
                           // hold only letters, digits and underscores.
                           return i.param ? std::string("Handle") : std::string("KeyFile");
                         });

// With extension 1 the password functions write domain '0': the caller's
// domain, negative or not a digit, is not used.
TEST_P(Exports, Extension1PasswordsIgnoreTheDomain) {
  char a[9] = "Secreto1", b[9] = "Secreto1", c[9] = "Secreto1";
  ASSERT_EQ(0, via.gen_pass(1, a, 0, nullptr));
  ASSERT_EQ(0, via.gen_pass(1, b, -4, nullptr));
  ASSERT_EQ(0, via.gen_pass(1, c, 12, nullptr));
  EXPECT_EQ(0, std::memcmp(a, b, 8));
  EXPECT_EQ(0, std::memcmp(a, c, 8));
  EXPECT_EQ(0, via.val_pass(1, "Secreto1", a, -7, nullptr));
  // Extension 2 uses it: a negative domain has no key row.
  const Bytes src = domain_record('p');
  char d[9] = "Secreto1";
  EXPECT_EQ(299, via.gen_pass(2, d, -1, &src));
  EXPECT_STREQ("Secreto1", d);
}

TEST(ExportsHandles, ForwardingAndBadHandles) {
  EXPECT_EQ(116, zelmo_set_keyfile(nullptr, nullptr));
  zelmo_param *h = nullptr;
  EXPECT_EQ(113, zelmo_set_keyfile("/nonexistent/zelmo.key", &h));
  // A failed open must leave the handle null, so a caller can tell that there is nothing to free.
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(116, zelmo_free_keyfile(nullptr));
  char fake[32] = "QuOrVaNtEX";  // the magic differs in its tenth character
  char pwd[16] = "Secreto1";
  // A handle with the wrong magic gives 115, a null one 116. Both are refused before pwd is
  // touched, which is why the same buffer can serve the calls that follow.
  EXPECT_EQ(115, zelmo_generar_cryppass(reinterpret_cast<zelmo_param *>(fake), 1, 1, pwd, 0, 0, nullptr));
  EXPECT_STREQ("Secreto1", pwd);
  EXPECT_EQ(116, zelmo_generar_cryppass(nullptr, 1, 1, pwd, 0, 0, nullptr));
  EXPECT_EQ(116, zelmof_generar_cryppass(nullptr, 1, 1, pwd, 0, 0, nullptr));
  EXPECT_EQ(116, zelmo_setenv(0, nullptr, 'E'));
}

}  // namespace
