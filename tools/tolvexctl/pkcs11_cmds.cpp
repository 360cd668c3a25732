// pkcs11_cmds.cpp - the operator commands of the PKCS #11 module's tokens:
// pkcs11-set-pin (a token's user PIN, stored as a slow salted hash in
// TP_P11_TOKEN) and pkcs11-cert (a self-signed certificate of a key pair,
// signed by the HSM key, stored in TP_P11_CERT).

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "io.h"
#include "objects.h"
#include "pin_hash.h"
#include "run.h"
#include "store.h"
#include "values.h"

namespace tvx {
namespace {

// The figures in the help are plain text, while the command takes its limits from
// p11::kPinIterationsMin and p11::kPinIterationsDefault. A change of those constants needs a
// change here too.
std::vector<cli::Option> pkcs11_set_pin_options() {
  return {
    {"institution", 0, "CODE", "the token's institution code"},
    {"iterations", 0, "N", "PBKDF2 iterations (default 600000, at least 10000)"},
      {"pin-file", 0, "FILE", "read the PIN from FILE (default: standard input, or asked twice)"}};
}

// The defaults 2 and 3650 are repeated in the int_option calls of cmd_pkcs11_cert, and the two
// places must agree.
std::vector<cli::Option> pkcs11_cert_options() {
  return {
    {"institution", 0, "CODE", "the token's institution code"},
    {"key-number", 0, "N", "the private key's number in TP_PKI (default 2)"},
    {"days", 0, "N", "validity in days from now (default 3650)"},
      {"subject", 0, "CN", "the common name (default: CODE-N)"}};
}

bool institution(cli::Context &r, std::string *out, int *st) {
  std::string error;
  if (!r.opt.has("institution")) {
    *st = cli::usage_error(r, "--institution is required");
    return false;
  }
  if (!cli::check_code(r.opt.get("institution"), "--institution", out, &error)) {
    *st = cli::usage_error(r, error);
    return false;
  }
  return true;
}

// The bytes are overwritten before clear(), which only resets the length and would leave the PIN
// in memory. OPENSSL_cleanse is used because a plain memset before a clear may be optimised away.
void wipe(std::string *s) {
  if (!s->empty()) OPENSSL_cleanse(&(*s)[0], s->size());
  s->clear();
}

int cmd_pkcs11_set_pin(Run &r) {
  std::string inst, pin, error;
  int iterations = 0, st = 0;
  if (!institution(r, &inst, &st) ||
      !cli::int_option(r, "iterations", p11::kPinIterationsMin, 100000000,
                       p11::kPinIterationsDefault, &iterations, &st) ||
      !cli::no_positional(r, &st))
    return st;
  // The PIN is a secret: from a file or standard input, never an argument.
  if (r.opt.has("pin-file")) {
    // Two bytes above the longest PIN leave room for a line end, which is trimmed next. The length
    // check further down then decides on the PIN itself.
    if (!cli::read_input(r.opt.get("pin-file"), p11::kPinMaxLen + 2, &pin, &error))
      return cli::failure(r, error);
    cli::trim_line_end(&pin);
  } else if (!cli::read_secret("User PIN: ", true, p11::kPinMaxLen, &pin, &error)) {
    return cli::failure(r, "no PIN read: " + error);
  }
  if (pin.size() < p11::kPinMinLen || pin.size() > p11::kPinMaxLen) {
    wipe(&pin);
    return cli::failure(r, "the PIN must have " + std::to_string(p11::kPinMinLen) + " to " +
                               std::to_string(p11::kPinMaxLen) + " characters");
  }
  std::string record;
  const bool made = p11::make_pin_record(pin, iterations, &record);
  // Wiped before the result is looked at, so success and failure both leave the PIN cleared; from
  // here on only the record is needed.
  wipe(&pin);
  if (!made) return cli::failure(r, "the PIN could not be hashed");
  p11::Store store;
  // The steps run in this order and stop at the first failure, whose text is left in error.
  if (!store.open(&error) || !store.ensure_tables(&error) || !store.set_pin(inst, record, &error))
    return cli::failure(r, error);
  std::printf("user PIN of token %s set (wrong-PIN count 0)\n", inst.c_str());
  return 0;
}

// These deleters let unique_ptr release the OpenSSL objects on each early return of
// cmd_pkcs11_cert.
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// The certificate's fields, its signature algorithm SHA-256 with RSA; the
// signature itself comes from the HSM over the DER of the fields.
bool fill_certificate(X509 *x, EVP_PKEY *key, const std::string &cn, int days) {
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  // With the top bit clear, a first byte of 0xFF becomes 0x7F, and the DER integer needs no extra
  // zero byte in front.
  serial[0] &= 0x7F;  // a positive number
  BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  X509_NAME *name = X509_get_subject_name(x);
  // Version 2 means X.509 v3, as the field counts from zero. The common name must be added before
  // the subject is copied to the issuer; equal names are what make the certificate self-issued.
  // The chain stops at the first step that fails.
  ok = ok && X509_set_version(x, 2) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(x, name) == 1 && X509_gmtime_adj(X509_getm_notBefore(x), 0) &&
       X509_time_adj_ex(X509_getm_notAfter(x), days, 0, nullptr) && X509_set_pubkey(x, key) == 1;
  if (!ok) return false;
  // Both places of the algorithm, inside the signed part and beside it.
  const X509_ALGOR *outer = nullptr;
  // Both algorithm fields must be equal, or X509_verify rejects the certificate. They are set by
  // hand because X509_sign, which normally fills them, needs a private key in this process. The
  // inner one belongs to the signed bytes, so this must happen before the fields are encoded.
  X509_get0_signature(nullptr, &outer, x);
  for (const X509_ALGOR *a : {X509_get0_tbs_sigalg(x), outer})
    if (X509_ALGOR_set0(const_cast<X509_ALGOR *>(a), OBJ_nid2obj(NID_sha256WithRSAEncryption),
                        V_ASN1_NULL, nullptr) != 1)
      return false;
  return true;
}

// The fields are built first, their DER is signed through r.api, the signature is put into the
// same X509, and the result is stored only after it verifies with the public key.
int cmd_pkcs11_cert(Run &r) {
  std::string inst, error;
  int number = 0, days = 0, st = 0;
  if (!institution(r, &inst, &st) || !cli::int_option(r, "key-number", 0, 99, 2, &number, &st) ||
      !cli::int_option(r, "days", 1, 36500, 3650, &days, &st) || !cli::no_positional(r, &st))
    return st;
  // Without --subject, institution X and key number 2 give the name X-2.
  const std::string cn = r.opt.has("subject") ? r.opt.get("subject")
                                              : inst + "-" + std::to_string(number);
  if (cn.empty() || cn.size() > 64) return cli::usage_error(r, "--subject: 1 to 64 characters");
  p11::Store store;
  std::vector<p11::KeyPair> pairs;
  std::vector<std::string> skipped;
  if (!store.open(&error) || !store.ensure_tables(&error) ||
      !store.key_pairs(&pairs, &skipped, &error))
    return cli::failure(r, error);
  const p11::KeyPair *pair = nullptr;
  // The match is on the private key's number; the public key may have another one, which the
  // messages below report. The pointer refers into pairs, so that vector must not change while
  // pair is in use. If several entries match, the last one is taken.
  for (const p11::KeyPair &k : pairs)
    if (k.institution == inst && k.privateNumber == number) pair = &k;
  if (!pair)
    return cli::failure(r, "no active private key " + std::to_string(number) + " of " + inst +
                               " loaded in the HSM with a public key beside it in TP_PKI");
  const unsigned char *p = reinterpret_cast<const unsigned char *>(pair->publicDer.data());
  // The public key may be stored as a bare PKCS #1 RSAPublicKey or as a SubjectPublicKeyInfo. The
  // bare form is tried first, and p is reset before the second try because d2i functions can
  // advance it.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pair->publicDer.size())));
  if (!key) {
    p = reinterpret_cast<const unsigned char *>(pair->publicDer.data());
    key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(pair->publicDer.size())));
  }
  std::unique_ptr<X509, X509Free> x(X509_new());
  if (!key || !x || !fill_certificate(x.get(), key.get(), cn, days))
    return cli::failure(r, "the certificate could not be made from public key " +
                               std::to_string(pair->publicNumber));
  unsigned char *tbs = nullptr;
  // The re_ variant encodes the fields afresh instead of reusing a cached encoding. Since tbs
  // starts as null, OpenSSL allocates the buffer, and it has to be freed here on both paths.
  const int tbsLen = i2d_re_X509_tbs(x.get(), &tbs);
  if (tbsLen <= 0 || tbsLen > 4080) {
    OPENSSL_free(tbs);
    return cli::failure(r, "the certificate's fields do not fit one signature request");
  }
  char *hex = r.out;
  int hexLen = 0;
  const int rc = r.api.generate_rsa_signature(6, tbsLen, reinterpret_cast<const char *>(tbs),
                                              inst.c_str(), number, &hexLen, hex);
  // Freed before rc is examined, so the error returns below need no cleanup of their own.
  OPENSSL_free(tbs);
  std::string sig;
  if (rc != 0)
    return cli::failure(r, "tolvex_generate_rsa_signature returned " + std::to_string(rc) +
                               ": " + cli::result_meaning(rc));
  // The length is checked before the string is built, so a negative or oversized value never
  // causes a read outside r.out. Two hex digits make one byte: 512 digits give the 256 bytes of a
  // 2048-bit signature.
  if (hexLen <= 0 || hexLen > static_cast<int>(sizeof r.out) ||
      !p11::hex_to_bytes(std::string(hex, static_cast<std::size_t>(hexLen)), &sig))
    return cli::failure(r, "the library returned no signature");
  const ASN1_BIT_STRING *bits = nullptr;
  // The pointer refers to the signature inside x, so setting it changes the certificate in place
  // and leaves the signed fields as they were.
  X509_get0_signature(&bits, nullptr, x.get());
  ASN1_BIT_STRING *b = const_cast<ASN1_BIT_STRING *>(bits);
  if (ASN1_BIT_STRING_set(b, reinterpret_cast<unsigned char *>(&sig[0]),
                          static_cast<int>(sig.size())) != 1)
    return cli::failure(r, "the signature could not be set");
  // The low three bits hold the count of unused bits, here zero, and the flag makes the encoder
  // use that count. Without it OpenSSL strips trailing zero bits: a signature ending in 0x80 would
  // be written with 7 unused bits and no longer be a whole number of bytes.
  b->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  b->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  // The HSM's key must be the public key of the pair.
  if (X509_verify(x.get(), key.get()) != 1)
    return cli::failure(r, "the HSM's signature does not verify with public key " +
                               std::to_string(pair->publicNumber) + " of TP_PKI");
  unsigned char *der = nullptr;
  const int derLen = i2d_X509(x.get(), &der);
  if (derLen <= 0) return cli::failure(r, "the certificate could not be encoded");
  // Copied with its length, because DER may contain zero bytes.
  const std::string cert(reinterpret_cast<char *>(der), static_cast<std::size_t>(derLen));
  OPENSSL_free(der);
  if (!store.set_cert(inst, number, cert, &error)) return cli::failure(r, error);
  std::printf("certificate CN=%s of %s key %d stored (%d bytes)\n", cn.c_str(), inst.c_str(),
              number, derLen);
  return 0;
}

}  // namespace

std::vector<Command> pkcs11_commands() {
  return {
      {"pkcs11-set-pin", "--institution CODE [--iterations N] [--pin-file FILE]",
       "set the user PIN of an institution's token (stored as a salted PBKDF2 hash; the "
       "wrong-PIN count starts again)",
       pkcs11_set_pin_options(), cmd_pkcs11_set_pin},
      {"pkcs11-cert", "--institution CODE [--key-number N] [--days N] [--subject CN]",
       "make the self-signed certificate of a key pair, signed by its HSM key, for the token",
       pkcs11_cert_options(),
       [](Run &r) {
         // Only this command calls the library through r.api, so only it starts the library; a
         // nonzero status ends the command before any option is checked.
         int st = start_library(r);
         return st != 0 ? st : cmd_pkcs11_cert(r);
       }},
  };
}

}  // namespace tvx
