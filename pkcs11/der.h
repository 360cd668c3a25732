// der.h - the little DER the token objects need, as pure functions over
// bytes: the RSA values of a public key of TP_PKI and the names and serial
// number of an X.509 certificate.
#pragma once

#include <string>

namespace p11 {

// The RSA values of a DER public key (PKCS #1 RSAPublicKey or
// SubjectPublicKeyInfo): modulus and exponent as unsigned big-endian bytes
// without leading zeros, and the key as SubjectPublicKeyInfo DER. False
// when the DER is no RSA public key.
bool rsa_public_parts(const std::string &der, std::string *modulus, std::string *exponent,
                      std::string *spki);

// The DER of a certificate's issuer and subject names and of its serial
// number (the whole INTEGER). False when der is no certificate.
bool certificate_names(const std::string &der, std::string *issuer, std::string *subject,
                       std::string *serial);

}  // namespace p11
