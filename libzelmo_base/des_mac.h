// des_mac.h - single DES as the module uses it: keys from key fields, the
// ANSI X9.9 MAC (DES-CBC with a zero start value, last block kept) over
// bytes or over hexadecimal text, and ECB over whole blocks.
#pragma once

#include <cstddef>

#include "common/des_core.h"

namespace zelmo {

// A key field: 16 bytes read as text (a NUL ends it), converted with
// hex_to_bin and deciphered under lmk. The schedule goes to *ks.
void key_from_field(const char field[16], const unsigned char lmk[8], des_core::Subkeys *ks);

// The CBC chain of the DES MAC; zero-pads the last block. wipe() (also run
// by the destructor) clears schedule and chain.
class DesMac {
 public:
  explicit DesMac(const des_core::Subkeys &ks) : ks_(ks) {}
  ~DesMac() { wipe(); }
  DesMac(const DesMac &) = delete;
  DesMac &operator=(const DesMac &) = delete;

  void update(const unsigned char *data, std::size_t n);
  // The last enciphered block. With no data at all, one zero block is
  // enciphered.
  void final(unsigned char out[8]);
  void wipe();

 private:
  des_core::Subkeys ks_;
  unsigned char x_[8] = {0};
  unsigned char buf_[8] = {0};
  std::size_t used_ = 0;
  bool any_ = false;
};

// genera_mac: the DES MAC of n characters of hexadecimal text ('0'
// characters complete the last group of 16): eight upper-case hexadecimal
// characters (the first four bytes of the last block) and a NUL.
void genera_mac(const des_core::Subkeys &ks, const char *text, std::size_t n, char mac[9]);

// ECB over the whole 8-byte blocks of n bytes (in and out may be the same);
// the bytes of a final partial block are left alone.
void ecb_encrypt(const des_core::Subkeys &ks, const unsigned char *in, unsigned char *out,
                 std::size_t n);
void ecb_decrypt(const des_core::Subkeys &ks, const unsigned char *in, unsigned char *out,
                 std::size_t n);

}  // namespace zelmo
