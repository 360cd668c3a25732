// objects.cpp - attribute lists of the token objects and their reading.
#include "objects.h"

#include <cstring>

#include "crypto.h"
#include "der.h"

namespace p11 {
namespace {

// Turns one RSA key pair into the PKCS#11 objects a token shows and answers searches and reads on
// them. make_objects parses the DER key, then builds the public key, the private key and an
// optional certificate as flat attribute lists whose values are already in the byte form a caller
// receives. matches and get_attributes later only look values up in those lists, so what an object
// shows is settled when it is built. The mechanism functions decide which signing mechanisms are
// offered, and make_objects writes that answer into both keys.
template <class T>
std::string raw(const T &v) {
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}
// CK_BBOOL is one byte, so the value is a single character; a wider one would fail the size test
// in matches.
std::string boolean(bool b) { return std::string(1, b ? CK_TRUE : CK_FALSE); }
std::string ulong(CK_ULONG v) { return raw(v); }

// The attributes a private key keeps to itself.
bool sensitive(CK_ATTRIBUTE_TYPE t) {
  // make_objects stores none of these in a private key, so get_attributes needs this list to
  // answer "sensitive" instead of "no such attribute".
  return t == CKA_PRIVATE_EXPONENT || t == CKA_PRIME_1 || t == CKA_PRIME_2 ||
         t == CKA_EXPONENT_1 || t == CKA_EXPONENT_2 || t == CKA_COEFFICIENT || t == CKA_VALUE;
}

}  // namespace

// A new mechanism needs an entry here and a case in both hash_for and hash_id_for; if either case
// is absent, hash_id_for gives 0 and offered_mechanisms drops it.
const CK_MECHANISM_TYPE kMechanisms[] = {CKM_SHA1_RSA_PKCS, CKM_SHA224_RSA_PKCS,
                                         CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                                         CKM_SHA512_RSA_PKCS};
// The header declares the array without a bound, so other sources need this count.
const std::size_t kMechanismCount = sizeof kMechanisms / sizeof kMechanisms[0];

int hash_id_for(CK_MECHANISM_TYPE m) {
  crypto::Hash h;
  // hash_for sets h only when it succeeds, so it has to run before has_hash reads h.
  if (!hash_for(m, &h) || !crypto::has_hash(h)) return 0;
  switch (m) {
    case CKM_SHA1_RSA_PKCS: return 1;
    case CKM_SHA224_RSA_PKCS: return 5;
    case CKM_SHA256_RSA_PKCS: return 6;
    case CKM_SHA384_RSA_PKCS: return 7;
    case CKM_SHA512_RSA_PKCS: return 8;
    default: return 0;
  }
}

bool hash_for(CK_MECHANISM_TYPE m, crypto::Hash *h) {
  switch (m) {
    case CKM_SHA1_RSA_PKCS:
      *h = crypto::Hash::kSha1;
      return true;
    case CKM_SHA224_RSA_PKCS:
      *h = crypto::Hash::kSha224;
      return true;
    case CKM_SHA256_RSA_PKCS:
      *h = crypto::Hash::kSha256;
      return true;
    case CKM_SHA384_RSA_PKCS:
      *h = crypto::Hash::kSha384;
      return true;
    case CKM_SHA512_RSA_PKCS:
      *h = crypto::Hash::kSha512;
      return true;
    default:
      return false;
  }
}

std::vector<CK_MECHANISM_TYPE> offered_mechanisms() {
  std::vector<CK_MECHANISM_TYPE> out;
  for (std::size_t i = 0; i < kMechanismCount; ++i)
    if (hash_id_for(kMechanisms[i]) != 0) out.push_back(kMechanisms[i]);
  return out;
}

bool make_objects(const KeyPair &pair, std::size_t index, std::vector<Object> *out) {
  std::string modulus, exponent, spki;
  // Runs before anything is appended, so a false return leaves *out as it was.
  if (!rsa_public_parts(pair.publicDer, &modulus, &exponent, &spki)) return false;
  const std::string label = pair.institution + "-" + std::to_string(pair.privateNumber);
  // Every object of the pair gets this same CKA_ID through common, which lets an application find
  // the private key that belongs to a certificate; key number 7 gives the byte 0x07.
  const std::string id(1, static_cast<char>(pair.privateNumber));
  std::string subject, issuer, serial;
  const bool cert =
      !pair.certDer.empty() && certificate_names(pair.certDer, &issuer, &subject, &serial);
  // Without a readable certificate the keys carry an empty CKA_SUBJECT, whatever the failed parse
  // left in the string.
  if (!cert) subject.clear();
  std::string mechs;
  // CKA_ALLOWED_MECHANISMS is an array of CK_MECHANISM_TYPE, so the raw values are joined without
  // separators: five mechanisms of 8 bytes make 40 bytes.
  for (CK_MECHANISM_TYPE m : offered_mechanisms()) mechs += raw(m);
  // Counts whole bytes: a 256-byte modulus gives 2048.
  const CK_ULONG bits = static_cast<CK_ULONG>(modulus.size() * 8);

  const std::vector<Attribute> common = {
      {CKA_TOKEN, boolean(true)},        {CKA_MODIFIABLE, boolean(false)},
      {CKA_COPYABLE, boolean(false)},    {CKA_DESTROYABLE, boolean(false)},
      {CKA_LABEL, label},                {CKA_ID, id}};
  // The standard wants CK_UNAVAILABLE_INFORMATION as the generation mechanism when CKA_LOCAL is
  // false.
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
  // Has to agree with CKA_PRIVATE in the list below, as the two are set separately.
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

// A count of 0 matches every object. An attribute the object lacks is a mismatch, so a template
// naming a private exponent finds nothing.
bool matches(const Object &o, const CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const Attribute *found = nullptr;
    for (const Attribute &a : o.attrs)
      if (a.type == tmpl[i].type) found = &a;
    if (!found || found->value.size() != tmpl[i].ulValueLen) return false;
    // The sizes are equal here, so memcmp stays inside the stored value; a null pValue with a
    // nonzero length is a mismatch, and two empty values match without a compare.
    if (tmpl[i].ulValueLen && (!tmpl[i].pValue ||
                               std::memcmp(found->value.data(), tmpl[i].pValue, tmpl[i].ulValueLen)))
      return false;
  }
  return true;
}

CK_RV get_attributes(const Object &o, CK_ATTRIBUTE *tmpl, CK_ULONG count) {
  CK_RV rv = CKR_OK;
  // A bad entry does not stop the loop: the others are still filled, and rv keeps the last failure
  // met.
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
      // A null pValue asks for the size, so the caller can allocate a buffer and call again.
      t.ulValueLen = found->value.size();
    } else if (t.ulValueLen < found->value.size()) {
      // Nothing is copied in part: for a 256-byte modulus and a 128-byte buffer, the buffer stays
      // untouched.
      t.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!found->value.empty()) std::memcpy(t.pValue, found->value.data(), found->value.size());
      // Replaces the capacity the caller passed with the length written.
      t.ulValueLen = found->value.size();
    }
  }
  return rv;
}

}  // namespace p11
