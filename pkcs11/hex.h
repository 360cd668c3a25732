// hex.h - hexadecimal text of the key database and the library (keys,
// signatures, certificates, PIN records) to bytes and back, over the
// library's own helpers.
#pragma once

#include <string>

namespace p11 {

// Bytes of hexadecimal text (either case); false when it is not, or has an
// odd length.
bool hex_to_bytes(const std::string &text, std::string *out);
// Upper-case hexadecimal text of bytes.
std::string bytes_to_hex(const std::string &bytes);

}  // namespace p11
