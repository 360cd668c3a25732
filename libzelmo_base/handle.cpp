// handle.cpp - key handles and reading the key file.
#include "handle.h"

#include <cstdio>
#include <cstring>

#include "common/des_core.h"
#include "platform.h"
#include "rutdes.h"
#include "zelmo_settings.h"

namespace zelmo {

void init_handle(zelmo_param *h) {
  std::memset(h, 0, sizeof *h);
  // The extra byte is the terminating NUL, which fills the 11-byte magic exactly.
  std::memcpy(h->magic, kHandleMagic, kHandleMagicLen + 1);
}

bool handle_valid(const zelmo_param *h) {
  // A null handle is simply invalid. Only the ten magic characters are compared; the NUL and the
  // master key play no part.
  return h && std::memcmp(h->magic, kHandleMagic, kHandleMagicLen) == 0;
}

void wipe_handle(zelmo_param *h) { platform::secure_zero(h, sizeof *h); }

void keyfile_key(unsigned char out[8]) {
  static const char kDigits[] = "0123456789ABCDEF";
  char text[16];
  // The mask keeps the index within the 16 digits, whatever the order table holds.
  for (int i = 0; i < 16; ++i) text[i] = kDigits[settings::kKeyFileKeyOrder[i] & 0x0F];
  // text has no terminating NUL; the count of 16 bounds the read.
  hex_to_bin(out, text, 16);
  platform::secure_zero(text, sizeof text);
}

namespace {

// One DES block under the key-file key, in either direction.
void keyfile_block(const unsigned char in[8], unsigned char out[8], bool encipher) {
  unsigned char key[8];
  keyfile_key(key);
  des_core::Subkeys ks;
  des_core::key_schedule(key, &ks);
  if (encipher)
    des_core::encrypt_block(ks, in, out);
  else
    des_core::decrypt_block(ks, in, out);
  platform::secure_zero(&ks, sizeof ks);
  platform::secure_zero(key, sizeof key);
}

}  // namespace

int read_master_key(const char *path, unsigned char master[8]) {
  std::FILE *f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return ZELMO_ERR_KEY_FILE;
  unsigned char buf[8] = {0};
  std::size_t got = std::fread(buf, 1, sizeof buf, f);
  bool failed = got < sizeof buf && std::ferror(f);
  std::fclose(f);
  if (failed) {
    platform::secure_zero(buf, sizeof buf);
    return ZELMO_ERR_KEY_FILE;
  }
  keyfile_block(buf, master, false);
  platform::secure_zero(buf, sizeof buf);
  return ZELMO_OK;
}

void encipher_master_key(const unsigned char master[8], unsigned char out[8]) {
  keyfile_block(master, out, true);
}

}  // namespace zelmo
