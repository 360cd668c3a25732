// Working-key derivations and the key file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base_frames.h"
#include "common/des_core.h"
#include "handle.h"
#include "keys.h"

namespace zelmotest {
namespace {

// The pointer is into s itself, so it holds only while s lives and is not resized.
const unsigned char *u(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

// The result has a's length and b is read to that same length, so b must be at least as long as a.
// A longer b is cut: its extra bytes do not count.
std::string xor_str(const std::string &a, const std::string &b) {
  std::string r(a.size(), '\0');
  for (std::size_t i = 0; i < a.size(); ++i) r[i] = static_cast<char>(a[i] ^ b[i]);
  return r;
}

const std::string kMaster("\x11\x22\x33\x44\x55\x66\x77\x88", 8);

// B2 beginning with "3210": p = 32 gives a = 0, b = 1; p = 33 gives a = 1,
// b = 2.
TEST(Selector, B2Beginning3210) {
  // The byte at p, mod 4, picks one of bytes 32 to 35, and that byte mod 4 is a; b is (a + 1) mod
  // 4. For p = 32, '3' is 51, giving 3, so byte 35, '0' (48), gives a = 0. For p = 33, '2' gives
  // 2, so byte 34, '1' (49), gives a = 1.
  std::string b = blocks();
  std::memcpy(&b[32], "3210", 4);
  zelmo::Selection mae = zelmo::select_blocks(u(b), 32);
  EXPECT_EQ(mae.a, 0);
  EXPECT_EQ(mae.b, 1);
  zelmo::Selection mac = zelmo::select_blocks(u(b), 33);
  EXPECT_EQ(mac.a, 1);
  EXPECT_EQ(mac.b, 2);

  unsigned char lmk[8];
  // Mode 2 is the XOR of the two selected blocks alone. With a = 0 the eight bytes start at offset
  // 0 of B0 and B1, so this case cannot show the offset that a also sets.
  ASSERT_EQ(zelmo::get_maekey(u(b), 2, u(kMaster), lmk), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(lmk), 8),
            xor_str(b.substr(0, 8), b.substr(16, 8)));
  unsigned char mk[16];
  // Mode 1 also mixes in the master key, padded with eight zero bytes, so only the first half of
  // the 16-byte key depends on it.
  ASSERT_EQ(zelmo::get_mackey(u(b), 1, u(kMaster), mk), 0);
  std::string expect = xor_str(b.substr(16, 16), b.substr(32, 16));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(mk), 16),
            xor_str(expect, kMaster + std::string(8, '\0')));
}

// a = 3 (b = 0): the local key takes bytes 3 to 10 of B3 and of B0.
TEST(Selector, MaekeyWithA3StartsAtByte3) {
  std::string b = blocks();
  std::memcpy(&b[32], "3123", 4);  // '3' -> j 3 -> k = b[35] = '3' -> a 3
  zelmo::Selection s = zelmo::select_blocks(u(b), 32);
  ASSERT_EQ(s.a, 3);
  // b wraps round: (3 + 1) mod 4 is 0.
  ASSERT_EQ(s.b, 0);
  unsigned char lmk[8];
  ASSERT_EQ(zelmo::get_maekey(u(b), 1, u(kMaster), lmk), 0);
  // Here a serves twice, as block number and as offset within both blocks: bytes 51 to 58 and 3 to
  // 10 of the whole string.
  std::string expect = xor_str(xor_str(b.substr(48 + 3, 8), b.substr(3, 8)), kMaster);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(lmk), 8), expect);
}

TEST(Derivations, ModesOtherThan1And2Give102) {
  std::string b = blocks();
  // Sized for the largest result, the 256-byte table of get_mackey_md2.
  unsigned char out[256];
  for (int mode : {0, 3, -1}) {
    EXPECT_EQ(zelmo::get_maekey(u(b), mode, u(kMaster), out), 102);
    EXPECT_EQ(zelmo::get_mackey(u(b), mode, u(kMaster), out), 102);
    EXPECT_EQ(zelmo::get_mackey_md2(u(b), mode, u(kMaster), out), 102);
  }
}

TEST(Derivations, Mode2AndTheInputKeyIgnoreTheMasterKey) {
  std::string b = blocks();
  // Differs from kMaster in every byte, so a key with the master key XORed in must change.
  std::string other("\x99\x00\x01\x02\x03\x04\x05\xFF", 8);
  unsigned char x[256], y[256];
  ASSERT_EQ(zelmo::get_maekey(u(b), 2, u(kMaster), x), 0);
  ASSERT_EQ(zelmo::get_maekey(u(b), 2, u(other), y), 0);
  EXPECT_EQ(std::memcmp(x, y, 8), 0);
  ASSERT_EQ(zelmo::get_mackey_md2(u(b), 2, u(kMaster), x), 0);
  ASSERT_EQ(zelmo::get_mackey_md2(u(b), 2, u(other), y), 0);
  EXPECT_EQ(std::memcmp(x, y, 256), 0);
  zelmo::get_mkeyiwk(u(b), x);
  zelmo::get_mkeyiwk(u(b), y);
  EXPECT_EQ(std::memcmp(x, y, 16), 0);
  // Mode 1 and the data key do depend on it.
  ASSERT_EQ(zelmo::get_maekey(u(b), 1, u(kMaster), x), 0);
  ASSERT_EQ(zelmo::get_maekey(u(b), 1, u(other), y), 0);
  EXPECT_NE(std::memcmp(x, y, 8), 0);
  zelmo::get_datakey(u(b), u(kMaster), x);
  zelmo::get_datakey(u(b), u(other), y);
  EXPECT_NE(std::memcmp(x, y, 8), 0);
  // The master key enters only the first half of the data key.
  EXPECT_EQ(std::memcmp(x + 8, y + 8, 8), 0);
}

