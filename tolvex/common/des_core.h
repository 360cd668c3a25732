// des_core.h - the DES block cipher of FIPS 46-3: key schedule and one
// 8-byte block in either direction. Self-contained (no other project
// header), so other modules can compile the same source in.
#pragma once

#include <cstdint>

namespace des_core {

// The sixteen 48-bit round keys of one DES key, in encryption order.
struct Subkeys {
  std::uint64_t k[16];
};

// Derives the round keys of an 8-byte key; the parity bits are ignored.
void key_schedule(const unsigned char key[8], Subkeys *ks);

// Enciphers or deciphers one block; in and out may be the same buffer.
void encrypt_block(const Subkeys &ks, const unsigned char in[8], unsigned char out[8]);
void decrypt_block(const Subkeys &ks, const unsigned char in[8], unsigned char out[8]);

}  // namespace des_core
