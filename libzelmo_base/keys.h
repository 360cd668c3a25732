// keys.h - working keys derived from a frame's four 16-byte key blocks and
// the handle's master key. The results are key fields for the security
// module, which deciphers them under a command's local key.
#pragma once

#include <cstddef>

#include "platform.h"

namespace zelmo {

constexpr std::size_t kBlockLen = 16;
constexpr std::size_t kBlocksLen = 64;

// Key material that wipes itself when it goes out of scope.
template <std::size_t N>
struct Secret {
  unsigned char v[N] = {0};
  Secret() = default;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret() { platform::secure_zero(v, N); }
};

using Blocks = Secret<kBlocksLen>;

// The two blocks a derivation works on, chosen by the blocks themselves:
// j = byte p mod 4, k = byte 32 + j, a = k mod 4, b = (a + 1) mod 4.
struct Selection {
  int a;
  int b;
};
Selection select_blocks(const unsigned char blocks[kBlocksLen], std::size_t p);

// True when the four blocks are byte-for-byte the same (refused with 104).
bool blocks_identical(const unsigned char blocks[kBlocksLen]);

// Mode 1 mixes the master key in, mode 2 does not; any other mode gives 102.
// get_maekey: the local key of a command, 8 bytes.
int get_maekey(const unsigned char blocks[kBlocksLen], int mode, const unsigned char master[8],
               unsigned char out[8]);
// get_mackey: the DES MAC key field, 16 bytes.
int get_mackey(const unsigned char blocks[kBlocksLen], int mode, const unsigned char master[8],
               unsigned char out[16]);
// get_mackey_md2: the 256-byte substitution table of the keyed MD2.
int get_mackey_md2(const unsigned char blocks[kBlocksLen], int mode,
                   const unsigned char master[8], unsigned char out[256]);
// get_mpinkey: the two password key fields.
void get_mpinkey(const unsigned char blocks[kBlocksLen], const unsigned char master[8],
                 unsigned char first[16], unsigned char second[16]);
// get_mkeyiwk: the input key of a caller's blocks; no master key.
void get_mkeyiwk(const unsigned char blocks[kBlocksLen], unsigned char out[16]);
// get_datakey: the data and file key field.
void get_datakey(const unsigned char blocks[kBlocksLen], const unsigned char master[8],
                 unsigned char out[16]);

}  // namespace zelmo
