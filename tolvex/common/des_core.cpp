// des_core.cpp - DES as published in FIPS 46-3. Bits are numbered from the
// most significant bit of the first byte, as in the standard's tables.
#include "des_core.h"

namespace des_core {

namespace {

const unsigned char kIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

const unsigned char kFP[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

const unsigned char kE[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

const unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                              2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

const unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

const unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

const unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

const unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Output bit i (from 1, most significant first) is input bit table[i-1] of
// an in_bits-wide value.
std::uint64_t permute(std::uint64_t in, int in_bits, const unsigned char *table, int out_bits) {
  std::uint64_t out = 0;
  for (int i = 0; i < out_bits; ++i) out = (out << 1) | ((in >> (in_bits - table[i])) & 1u);
  return out;
}

std::uint32_t rotl32(std::uint32_t x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }

// Lookup tables built once from the standard's tables above: the initial
// and final permutations by input byte, and the S-boxes merged with P.
//
// The rounds keep both halves rotated right by one bit ("rotated form"):
// then the six input bits of S-boxes 0, 2, 4, 6 lie at bits 26, 18, 10, 2
// of the half, and those of S-boxes 1, 3, 5, 7 at the same places of the
// half rotated left by four, so expansion costs one rotation per round.
// The S-box/P tables give their output in rotated form too.
struct Tables {
  std::uint64_t ip[8][256];
  std::uint64_t fp[8][256];
  std::uint32_t sp[8][64];

  Tables() {
    for (int j = 0; j < 8; ++j)
      for (unsigned v = 0; v < 256; ++v) {
        std::uint64_t in = static_cast<std::uint64_t>(v) << (56 - 8 * j);
        ip[j][v] = permute(in, 64, kIP, 64);
        fp[j][v] = permute(in, 64, kFP, 64);
      }
    for (int i = 0; i < 8; ++i)
      for (unsigned six = 0; six < 64; ++six) {
        unsigned row = ((six & 0x20u) >> 4) | (six & 1u);
        unsigned col = (six >> 1) & 0x0Fu;
        std::uint64_t s = static_cast<std::uint64_t>(kS[i][row * 16 + col]) << (28 - 4 * i);
        sp[i][six] = rotl32(static_cast<std::uint32_t>(permute(s, 32, kP, 32)), 31);
      }
  }
};

const Tables &tables() {
  static const Tables t;
  return t;
}

inline std::uint64_t permute_bytes(const std::uint64_t (&t)[8][256], std::uint64_t x) {
  return t[0][x >> 56] | t[1][(x >> 48) & 0xFFu] | t[2][(x >> 40) & 0xFFu] |
         t[3][(x >> 32) & 0xFFu] | t[4][(x >> 24) & 0xFFu] | t[5][(x >> 16) & 0xFFu] |
         t[6][(x >> 8) & 0xFFu] | t[7][x & 0xFFu];
}

// The round function on a half in rotated form with one round key: key
// mixing, S-boxes and P (expansion is the choice of bits), result in
// rotated form.
inline std::uint32_t feistel(const std::uint32_t (&sp)[8][64], std::uint32_t r,
                             const std::uint32_t k[2]) {
  std::uint32_t u = r ^ k[0];
  std::uint32_t t = rotl32(r, 4) ^ k[1];
  return sp[0][(u >> 26) & 0x3Fu] ^ sp[2][(u >> 18) & 0x3Fu] ^ sp[4][(u >> 10) & 0x3Fu] ^
         sp[6][(u >> 2) & 0x3Fu] ^ sp[1][(t >> 26) & 0x3Fu] ^ sp[3][(t >> 18) & 0x3Fu] ^
         sp[5][(t >> 10) & 0x3Fu] ^ sp[7][(t >> 2) & 0x3Fu];
}

inline std::uint64_t load64(const unsigned char b[8]) {
  return (static_cast<std::uint64_t>(b[0]) << 56) | (static_cast<std::uint64_t>(b[1]) << 48) |
         (static_cast<std::uint64_t>(b[2]) << 40) | (static_cast<std::uint64_t>(b[3]) << 32) |
         (static_cast<std::uint64_t>(b[4]) << 24) | (static_cast<std::uint64_t>(b[5]) << 16) |
         (static_cast<std::uint64_t>(b[6]) << 8) | static_cast<std::uint64_t>(b[7]);
}

inline void store64(std::uint64_t v, unsigned char b[8]) {
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<unsigned char>(v & 0xFFu);
    v >>= 8;
  }
}

// Sixteen rounds over one block; step is +1 (encipher) or -1 (decipher)
// through the round keys starting at k.
inline std::uint64_t crypt64(const Tables &tab, const std::uint32_t (*k)[2], int step,
                             std::uint64_t in) {
  std::uint64_t x = permute_bytes(tab.ip, in);
  std::uint32_t l = rotl32(static_cast<std::uint32_t>(x >> 32), 31);
  std::uint32_t r = rotl32(static_cast<std::uint32_t>(x), 31);
  for (int i = 0; i < 16; i += 2) {
    l ^= feistel(tab.sp, r, k[0]);
    r ^= feistel(tab.sp, l, k[step]);
    k += 2 * step;
  }
  // The halves are swapped after the last round.
  std::uint64_t pre = (static_cast<std::uint64_t>(rotl32(r, 1)) << 32) | rotl32(l, 1);
  return permute_bytes(tab.fp, pre);
}

// Two independent blocks interleaved, so that the rounds of one fill the
// waits of the other.
inline void crypt64x2(const Tables &tab, const std::uint32_t (*k)[2], int step,
                      std::uint64_t *a, std::uint64_t *b) {
  std::uint64_t xa = permute_bytes(tab.ip, *a);
  std::uint64_t xb = permute_bytes(tab.ip, *b);
  std::uint32_t la = rotl32(static_cast<std::uint32_t>(xa >> 32), 31);
  std::uint32_t ra = rotl32(static_cast<std::uint32_t>(xa), 31);
  std::uint32_t lb = rotl32(static_cast<std::uint32_t>(xb >> 32), 31);
  std::uint32_t rb = rotl32(static_cast<std::uint32_t>(xb), 31);
  for (int i = 0; i < 16; i += 2) {
    la ^= feistel(tab.sp, ra, k[0]);
    lb ^= feistel(tab.sp, rb, k[0]);
    ra ^= feistel(tab.sp, la, k[step]);
    rb ^= feistel(tab.sp, lb, k[step]);
    k += 2 * step;
  }
  *a = permute_bytes(tab.fp, (static_cast<std::uint64_t>(rotl32(ra, 1)) << 32) | rotl32(la, 1));
  *b = permute_bytes(tab.fp, (static_cast<std::uint64_t>(rotl32(rb, 1)) << 32) | rotl32(lb, 1));
}

const std::uint32_t (*first_key(const Subkeys &ks, bool decrypt))[2] {
  return decrypt ? &ks.k[15] : &ks.k[0];
}

void crypt(const Subkeys &ks, const unsigned char in[8], unsigned char out[8], bool decrypt) {
  store64(crypt64(tables(), first_key(ks, decrypt), decrypt ? -1 : 1, load64(in)), out);
}

void crypt_blocks(const Subkeys &ks, const unsigned char *in, unsigned char *out, std::size_t n,
                  bool decrypt) {
  const Tables &tab = tables();
  const std::uint32_t(*k)[2] = first_key(ks, decrypt);
  int step = decrypt ? -1 : 1;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    std::uint64_t a = load64(in + 8 * i), b = load64(in + 8 * i + 8);
    crypt64x2(tab, k, step, &a, &b);
    store64(a, out + 8 * i);
    store64(b, out + 8 * i + 8);
  }
  if (i < n) store64(crypt64(tab, k, step, load64(in + 8 * i)), out + 8 * i);
}

}  // namespace

void key_schedule(const unsigned char key[8], Subkeys *ks) {
  std::uint64_t cd = permute(load64(key), 64, kPC1, 56);
  std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0x0FFFFFFFu;
  std::uint32_t d = static_cast<std::uint32_t>(cd) & 0x0FFFFFFFu;
  for (int i = 0; i < 16; ++i) {
    for (int s = 0; s < kShifts[i]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFFu;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFFu;
    }
    std::uint64_t k = permute((static_cast<std::uint64_t>(c) << 28) | d, 56, kPC2, 48);
    // The six key bits of S-box j go where the round function finds that
    // S-box's input: even boxes in the first word, odd boxes in the second.
    std::uint32_t even = 0, odd = 0;
    for (int j = 0; j < 8; ++j) {
      std::uint32_t six = static_cast<std::uint32_t>(k >> (42 - 6 * j)) & 0x3Fu;
      std::uint32_t at = six << (26 - 8 * (j / 2));
      if (j % 2 == 0)
        even |= at;
      else
        odd |= at;
    }
    ks->k[i][0] = even;
    ks->k[i][1] = odd;
  }
}

void encrypt_block(const Subkeys &ks, const unsigned char in[8], unsigned char out[8]) {
  crypt(ks, in, out, false);
}

void decrypt_block(const Subkeys &ks, const unsigned char in[8], unsigned char out[8]) {
  crypt(ks, in, out, true);
}

void encrypt_blocks(const Subkeys &ks, const unsigned char *in, unsigned char *out,
                    std::size_t n) {
  crypt_blocks(ks, in, out, n, false);
}

void decrypt_blocks(const Subkeys &ks, const unsigned char *in, unsigned char *out,
                    std::size_t n) {
  crypt_blocks(ks, in, out, n, true);
}

void cbc_mac_blocks(const Subkeys &ks, unsigned char x[8], const unsigned char *in,
                    std::size_t n) {
  const Tables &tab = tables();
  std::uint64_t v = load64(x);
  for (std::size_t i = 0; i < n; ++i) v = crypt64(tab, &ks.k[0], 1, v ^ load64(in + 8 * i));
  store64(v, x);
}

}  // namespace des_core
