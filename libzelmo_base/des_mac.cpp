// des_mac.cpp - key fields, the DES MAC and ECB over the shared DES core.
#include "des_mac.h"

#include <cstring>

#include "block_feed.h"
#include "platform.h"
#include "rutdes.h"

namespace zelmo {

// Text that is not hexadecimal still yields a key, because hex_to_bin converts any character and a
// count of 16 never fails. That is why its result is not tested.
void key_from_field(const char field[16], const unsigned char lmk[8], des_core::Subkeys *ks) {
  unsigned char enc[8];
  unsigned char key[8];
  hex_to_bin(enc, field, 16);
  des_core::Subkeys lk;
  des_core::key_schedule(lmk, &lk);
  des_core::decrypt_block(lk, enc, key);
  des_core::key_schedule(key, ks);
  // The field's schedule, its enciphered bytes and the clear key stay on the stack unless cleared
  // here; only *ks leaves the function.
  platform::secure_zero(&lk, sizeof lk);
  platform::secure_zero(enc, sizeof enc);
  platform::secure_zero(key, sizeof key);
}

void DesMac::update(const unsigned char *data, std::size_t n) {
  if (n == 0) return;
  any_ = true;
  feed_blocks(buf_, used_, data, n, [this](const unsigned char *p, std::size_t count) {
    des_core::cbc_mac_blocks(ks_, x_, p, count);
  });
}

void DesMac::final(unsigned char out[8]) {
  // A message ending on a block boundary gets no padding block: x_ already holds its MAC. Five
  // waiting bytes get three zeros.
  if (used_ || !any_) {
    std::memset(buf_ + used_, 0, 8 - used_);
    des_core::cbc_mac_blocks(ks_, x_, buf_, 1);
    used_ = 0;
  }
  std::memcpy(out, x_, 8);
}

void DesMac::wipe() {
  platform::secure_zero(&ks_, sizeof ks_);
  platform::secure_zero(x_, sizeof x_);
  platform::secure_zero(buf_, sizeof buf_);
  used_ = 0;
}

void genera_mac(const des_core::Subkeys &ks, const char *text, std::size_t n, char mac[9]) {
  DesMac chain(ks);
  unsigned char block[8];
  char group[16];
  // For n = 20 the second group is 4 characters and 12 '0' characters, so two blocks enter the
  // chain. For n = 0 none does, and final enciphers one zero block.
  for (std::size_t i = 0; i < n; i += 16) {
    std::size_t take = n - i < 16 ? n - i : 16;
    std::memcpy(group, text + i, take);
    std::memset(group + take, '0', 16 - take);
    hex_to_bin(block, group, 16);
    chain.update(block, 8);
  }
  unsigned char y[8];
  chain.final(y);
  // The count is in hexadecimal digits, not bytes.
  bin_to_hex(mac, y, 8);
  mac[8] = '\0';
  platform::secure_zero(y, sizeof y);
  platform::secure_zero(block, sizeof block);
  platform::secure_zero(group, sizeof group);
}

void ecb_encrypt(const des_core::Subkeys &ks, const unsigned char *in, unsigned char *out,
                 std::size_t n) {
  des_core::encrypt_blocks(ks, in, out, n / 8);
}

void ecb_decrypt(const des_core::Subkeys &ks, const unsigned char *in, unsigned char *out,
                 std::size_t n) {
  des_core::decrypt_blocks(ks, in, out, n / 8);
}

}  // namespace zelmo
