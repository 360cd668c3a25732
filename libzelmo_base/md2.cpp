// md2.cpp - MD2 (RFC 1319) over a caller's substitution table.
#include "md2.h"

#include <cstring>

#include "block_feed.h"
#include "platform.h"

namespace zelmo {

// Entries are plain byte values; the constructor does the scaling by 4, so a caller's table has to
// come unscaled too.
const unsigned char kMd2StandardTable[256] = {
    41, 46, 67, 201, 162, 216, 124, 1, 61, 54, 84, 161, 236, 240, 6, 19,
    98, 167, 5, 243, 192, 199, 115, 140, 152, 147, 43, 217, 188, 76, 130, 202,
    30, 155, 87, 60, 253, 212, 224, 22, 103, 66, 111, 24, 138, 23, 229, 18,
    190, 78, 196, 214, 218, 158, 222, 73, 160, 251, 245, 142, 187, 47, 238, 122,
    169, 104, 121, 145, 21, 178, 7, 63, 148, 194, 16, 137, 11, 34, 95, 33,
    128, 127, 93, 154, 90, 144, 50, 39, 53, 62, 204, 231, 191, 247, 151, 3,
    255, 25, 48, 179, 72, 165, 181, 209, 215, 94, 146, 42, 172, 86, 170, 198,
    79, 184, 56, 210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4, 241,
    69, 157, 112, 89, 100, 113, 135, 32, 134, 91, 207, 101, 230, 45, 168, 2,
    27, 96, 37, 173, 174, 176, 185, 246, 28, 70, 97, 105, 52, 64, 126, 15,
    85, 71, 163, 35, 221, 81, 175, 58, 195, 92, 249, 206, 186, 197, 234, 38,
    44, 83, 13, 110, 133, 40, 132, 9, 211, 223, 205, 244, 65, 129, 77, 82,
    106, 220, 55, 200, 108, 193, 171, 250, 36, 225, 123, 8, 12, 189, 177, 74,
    120, 136, 149, 139, 227, 99, 232, 109, 233, 203, 213, 254, 59, 0, 29, 57,
    242, 239, 183, 14, 102, 88, 208, 228, 166, 119, 114, 248, 235, 117, 75, 10,
    49, 68, 80, 180, 143, 237, 31, 26, 219, 153, 141, 51, 159, 17, 131, 20,
};

void md2_rank_table(const unsigned char field[256], unsigned char table[256]) {
  // Counting sort: start[v] is the rank of the first entry of value v.
  unsigned start[256] = {0};
  for (int i = 0; i < 256; ++i) ++start[field[i]];
  unsigned sum = 0;
  for (int v = 0; v < 256; ++v) {
    unsigned c = start[v];
    start[v] = sum;
    sum += c;
  }
  for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(start[field[i]]++);
  platform::secure_zero(start, sizeof start);
}

Md2::Md2(const unsigned char table[256]) {
  for (int i = 0; i < 256; ++i) s_[i] = 4u * table[i];
  std::memset(x_, 0, sizeof x_);
  std::memset(c_, 0, sizeof c_);
}

// One 16-byte block: the checksum step and the 18 rounds over the state.
// State and table entries are kept multiplied by 4 (XOR keeps that
// scaling), so each value is directly the byte offset of its table entry.
void Md2::block(const unsigned char *m) {
  const char *s = reinterpret_cast<const char *>(s_);
  std::uint32_t *x = x_;
  unsigned l = c_[15];
  for (int j = 0; j < 16; ++j) {
    x[16 + j] = 4u * m[j];
    // Must read x[j] before the rounds below overwrite it, since this is where the previous
    // block's state enters the mix.
    x[32 + j] = (4u * m[j]) ^ x[j];
    // The checksum chains through l, starting from the last byte of the previous block's checksum.
    // The index is a plain byte here, so the entry is shifted back down by 2 before it is XORed
    // in.
    l = c_[j] ^= static_cast<unsigned char>(s_[m[j] ^ l] >> 2);
  }
  std::uint32_t t = 0;
  // Offsets stay multiples of 4 no greater than 1020, so a look-up cannot leave the 1024-byte
  // table.
  auto S = [s](std::uint32_t off) { return *reinterpret_cast<const std::uint32_t *>(s + off); };
  for (unsigned r = 0; r < 18; ++r) {
    for (int j = 0; j < 48; j += 8) {
      t = x[j] ^= S(t);
      t = x[j + 1] ^= S(t);
      t = x[j + 2] ^= S(t);
      t = x[j + 3] ^= S(t);
      t = x[j + 4] ^= S(t);
      t = x[j + 5] ^= S(t);
      t = x[j + 6] ^= S(t);
      t = x[j + 7] ^= S(t);
    }
    // Addition modulo 256 in the scaled form: for value 250 in round 10, t is 1000, 1000 + 40 =
    // 1040, and the mask leaves 16, which is 4 * 4.
    t = (t + 4u * r) & 0x3FCu;
  }
}

void Md2::update(const unsigned char *data, std::size_t n) {
  feed_blocks(buf_, used_, data, n, [this](const unsigned char *p, std::size_t count) {
    for (; count > 0; --count, p += 16) block(p);
  });
}

void Md2::final(unsigned char digest[16]) {
  // Ranges from 1 to 16: 13 held bytes get three bytes of value 3, and an empty buffer gets a
  // whole block of 16s.
  unsigned char pad = static_cast<unsigned char>(16 - used_);
  std::memset(buf_ + used_, pad, pad);
  block(buf_);
  // Copied only after the padding block, because block() also advances c_ and the checksum has to
  // cover the padding.
  std::memcpy(buf_, c_, sizeof buf_);
  block(buf_);
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(x_[i] >> 2);
  // x_ and c_ keep their final values, so another message needs a new object.
  used_ = 0;
}

// Clears the table as well, so the object cannot compute a MAC afterwards.
void Md2::wipe() {
  platform::secure_zero(s_, sizeof s_);
  platform::secure_zero(x_, sizeof x_);
  platform::secure_zero(c_, sizeof c_);
  platform::secure_zero(buf_, sizeof buf_);
  used_ = 0;
}

}  // namespace zelmo
