// objects.cpp - attribute lists of the token objects and their reading.
#include "objects.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace p11 {
namespace {

template <class T>
std::string raw(const T &v) {
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}
std::string boolean(bool b) { return std::string(1, b ? CK_TRUE : CK_FALSE); }
std::string ulong(CK_ULONG v) { return raw(v); }

std::string bn_bytes(const BIGNUM *bn) {
  std::string s(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  if (!s.empty()) BN_bn2bin(bn, reinterpret_cast<unsigned char *>(&s[0]));
  return s;
}

template <class F>
std::string der_of(F i2d) {
  unsigned char *p = nullptr;
  const int n = i2d(&p);
  if (n <= 0) return std::string();
  std::string s(reinterpret_cast<char *>(p), static_cast<std::size_t>(n));
  OPENSSL_free(p);
  return s;
}

// The attributes a private key keeps to itself.
bool sensitive(CK_ATTRIBUTE_TYPE t) {
  return t == CKA_PRIVATE_EXPONENT || t == CKA_PRIME_1 || t == CKA_PRIME_2 ||
         t == CKA_EXPONENT_1 || t == CKA_EXPONENT_2 || t == CKA_COEFFICIENT || t == CKA_VALUE;
}

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};

}  // namespace

const CK_MECHANISM_TYPE kMechanisms[] = {CKM_SHA1_RSA_PKCS, CKM_SHA224_RSA_PKCS,
                                         CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                                         CKM_SHA512_RSA_PKCS};
const std::size_t kMechanismCount = sizeof kMechanisms / sizeof kMechanisms[0];

int hash_id_for(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_SHA1_RSA_PKCS: return 1;
    case CKM_SHA224_RSA_PKCS: return 5;
    case CKM_SHA256_RSA_PKCS: return 6;
    case CKM_SHA384_RSA_PKCS: return 7;
    case CKM_SHA512_RSA_PKCS: return 8;
    default: return 0;
  }
}

bool rsa_public_parts(const std::string &der, std::string *modulus, std::string *exponent,
                      std::string *spki) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    p = reinterpret_cast<const unsigned char *>(der.data());
    key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  }
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
  BIGNUM *n = nullptr, *e = nullptr;
  bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
            EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  if (ok) {
    *modulus = bn_bytes(n);
    *exponent = bn_bytes(e);
    *spki = der_of([&](unsigned char **out) { return i2d_PUBKEY(key.get(), out); });
    ok = !modulus->empty() && !spki->empty();
  }
  BN_free(n);
  BN_free(e);
  return ok;
}

