// module.h - the module's one state: tokens (one per institution), their
// objects, sessions and operations, and the library that signs. Every
// method is one C_ function; the export file forwards to them and turns
// any exception into CKR_GENERAL_ERROR.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto.h"
#include "cryptoki.h"
#include "objects.h"
#include "store.h"
#include "tolvex.h"

namespace p11 {

// What a signature costs in the frame of tolvex_generate_rsa_signature: the
// data travels in a 4096-byte request with 16 bytes of its own.
constexpr std::size_t kMaxSignData = 4096 - 16;
constexpr int kDefaultPinTries = 5;

// The signing export, resolved from libtolvex.
using SignFn = decltype(&::tolvex_generate_rsa_signature);

struct Token {
  std::string institution;
  std::vector<KeyPair> pairs;
  std::vector<std::shared_ptr<crypto::PublicKey>> publicKeys;  // per pair, for verification
  std::vector<Object> objects;
  bool loggedIn = false;
};

// A sign or verify operation in progress on a session.
struct Operation {
  bool active = false;
  bool multi = false;  // an Update was seen
  CK_MECHANISM_TYPE mechanism = 0;
  std::size_t pair = 0;
  std::string data;  // signing: the data gathered so far
  crypto::Verifier verify;
};

// One signature's inputs, copied out of the module's state.
struct SignJob {
  KeyPair pair;
  std::shared_ptr<crypto::PublicKey> key;
  CK_MECHANISM_TYPE mechanism = 0;
  SignFn sign = nullptr;
};

struct Session {
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  std::vector<CK_OBJECT_HANDLE> found;
  std::size_t foundPos = 0;
  bool finding = false;
  Operation sign, verify;
};

class Module {
 public:
  CK_RV initialize(CK_VOID_PTR args);
  CK_RV finalize(CK_VOID_PTR reserved);
  CK_RV get_info(CK_INFO_PTR info);
  CK_RV get_slot_list(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
  CK_RV get_slot_info(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
  CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
  CK_RV get_mechanism_list(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
  CK_RV get_mechanism_info(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
  CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR session);
  CK_RV close_session(CK_SESSION_HANDLE session);
  CK_RV close_all_sessions(CK_SLOT_ID slot);
  CK_RV get_session_info(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
  CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len);
  CK_RV logout(CK_SESSION_HANDLE session);
  CK_RV get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
  CK_RV get_object_size(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size);
  CK_RV find_objects_init(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
  CK_RV find_objects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                     CK_ULONG_PTR count);
  CK_RV find_objects_final(CK_SESSION_HANDLE session);
  CK_RV sign_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key);
  CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
             CK_ULONG_PTR sigLen);
  CK_RV sign_update(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG len);
  CK_RV sign_final(CK_SESSION_HANDLE session, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen);
  CK_RV verify_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key);
  CK_RV verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
               CK_ULONG sigLen);
  CK_RV verify_update(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG len);
  CK_RV verify_final(CK_SESSION_HANDLE session, CK_BYTE_PTR sig, CK_ULONG sigLen);

 private:
  Session *session_locked(CK_SESSION_HANDLE h);
  // The checks that open most calls, under the lock: the module
  // initialised (CKR_CRYPTOKI_NOT_INITIALIZED), then the session
  // (CKR_SESSION_HANDLE_INVALID) or the slot (CKR_SLOT_ID_INVALID).
  CK_RV checked_session_locked(CK_SESSION_HANDLE h, Session **s);
  CK_RV checked_slot_locked(CK_SLOT_ID slot) const;
  // Both checks, then the object as object_locked finds it.
  CK_RV checked_object_locked(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, const Object **o);
  // The object of handle in the session's token, when the session may see
  // it; CKR_OK, CKR_OBJECT_HANDLE_INVALID.
  CK_RV object_locked(const Session &s, CK_OBJECT_HANDLE h, const Object **o, std::size_t *index);
  CK_RV key_for_locked(const Session &s, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key, bool sign,
                       Operation *op);
  // The checks that start a signature (sign) or a verification: the
  // session, no operation of the kind running in it, the key fit for it;
  // the session in *s and the new operation in *op.
  CK_RV start_operation_locked(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key,
                               bool sign, Session **s, Operation *op);
  // Signs data through the library: the signature (modulus length) in
  // *sig, checked against the public key.
  static CK_RV sign_now(const SignJob &job, const std::string &data, std::string *sig);
  // Ends the session's verification (whatever comes of the call) and hands
  // it over in *op when it was running, the arguments are sound and the
  // signature has the key's length.
  CK_RV end_verify_locked(CK_SESSION_HANDLE session, bool argumentsBad, CK_ULONG sigLen,
                          Operation *op);
  CK_RV finish_sign(CK_SESSION_HANDLE session, bool final, CK_BYTE_PTR data, CK_ULONG len,
                    CK_BYTE_PTR sig, CK_ULONG_PTR sigLen);
  static CK_RV token_flags(const std::shared_ptr<Store> &store, const std::string &institution,
                           int tries, CK_FLAGS *flags);
  static CK_RV check_pin(const std::shared_ptr<Store> &store, const std::string &institution,
                         int tries, const CK_UTF8CHAR *pin, CK_ULONG len);
  void end_login_if_unused_locked(CK_SLOT_ID slot);

  std::mutex m_;
  bool initialised_ = false;
  std::vector<Token> tokens_;
  std::map<CK_SESSION_HANDLE, Session> sessions_;
  CK_SESSION_HANDLE nextSession_ = 1;
  SignFn signFn_ = nullptr;
  int pinTries_ = kDefaultPinTries;
  std::shared_ptr<Store> store_;
};

Module &module();

}  // namespace p11
