// der.cpp - DER reading and writing of the token objects' values.
#include "der.h"

#include <cstddef>

namespace p11 {
namespace {

constexpr unsigned char kInteger = 0x02, kBitString = 0x03, kNull = 0x05, kOid = 0x06,
                        kSequence = 0x30, kVersion = 0xA0;
// 1.2.840.113549.1.1.1, rsaEncryption.
const char kRsaOid[] = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";
constexpr std::size_t kRsaOidLen = 9;

// One TLV of DER: its tag, its contents and the whole encoding.
struct Tlv {
  unsigned char tag = 0;
  std::string value, whole;
};

// Reads the TLV at *pos of der (one-byte tags, definite lengths up to four
// bytes, minimal) and moves *pos past it; false when it does not fit.
bool read(const std::string &der, std::size_t *pos, Tlv *out) {
  std::size_t p = *pos;
  if (der.size() - p < 2) return false;
  const unsigned char tag = static_cast<unsigned char>(der[p++]);
  if ((tag & 0x1F) == 0x1F) return false;
  std::size_t len = static_cast<unsigned char>(der[p++]);
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    if (n == 0 || n > 4 || der.size() - p < n) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(der[p++]);
    if (len < 0x80) return false;
  }
  if (der.size() - p < len) return false;
  out->tag = tag;
  out->value = der.substr(p, len);
  out->whole = der.substr(*pos, p + len - *pos);
  *pos = p + len;
  return true;
}

// The one TLV that der holds, of tag want.
bool read_all(const std::string &der, unsigned char want, Tlv *out) {
  std::size_t pos = 0;
  return read(der, &pos, out) && out->tag == want && pos == der.size();
}

std::string encode(unsigned char tag, const std::string &value) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = value.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    for (std::size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + value;
}

// An INTEGER's contents read as an unsigned number (keys of TP_PKI carry a
// modulus whose first bit is set without the leading zero DER wants),
// without leading zeros; false when it is zero.
bool magnitude(const Tlv &t, std::string *out) {
  if (t.tag != kInteger || t.value.empty()) return false;
  const std::size_t first = t.value.find_first_not_of('\0');
  if (first == std::string::npos) return false;
  *out = t.value.substr(first);
  return true;
}

std::string unsigned_integer(const std::string &m) {
  return encode(kInteger, (static_cast<unsigned char>(m[0]) & 0x80) ? std::string(1, '\0') + m : m);
}

bool rsa_public_key(const std::string &der, std::string *modulus, std::string *exponent) {
  Tlv seq, n, e;
  std::size_t pos = 0;
  return read_all(der, kSequence, &seq) && read(seq.value, &pos, &n) && read(seq.value, &pos, &e) &&
         pos == seq.value.size() && magnitude(n, modulus) && magnitude(e, exponent);
}

}  // namespace

bool rsa_public_parts(const std::string &der, std::string *modulus, std::string *exponent,
                      std::string *spki) {
  if (!rsa_public_key(der, modulus, exponent)) {
    // SubjectPublicKeyInfo: the algorithm rsaEncryption (parameters NULL or
    // none) and the PKCS #1 key in a BIT STRING.
    Tlv info, alg, bits, oid, param;
    std::size_t pos = 0, apos = 0;
    if (!read_all(der, kSequence, &info) || !read(info.value, &pos, &alg) || alg.tag != kSequence ||
        !read(info.value, &pos, &bits) || bits.tag != kBitString || pos != info.value.size() ||
        !read(alg.value, &apos, &oid) || oid.tag != kOid ||
        oid.value != std::string(kRsaOid, kRsaOidLen))
      return false;
    if (apos != alg.value.size() && (!read(alg.value, &apos, &param) || param.tag != kNull ||
                                     !param.value.empty() || apos != alg.value.size()))
      return false;
    if (bits.value.empty() || bits.value[0] != 0 ||
        !rsa_public_key(bits.value.substr(1), modulus, exponent))
      return false;
  }
  const std::string pkcs1 =
      encode(kSequence, unsigned_integer(*modulus) + unsigned_integer(*exponent));
  *spki = encode(kSequence, encode(kSequence, encode(kOid, std::string(kRsaOid, kRsaOidLen)) +
                                                  encode(kNull, "")) +
                                encode(kBitString, std::string(1, '\0') + pkcs1));
  return true;
}

bool certificate_names(const std::string &der, std::string *issuer, std::string *subject,
                       std::string *serial) {
  Tlv cert, tbs, t, serialTlv, sigAlg, issuerTlv, validity, subjectTlv;
  std::size_t pos = 0, tpos = 0;
  if (!read(der, &pos, &cert) || cert.tag != kSequence || pos != der.size() ||
      !read(cert.value, &tpos, &tbs) || tbs.tag != kSequence)
    return false;
  std::size_t p = 0;
  if (!read(tbs.value, &p, &t)) return false;
  if (t.tag == kVersion) {
    if (!read(tbs.value, &p, &serialTlv)) return false;
  } else {
    serialTlv = t;
  }
  if (serialTlv.tag != kInteger || serialTlv.value.empty() || !read(tbs.value, &p, &sigAlg) ||
      sigAlg.tag != kSequence || !read(tbs.value, &p, &issuerTlv) || issuerTlv.tag != kSequence ||
      !read(tbs.value, &p, &validity) || validity.tag != kSequence ||
      !read(tbs.value, &p, &subjectTlv) || subjectTlv.tag != kSequence)
    return false;
  *issuer = issuerTlv.whole;
  *subject = subjectTlv.whole;
  *serial = serialTlv.whole;
  return true;
}

}  // namespace p11
