// keys.cpp - the working-key derivations.
#include "keys.h"

#include <cstring>

#include "zelmo.h"

namespace zelmo {

namespace {

const unsigned char *block(const unsigned char *blocks, int i) {
  return blocks + static_cast<std::size_t>(i) * kBlockLen;
}

void xor_into(unsigned char *out, const unsigned char *a, const unsigned char *b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

void xor_master(unsigned char *out, const unsigned char master[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(out[i] ^ master[i]);
}

bool mode_ok(int mode) { return mode == 1 || mode == 2; }

}  // namespace

// Bytes are unsigned 0-255 (the contract leaves bytes of 128 or more open):
// each mod 4 is its two low bits, so j, a and b are always 0 to 3 and every
// byte read lies within the 64 bytes, whatever the blocks hold.
Selection select_blocks(const unsigned char blocks[kBlocksLen], std::size_t p) {
  int j = blocks[p] % 4;
  int k = blocks[32 + j];
  Selection s;
  s.a = k % 4;
  s.b = (s.a + 1) % 4;
  return s;
}

bool blocks_identical(const unsigned char blocks[kBlocksLen]) {
  return std::memcmp(blocks, blocks + 16, 16) == 0 && std::memcmp(blocks, blocks + 32, 16) == 0 &&
         std::memcmp(blocks, blocks + 48, 16) == 0;
}

int get_maekey(const unsigned char blocks[kBlocksLen], int mode, const unsigned char master[8],
               unsigned char out[8]) {
  if (!mode_ok(mode)) return ZELMO_ERR_EXTENSION;
  Selection s = select_blocks(blocks, 32);
  // Both halves start at byte a of their block, not at its first byte.
  xor_into(out, block(blocks, s.a) + s.a, block(blocks, s.b) + s.a, 8);
  if (mode == 1) xor_master(out, master);
  return ZELMO_OK;
}

int get_mackey(const unsigned char blocks[kBlocksLen], int mode, const unsigned char master[8],
               unsigned char out[16]) {
  if (!mode_ok(mode)) return ZELMO_ERR_EXTENSION;
  Selection s = select_blocks(blocks, 33);
  xor_into(out, block(blocks, s.a), block(blocks, s.b), 16);
  if (mode == 1) xor_master(out, master);
  return ZELMO_OK;
}

int get_mackey_md2(const unsigned char blocks[kBlocksLen], int mode,
                   const unsigned char master[8], unsigned char out[256]) {
  if (!mode_ok(mode)) return ZELMO_ERR_EXTENSION;
  Selection s = select_blocks(blocks, 33);
  const unsigned char *ba = block(blocks, s.a);
  const unsigned char *b0 = block(blocks, 0);
  // Both mixed blocks come from the original blocks, also when a or b names
  // block 0 or 3.
  Secret<16> bb, b3;
  xor_into(bb.v, block(blocks, s.b), ba, 16);
  xor_into(b3.v, block(blocks, 3), b0, 16);
  if (mode == 1) {
    xor_master(bb.v, master);
    xor_master(b3.v, master);
  }
  enum { A, Z, B, T };  // Ba, B0, Bb', B3'
  static const unsigned char kOrder[16] = {A, Z, B, T, T, Z, B, A, A, B, Z, T, T, B, Z, A};
  const unsigned char *src[4] = {ba, b0, bb.v, b3.v};
  for (int i = 0; i < 16; ++i) std::memcpy(out + 16 * i, src[kOrder[i]], 16);
  return ZELMO_OK;
}

void get_mpinkey(const unsigned char blocks[kBlocksLen], const unsigned char master[8],
                 unsigned char first[16], unsigned char second[16]) {
  Selection s = select_blocks(blocks, 18);
  const unsigned char *ba = block(blocks, s.a);
  const unsigned char *bb = block(blocks, s.b);
  for (int i = 0; i < 16; ++i) {
    first[i] = static_cast<unsigned char>(~ba[i]);
    second[i] = static_cast<unsigned char>(~bb[i]);
  }
  xor_master(first, master);
  xor_master(second + 8, master);
}

void get_mkeyiwk(const unsigned char blocks[kBlocksLen], unsigned char out[16]) {
  Selection s = select_blocks(blocks, 3);
  // (NOT Ba) XOR (NOT Bb) is Ba XOR Bb.
  xor_into(out, block(blocks, s.a), block(blocks, s.b), 16);
}

void get_datakey(const unsigned char blocks[kBlocksLen], const unsigned char master[8],
                 unsigned char out[16]) {
  Selection s = select_blocks(blocks, 18);
  xor_into(out, block(blocks, s.a), block(blocks, s.b), 16);
  xor_master(out, master);
}

}  // namespace zelmo
