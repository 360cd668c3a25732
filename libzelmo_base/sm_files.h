// sm_files.h - the file routines of the security module: the data stream of
// a file with a MAC slot, MACs over it, and file encipherment in 16384-byte
// chunks. Return codes are the module's file errors, ZELMO_ERR_FILE_* (90 to 98).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/des_core.h"
#include "files.h"
#include "zelmo.h"

namespace zelmo {

constexpr std::size_t kFileChunk = 16384;
constexpr int kNoPosition = -1;

// Joins the path field (60 bytes) and name field (20 bytes), each ended by
// the first space or NUL, with the platform's separator; an empty path is
// ".". Returns 0 or ZELMO_ERR_FILE_NAME.
constexpr std::size_t kPathFieldLen = 60;
constexpr std::size_t kNameFieldLen = 20;
constexpr std::size_t kFilePathSize = kPathFieldLen + 1 + kNameFieldLen + 5;
int build_file_path(const char *path_field, const char *name_field, char out[kFilePathSize]);

// How the file commands read their input: plain platform::File::read, or a
// caller's own reads in front of it for one call (a test that writes to the
// input between two reads of a command). A reader answers as
// platform::File::read: the bytes read, less at the end, -1 on an error.
class InputReader {
 public:
  virtual long long read(platform::File &in, void *buf, std::size_t n) = 0;

 protected:
  ~InputReader() = default;
};
// platform::File::read itself.
InputReader &file_reads();

// Receives the data stream piece by piece.
using StreamSink = void (*)(void *ctx, const unsigned char *data, std::size_t n);

// lee_data_file reads the size bytes of f in kFileChunk chunks from the
// start and hands them to sink with the 8 bytes at position (kNoPosition:
// none) left out. 0, or ZELMO_ERR_FILE_READ when a read fails or comes short.
int lee_data_file(platform::File &f, std::int64_t size, std::int64_t position, StreamSink sink,
                  void *ctx);

// set_mac_file / get_mac_file write or read the 8 MAC bytes at position:
// 0, ZELMO_ERR_FILE_MAC_WRITE or ZELMO_ERR_FILE_MAC_READ.
int set_mac_file(platform::File &f, const unsigned char mac[8], std::int64_t position);
int get_mac_file(platform::File &f, unsigned char mac[8], std::int64_t position);

// genera_mac_file: the DES MAC of the data stream over its first
// ceil((size - 8) / 8) blocks (none when size <= 8), as eight hexadecimal
// characters and a NUL.
int genera_mac_file(const des_core::Subkeys &ks, platform::File &f, std::int64_t size,
                    std::int64_t position, char mac[9]);
// genera_mac_file_md2: the first 8 bytes of the MD2 digest of the whole data
// stream under the substitution table (already deciphered).
int genera_mac_file_md2(const unsigned char table[256], platform::File &f, std::int64_t size,
                        std::int64_t position, unsigned char mac[8]);

// encripfile replaces the file by its encipherment; decrypfile writes the
// decipherment to "<path>.ucf"; decryp_encrypfile deciphers under a and
// enciphers under b into out_path ("kuvobtmp.xlt" for the module). The
// input must be a regular file (ZELMO_ERR_FILE_OPEN otherwise, with no output), and
// only the size it has at open is read; an input whose size, modification
// or change time differs before the output takes its name gives ZELMO_ERR_FILE_READ
// and no output. Each output is written to a new
// file of the call's own beside it ("<name>.<pid>.<random>.tmp", created
// exclusively, owner-only; the enciphered file then takes the original's
// permission bits), which takes the final name in one step: a link or file
// already at "<path>.cif", "<path>.ucf" or out_path is never written
// through, and an output name that is the input itself is refused
// (ZELMO_ERR_FILE_OPEN). Whole blocks are ECB; a final partial block is XORed with the
// tail mask (copied unchanged by decryp_encrypfile). The original file and
// every other file survive any failure.
// Each reads its input through file_reads(), or through the reader given.
int encripfile(const des_core::Subkeys &ks, const char *path);
int decrypfile(const des_core::Subkeys &ks, const char *path);
int decryp_encrypfile(const des_core::Subkeys &a, const des_core::Subkeys &b, const char *path,
                      const char *out_path);
int encripfile(const des_core::Subkeys &ks, const char *path, InputReader &reads);
int decrypfile(const des_core::Subkeys &ks, const char *path, InputReader &reads);
int decryp_encrypfile(const des_core::Subkeys &a, const des_core::Subkeys &b, const char *path,
                      const char *out_path, InputReader &reads);

}  // namespace zelmo
