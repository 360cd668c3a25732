// hex.cpp - hexadecimal conversions through varios.
#include "hex.h"

#include <vector>

#include "Racal/varios.h"

namespace p11 {

bool hex_to_bytes(const std::string &text, std::string *out) {
  if (text.size() % 2 || text.find('\0') != std::string::npos ||
      is_hex_text(text.c_str()) != 0)
    return false;
  out->assign(text.size() / 2, '\0');
  return text.empty() || hex2_to_bin(&(*out)[0], text.data(), static_cast<int>(text.size())) == 0;
}

std::string bytes_to_hex(const std::string &bytes) {
  std::vector<char> buf(bytes.size() * 2 + 1, '\0');
  bin_to_hex2(bytes.data(), static_cast<int>(bytes.size()), buf.data());
  return std::string(buf.data(), bytes.size() * 2);
}

}  // namespace p11
