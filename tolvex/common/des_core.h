// des_core.h - the DES block cipher of FIPS 46-3: key schedule and one
// 8-byte block in either direction. Self-contained (no other project
// header), so other modules can compile the same source in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace des_core {

// The sixteen round keys of one DES key, in encryption order, each as two
// words laid out for the round function (des_core.cpp).
struct Subkeys {
  std::uint32_t k[16][2];
};

// Derives the round keys of an 8-byte key; the parity bits are ignored.
void key_schedule(const unsigned char key[8], Subkeys *ks);

// Enciphers or deciphers one block; in and out may be the same buffer.
void encrypt_block(const Subkeys &ks, const unsigned char in[8], unsigned char out[8]);
void decrypt_block(const Subkeys &ks, const unsigned char in[8], unsigned char out[8]);

// ECB over n whole blocks; in and out may be the same buffer.
void encrypt_blocks(const Subkeys &ks, const unsigned char *in, unsigned char *out,
                    std::size_t n);
void decrypt_blocks(const Subkeys &ks, const unsigned char *in, unsigned char *out,
                    std::size_t n);
// The CBC chain over n whole blocks: x = E(x XOR block) for each block.
void cbc_mac_blocks(const Subkeys &ks, unsigned char x[8], const unsigned char *in,
                    std::size_t n);

}  // namespace des_core