bool make_objects(const KeyPair &pair, std::size_t index, std::vector<Object> *out) {
  std::string modulus, exponent, spki;
  if (!rsa_public_parts(pair.publicDer, &modulus, &exponent, &spki)) return false;
  const std::string label = pair.institution + "-" + std::to_string(pair.privateNumber);
  const std::string id(1, static_cast<char>(pair.privateNumber));
  std::string subject, issuer, serial;
  std::unique_ptr<X509, X509Free> cert;
  if (!pair.certDer.empty()) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(pair.certDer.data());
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(pair.certDer.size())));
  }
  if (cert) {
    subject = der_of([&](unsigned char **o) { return i2d_X509_NAME(X509_get_subject_name(cert.get()), o); });
    issuer = der_of([&](unsigned char **o) { return i2d_X509_NAME(X509_get_issuer_name(cert.get()), o); });
    serial = der_of([&](unsigned char **o) {
      return i2d_ASN1_INTEGER(X509_get_serialNumber(cert.get()), o);
    });
  }
  std::string mechs;
  for (std::size_t i = 0; i < kMechanismCount; ++i) mechs += raw(kMechanisms[i]);
  const CK_ULONG bits = static_cast<CK_ULONG>(modulus.size() * 8);

  const std::vector<Attribute> common = {
      {CKA_TOKEN, boolean(true)},        {CKA_MODIFIABLE, boolean(false)},
      {CKA_COPYABLE, boolean(false)},    {CKA_DESTROYABLE, boolean(false)},
      {CKA_LABEL, label},                {CKA_ID, id}};
  const std::vector<Attribute> key = {
      {CKA_KEY_TYPE, ulong(CKK_RSA)},    {CKA_START_DATE, ""},
      {CKA_END_DATE, ""},                {CKA_DERIVE, boolean(false)},
      {CKA_LOCAL, boolean(false)},       {CKA_KEY_GEN_MECHANISM, ulong(CK_UNAVAILABLE_INFORMATION)},
      {CKA_ALLOWED_MECHANISMS, mechs},   {CKA_SUBJECT, subject},
      {CKA_MODULUS, modulus},            {CKA_MODULUS_BITS, ulong(bits)},
      {CKA_PUBLIC_EXPONENT, exponent},   {CKA_PUBLIC_KEY_INFO, spki}};

  Object pub;
  pub.cls = CKO_PUBLIC_KEY;
  pub.pair = index;
  pub.attrs = {{CKA_CLASS, ulong(CKO_PUBLIC_KEY)}, {CKA_PRIVATE, boolean(false)},
               {CKA_ENCRYPT, boolean(false)},      {CKA_VERIFY, boolean(true)},
               {CKA_VERIFY_RECOVER, boolean(false)}, {CKA_WRAP, boolean(false)},
               {CKA_TRUSTED, boolean(false)}};
  Object priv;
  priv.cls = CKO_PRIVATE_KEY;
  priv.isPrivate = true;
  priv.pair = index;
  priv.attrs = {{CKA_CLASS, ulong(CKO_PRIVATE_KEY)},   {CKA_PRIVATE, boolean(true)},
                {CKA_SENSITIVE, boolean(true)},       {CKA_DECRYPT, boolean(false)},
                {CKA_SIGN, boolean(true)},            {CKA_SIGN_RECOVER, boolean(false)},
                {CKA_UNWRAP, boolean(false)},         {CKA_EXTRACTABLE, boolean(false)},
                {CKA_ALWAYS_SENSITIVE, boolean(true)}, {CKA_NEVER_EXTRACTABLE, boolean(true)},
                {CKA_WRAP_WITH_TRUSTED, boolean(false)},
                {CKA_ALWAYS_AUTHENTICATE, boolean(false)}};
  for (Object *o : {&pub, &priv}) {
    o->attrs.insert(o->attrs.end(), common.begin(), common.end());
    o->attrs.insert(o->attrs.end(), key.begin(), key.end());
  }
  out->push_back(pub);
  out->push_back(priv);
  if (cert) {
    Object c;
    c.cls = CKO_CERTIFICATE;
    c.pair = index;
    c.attrs = {{CKA_CLASS, ulong(CKO_CERTIFICATE)},
               {CKA_PRIVATE, boolean(false)},
               {CKA_CERTIFICATE_TYPE, ulong(CKC_X_509)},
               {CKA_TRUSTED, boolean(false)},
               {CKA_CERTIFICATE_CATEGORY, ulong(0)},
               {CKA_START_DATE, ""},
               {CKA_END_DATE, ""},
               {CKA_SUBJECT, subject},
               {CKA_ISSUER, issuer},
               {CKA_SERIAL_NUMBER, serial},
               {CKA_VALUE, pair.certDer},
               {CKA_URL, ""},
               {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, ""},
               {CKA_HASH_OF_ISSUER_PUBLIC_KEY, ""},
               {CKA_JAVA_MIDP_SECURITY_DOMAIN, ulong(0)},
               {CKA_PUBLIC_KEY_INFO, spki}};
    c.attrs.insert(c.attrs.end(), common.begin(), common.end());
    out->push_back(c);
  }
  return true;
}

bool matches(const Object &o, const CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const Attribute *found = nullptr;
    for (const Attribute &a : o.attrs)
      if (a.type == tmpl[i].type) found = &a;
    if (!found || found->value.size() != tmpl[i].ulValueLen) return false;
    if (tmpl[i].ulValueLen && (!tmpl[i].pValue ||
                               std::memcmp(found->value.data(), tmpl[i].pValue, tmpl[i].ulValueLen)))
      return false;
  }
  return true;
}

CK_RV get_attributes(const Object &o, CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE &t = tmpl[i];
    if (o.cls == CKO_PRIVATE_KEY && sensitive(t.type)) {
      t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
      continue;
    }
    const Attribute *found = nullptr;
    for (const Attribute &a : o.attrs)
      if (a.type == t.type) found = &a;
    if (!found) {
      t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (!t.pValue) {
      t.ulValueLen = found->value.size();
    } else if (t.ulValueLen < found->value.size()) {
      t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!found->value.empty()) std::memcpy(t.pValue, found->value.data(), found->value.size());
      t.ulValueLen = found->value.size();
    }
  }
  return rv;
}

}  // namespace p11
