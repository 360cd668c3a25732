// keyfile.h - writing the key file of libzelmo_base (zelmo_keyfile and
// zelmoctl new-keyfile): an 8-byte master key, given or random, enciphered
// under this build's key-file key.
#pragma once

#include <string>
#include <vector>

namespace zkf {

// The master key of 16 hexadecimal digits (either case); false otherwise.
bool parse_master_key(const std::string &text, unsigned char key[8]);

// The 16 digits from the first line of standard input; false with *error.
bool read_master_key_stdin(unsigned char key[8], std::string *error);

// 8 bytes of OpenSSL's random generator; false with *error.
bool random_master_key(unsigned char key[8], std::string *error);

// Writes the key file of master to path with mode 0600 through the secret
// file writer: a new file, or with force a replacement renamed over it, so
// the old file stays whole until the new one is complete.
// False with *error (an existing file without force names --force).
bool write_key_file(const std::string &path, const unsigned char master[8], bool force,
                    std::string *error);

// What is doubtful about the key file at path, one sentence each: a size
// other than 8 bytes (the library reads the first 8, a shorter file padded
// with zero bytes, so such a file opens but is unlikely to be a key file),
// or a mode that lets others read it. Empty when the file is sound or
// cannot be examined (the caller reports that).
std::vector<std::string> key_file_warnings(const std::string &path);

}  // namespace zkf
