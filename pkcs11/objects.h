// objects.h - the token objects of one key pair (public key, private key,
// certificate) as attribute lists, template matching, and the standard's
// rules for reading attributes (sizes, sensitive values, short buffers).
#pragma once

#include <string>
#include <vector>

#include "crypto.h"
#include "cryptoki.h"
#include "der.h"
#include "store.h"

namespace p11 {

struct Attribute {
  CK_ATTRIBUTE_TYPE type;
  std::string value;  // the bytes C_GetAttributeValue returns
};

struct Object {
  CK_OBJECT_CLASS cls = CKO_DATA;
  bool isPrivate = false;
  std::size_t pair = 0;  // index of the key pair in its token
  std::vector<Attribute> attrs;
};

// make_objects appends the objects of a key pair: the public key, the
// private key and, when the pair has one, its certificate. False when the
// public key cannot be read.
bool make_objects(const KeyPair &pair, std::size_t index, std::vector<Object> *out);

// matches: every attribute of the template is present with the same bytes.
bool matches(const Object &o, const CK_ATTRIBUTE *tmpl, CK_ULONG count);

// get_attributes fills the template as C_GetAttributeValue does and
// returns its result.
CK_RV get_attributes(const Object &o, CK_ATTRIBUTE *tmpl, CK_ULONG count);

// The signing mechanisms and the HSM's hash identifier of each (0: none,
// or a hash this platform's cryptography lacks).
int hash_id_for(CK_MECHANISM_TYPE m);
// The hash of a signing mechanism; false for any other mechanism.
bool hash_for(CK_MECHANISM_TYPE m, crypto::Hash *h);
// The mechanisms of kMechanisms that this platform offers.
std::vector<CK_MECHANISM_TYPE> offered_mechanisms();
extern const CK_MECHANISM_TYPE kMechanisms[];
extern const std::size_t kMechanismCount;

}  // namespace p11
