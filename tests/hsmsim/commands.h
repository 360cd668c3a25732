// commands.h - request messages laid out as the driver builds them, and
// readers of the simulator's response fields, for the tests.
#pragma once

#include "sim_harness.h"

namespace simtest {

// Builds requests by joining fields in the order the simulator reads them and handing them to
// frame with a header and a command code. Data of variable size follows a four-character length,
// decimal in the RSA commands and hexadecimal in the M ones. The builders check nothing, so a test
// can pass a bad value to provoke a refusal. der_length and split_ej work the other way: they cut
// an EJ answer into the two halves that the signing and key transport builders take.
inline Bytes a0(const std::string &type, char scheme, const std::string &trace = "TRC001") {
  return frame("gkey", "A0", "0" + type + std::string(1, scheme), trace);
}

// exp_fields: what the driver copies after the encoding (exponent length and
// exponent), possibly nothing.
inline Bytes ei(int bits, const std::string &exp_fields, const std::string &encoding = "01") {
  // Padded to four digits: 256 bits goes out as "0256".
  char b[8];
  std::snprintf(b, sizeof b, "%04d", bits);
  return frame("grsa", "EI", "2" + std::string(b) + encoding + exp_fields);
}

inline Bytes ek(const std::string &index, const Bytes &blob) {
  return frame("ldpk", "EK", index + dec4(blob.size()) + blob);
}

// Selector 99 sends the key itself, length first; another selector is a bare index such as "20",
// and blob is then ignored.
inline Bytes key_selector(const std::string &sel, const Bytes &blob) {
  return sel == "99" ? sel + dec4(blob.size()) + blob : sel;
}

// With hash "06", data "abc" and selector "20" the fields are "0601010003abc;20".
inline Bytes ew(const std::string &hash, const Bytes &data, const std::string &sel,
                const Bytes &blob = Bytes(), const std::string &lmk_id = "") {
  return frame("gsig", "EW",
               hash + "01" + "01" + dec4(data.size()) + data + ";" + key_selector(sel, blob) +
                   lmk_id);
}

inline Bytes eo(const Bytes &der, const std::string &lmk_id = "") {
  return frame("gmpk", "EO", "01" + der + lmk_id);
}

// The MAC and the DER key follow the second ";" with no length of their own: the DER header gives
// its own size.
inline Bytes ey(const std::string &hash, const Bytes &sig, const Bytes &data, const Bytes &mac,
                const Bytes &der, const std::string &lmk_id = "") {
  return frame("vsig", "EY",
               hash + "01" + "01" + dec4(sig.size()) + sig + ";" + dec4(data.size()) + data +
                   ";" + mac + der + lmk_id);
}

// A key without a leading T or U is a single-length one in bare hexadecimal digits.
inline char scheme_digit(const std::string &key) {
  return key[0] == 'T' ? '2' : key[0] == 'U' ? '1' : '0';
}

// cv16 must already be 16 characters wide; it is neither padded nor cut here.
inline Bytes gk(const std::string &type, const std::string &key, const std::string &cv16,
                const Bytes &mac, const Bytes &der) {
  return frame("expk", "GK",
               "01" "01" + type + std::string(1, scheme_digit(key)) + key + cv16 + mac + der +
                   ";03");
}

inline Bytes gi(const std::string &type, const Bytes &enc, const std::string &sel,
                const Bytes &blob = Bytes()) {
  return frame("impk", "GI",
               "01" "01" + type + dec4(enc.size()) + enc + ";" + key_selector(sel, blob) +
                   ";TT1=03");
}

// Mode "00" leaves the IV out, so a caller can pass the same one in both modes. The length counts
// characters as sent: 8 bytes given as hexadecimal text go out as "0010".
inline Bytes m_block(const std::string &header, const std::string &code, const std::string &mode,
                     char in_format, char out_format, const std::string &key,
                     const std::string &iv, const Bytes &data, const std::string &type = "00A") {
  return frame(header, code,
               mode + std::string(1, in_format) + std::string(1, out_format) + type + key +
                   (mode == "00" ? "" : iv) + hex4(data.size()) + data);
}

// Both sides share one mode and the key type 00A; a test that needs two types calls frame itself.
inline Bytes m4(const std::string &mode, const std::string &src_key, const std::string &dst_key,
                const std::string &src_iv, const std::string &dst_iv, const Bytes &data) {
  return frame("tmsg", "M4",
               mode + mode + "1" + "1" + "00A" + src_key + "00A" + dst_key +
                   (mode == "00" ? "" : src_iv + dst_iv) + hex4(data.size()) + data);
}

// Length of the DER SEQUENCE at the start of b (0 when it is not one).
inline std::size_t der_length(const Bytes &b) {
  if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0x30) return 0;
  unsigned char l = static_cast<unsigned char>(b[1]);
  if (l < 0x80) return 2 + l;
  // Long form: the low seven bits count the length bytes. 30 81 88 gives k = 1 and n = 136, so 139
  // bytes in all.
  std::size_t k = l & 0x7f, n = 0;
  for (std::size_t i = 0; i < k && 2 + i < b.size(); ++i) {
    n = (n << 8) | static_cast<unsigned char>(b[2 + i]);
  }
  return 2 + k + n;
}

// An EJ answer: the DER public key and the private key under the LMK.
struct KeyPair {
  // The blob is held without its four-digit length, which key_selector puts back.
  Bytes der, blob;
};

inline bool split_ej(const Bytes &fields, KeyPair *kp) {
  std::size_t n = der_length(fields);
  // The four digits of the private key's length must follow the DER.
  if (n == 0 || n + 4 > fields.size()) return false;
  kp->der = fields.substr(0, n);
  std::size_t len = std::stoul(fields.substr(n, 4));
  kp->blob = fields.substr(n + 4);
  // The blob has to fill the rest of the answer exactly. On a mismatch the result is false
  // although kp has already been filled.
  return kp->blob.size() == len;
}

}  // namespace simtest
