// handle.h - the key handle and the key file: the master key of a handle is
// read once from its key file, enciphered there under the key-file key.
#pragma once

#include <cstddef>

#include "zelmo.h"
#include "zelmo_base.h"

// A key handle: the magic text and the master key, nothing else. A handle
// is valid when its first ten bytes are the magic.
struct zelmo_param {
  char magic[11];
  unsigned char master[8];
};

namespace zelmo {

constexpr char kHandleMagic[] = "QuOrVaNtEl";
constexpr std::size_t kHandleMagicLen = 10;

// Writes the magic and zeroes the master key.
void init_handle(zelmo_param *h);
bool handle_valid(const zelmo_param *h);
// Wipes the whole handle (master key and magic).
void wipe_handle(zelmo_param *h);

// The key-file key, built from the build-time digit order; wipe after use.
void keyfile_key(unsigned char out[8]);

// read_master_key opens the key file, reads up to 8 bytes (missing bytes
// count as zero) and deciphers them under the key-file key into master.
// Returns 0, or 113 when the file cannot be opened or read.
int read_master_key(const char *path, unsigned char master[8]);

// The inverse: the 8 bytes a key file starts with for this master key.
void encipher_master_key(const unsigned char master[8], unsigned char out[8]);

}  // namespace zelmo