TEST(Derivations, Md2TableOrderAndPasswordKeys) {
  std::string b = blocks();
  zelmo::Selection s = zelmo::select_blocks(u(b), 33);
  std::string ba = b.substr(16 * s.a, 16), b0 = b.substr(0, 16);
  std::string m16 = kMaster + std::string(8, '\0');
  // Both mixed blocks are built from the unmixed Ba and B0, which also go into the table as they
  // are.
  std::string bb = xor_str(xor_str(b.substr(16 * s.b, 16), ba), m16);
  std::string b3 = xor_str(xor_str(b.substr(48, 16), b0), m16);
  // Sixteen entries of 16 bytes. Each group of four holds every block once, and the table reads
  // the same from either end, block by block.
  std::string expect =
      ba + b0 + bb + b3 + b3 + b0 + bb + ba + ba + bb + b0 + b3 + b3 + bb + b0 + ba;
  unsigned char table[256];
  ASSERT_EQ(zelmo::get_mackey_md2(u(b), 1, u(kMaster), table), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(table), 256), expect);

  zelmo::Selection p = zelmo::select_blocks(u(b), 18);
  std::string na = b.substr(16 * p.a, 16), nb = b.substr(16 * p.b, 16);
  // The password keys use the complements of the selected blocks. The master key then goes into
  // the first half of one key and the second half of the other.
  for (char &c : na) c = static_cast<char>(~c);
  for (char &c : nb) c = static_cast<char>(~c);
  unsigned char first[16], second[16];
  zelmo::get_mpinkey(u(b), u(kMaster), first, second);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(first), 16), xor_str(na, m16));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(second), 16),
            xor_str(nb, std::string(8, '\0') + kMaster));
}

TEST(Derivations, IdenticalBlocksAreRecognised) {
  std::string zeros(64, '0');
  EXPECT_TRUE(zelmo::blocks_identical(u(zeros)));
  // Byte 63 is the last of B3, so a comparison that stopped short of the end would miss it.
  zeros[63] = '1';
  EXPECT_FALSE(zelmo::blocks_identical(u(zeros)));
}

// GoogleTest builds a new fixture for each test, so each has its own TempDir object.
class KeyFile : public ::testing::Test {
 protected:
  std::string write(const std::string &name, const std::string &content) {
    std::string path = dir.file(name);
    testutil::write_file(path, content);
    return path;
  }
  testutil::TempDir dir;
};

TEST_F(KeyFile, MasterKeyRoundTripsThroughTheKeyFileKey) {
  unsigned char enc[8], back[8];
  zelmo::encipher_master_key(u(kMaster), enc);
  // Only the first eight bytes of a key file count; the tail shows that a longer file is accepted.
  std::string path = write("k", std::string(reinterpret_cast<char *>(enc), 8) + "ignored tail");
  ASSERT_EQ(zelmo::read_master_key(path.c_str(), back), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(back), 8), kMaster);
}

// An empty file gives the decipherment of eight zero bytes; a short one
// counts its missing bytes as zero.
TEST_F(KeyFile, ShortFilesArePaddedWithZeroBytes) {
  // The expected value is worked out here with plain DES under the key-file key, not through the
  // library's own reader.
  unsigned char kfk[8], expect[8], got[8];
  zelmo::keyfile_key(kfk);
  des_core::Subkeys ks;
  des_core::key_schedule(kfk, &ks);
  for (const std::string &content : {std::string(), std::string("\x01\x02\x03", 3)}) {
    // Cleared on every pass, since these zeros are the padding that the shorter content leaves in
    // place.
    unsigned char block[8] = {0};
    std::memcpy(block, content.data(), content.size());
    des_core::decrypt_block(ks, block, expect);
    std::string path = write("short", content);
    ASSERT_EQ(zelmo::read_master_key(path.c_str(), got), 0);
    EXPECT_EQ(std::memcmp(got, expect, 8), 0);
  }
  // A file that does not exist is an error, unlike an empty one, which still yields a key and a
  // usable handle.
  EXPECT_EQ(zelmo::read_master_key(dir.file("missing").c_str(), got), 113);
  std::string empty = write("empty", "");
  zelmo_param *h = nullptr;
  ASSERT_EQ(zelmo_set_keyfileb(empty.c_str(), &h), 0);
  EXPECT_EQ(zelmo_free_keyfileb(h), 0);
}

// The key-file key is the build's digit order read as hexadecimal.
TEST_F(KeyFile, KeyFileKeyFollowsTheBuildSetting) {
  unsigned char kfk[8];
  zelmo::keyfile_key(kfk);
  // The comparison is between texts, so the setting must match the 16 digits in the form
  // testutil::hex writes them.
  EXPECT_EQ(testutil::hex(kfk, 8), ZELMO_TEST_KEYFILE_KEY_ORDER);
}

}  // namespace
}  // namespace zelmotest
