// module.cpp - tokens, sessions, login, objects, sign and verify.
#include "module.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "TolvexWin32/ini_entry.h"
#include "common/log.h"
#include "dynlib.h"
#include "pin_hash.h"
#include "platform.h"

namespace p11 {
namespace {

// Answers PKCS#11 calls for RSA keys that an HSM holds: an institution with a usable key pair
// becomes a token in its own slot, signatures come from a function loaded out of libtolvex, and
// verification runs locally on the public key. initialize builds the tokens and they keep their
// places until finalize, so slot numbers and object handles are plain vector positions. Login
// state belongs to the token and is shared by its sessions, while searches and operations belong
// to one session. The shared state is guarded by m_; token queries, logins and signatures copy
// what they need and release it before the slow work.
constexpr CK_ULONG kHandleStride = 4096;  // objects of slot s: s * stride + 1 ...
constexpr CK_ULONG kMinKeyBits = 512, kMaxKeyBits = 4096;

// Cryptoki text fields are blank-padded and carry no terminating NUL. The blanks go in first and
// the text over them, cut at size: "ABC" in a 32-byte label leaves 29 blanks, and an empty text
// leaves the field all blank.
void pad(CK_UTF8CHAR *field, std::size_t size, const std::string &text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// A list handed out the standard's way: its length alone when list is
// NULL, CKR_BUFFER_TOO_SMALL (with the length) when *count is short.
template <typename T>
CK_RV copy_list(const T *items, std::size_t n, T *list, CK_ULONG_PTR count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  const CK_ULONG want = static_cast<CK_ULONG>(n);
  // *count is read only when a list is given, so a pure length query may leave it unset on entry.
  // With 3 items and *count at 2, nothing is copied and *count comes back as 3.
  if (list && *count < want) {
    *count = want;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list) std::copy(items, items + n, list);
  *count = want;
  return CKR_OK;
}

// The library's result as the standard's: the key gone from TP_PKI is an
// invalid key, an input the frame cannot hold a length out of range, and
// every failure of the HSM, the driver or the database a device error.
CK_RV rv_for_result(int rc) {
  switch (rc) {
    case TOLVEX_OK: return CKR_OK;
    case TOLVEX_ERR_NO_ROW_TP_PKI:
    case TOLVEX_ERR_PRIVATE_KEY_INDEX: return CKR_KEY_HANDLE_INVALID;
    case TOLVEX_ERR_INPUT_TOO_LONG: return CKR_DATA_LEN_RANGE;
    default: return CKR_DEVICE_ERROR;
  }
}

// In bytes, which is also the length of a signature by this key: 256 for a 2048-bit modulus. pair
// indexes publicKeys, which runs parallel to Token::pairs.
std::size_t modulus_len(const Token &t, std::size_t pair) { return t.publicKeys[pair]->size(); }

// A verification of a signing mechanism with key; false when it cannot start.
bool start_verify(crypto::Verifier *v, const std::shared_ptr<crypto::PublicKey> &key,
                  CK_MECHANISM_TYPE m) {
  crypto::Hash h;
  return hash_for(m, &h) && v->start(key, h);
}

// Overwrites the characters but keeps the length. The guard is there because an empty string has
// no first character to overwrite.
void wipe(std::string *s) {
  if (!s->empty()) platform::secure_zero(&(*s)[0], s->size());
}

// The institutions of [PKCS11] Institutions (comma-separated), or none:
// then every institution with a key pair.
std::set<std::string> configured_institutions() {
  std::set<std::string> out;
  char value[512] = {0};
  if (read_ini_entry("PKCS11", "Institutions", value) != 0) return out;
  std::string v(value), item;
  // The loop runs one step past the last character so that the final item is stored without a
  // trailing comma. "A, ,B " gives A and B: blanks around an item are trimmed, an item of blanks
  // alone is dropped, and repeats fall together in the set.
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == ',') {
      while (!item.empty() && item.back() == ' ') item.pop_back();
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      if (!item.empty()) out.insert(item);
      item.clear();
    } else {
      item += v[i];
    }
  }
  return out;
}

int configured_pin_tries() {
  char value[512] = {0};
  if (read_ini_entry("PKCS11", "PinTries", value) != 0) return kDefaultPinTries;
  // atoi yields 0 for text that does not start with a number, so such a value takes the default
  // just as 0 or 101 does; 1 and 100 are still accepted.
  const int n = std::atoi(value);
  return n >= 1 && n <= 100 ? n : kDefaultPinTries;
}

// libtolvex: TOLVEX_LIBRARY, else the library's name for the loader's
// search (the module is installed beside it).
SignFn load_sign(std::string *error) {
  // A variable that is set but empty counts as unset, so the loader is never given an empty path.
  const char *env = std::getenv("TOLVEX_LIBRARY");
  const std::string path = env && *env ? env : TOLVEX_P11_LIBRARY_NAME;
  void *lib = platform::dynlib_open(path.c_str());
  if (!lib) {
    *error = "cannot load " + path + ": " + platform::dynlib_error();
    return nullptr;
  }
  // Kept loaded until the process ends, as an application keeps it.
  void *f = platform::dynlib_symbol(lib, "tolvex_generate_rsa_signature");
  // Both symbols are resolved before either is called, so a library lacking one of them is refused
  // without being started again.
  auto init = reinterpret_cast<decltype(&::tolvex_init)>(platform::dynlib_symbol(lib, "tolvex_init"));
  if (!f || !init) {
    *error = path + " has no tolvex_generate_rsa_signature or tolvex_init";
    return nullptr;
  }
  // The library started when it was first loaded, perhaps with other
  // settings or without its database: it starts again with the tolvex.ini
  // the module has just read.
  const int rc = init();
  if (rc != TOLVEX_OK) {
    *error = "tolvex_init returned " + std::to_string(rc);
    return nullptr;
  }
  return reinterpret_cast<SignFn>(f);
}

}  // namespace

// Constructed on the first call, which C++11 makes thread-safe, and the same object on every later
// one. State therefore carries over from finalize to the next initialize unless one of them resets
// it.
Module &module() {
  static Module m;
  return m;
}

// Gathers the store, the key pairs and the signing function in locals and assigns the members only
// at the end. A failure on the way thus leaves the module uninitialised, and the caller may try
// again. The lock is held throughout, so a second caller waits and then gets
// CKR_CRYPTOKI_ALREADY_INITIALIZED.
CK_RV Module::initialize(CK_VOID_PTR args) {
  if (args) {
    const CK_C_INITIALIZE_ARGS *a = static_cast<CK_C_INITIALIZE_ARGS *>(args);
    if (a->pReserved) return CKR_ARGUMENTS_BAD;
    // The double negation turns each pointer into 0 or 1, so the sum counts the callbacks
    // supplied. The standard wants all four or none; 1 to 3 are bad arguments.
    const int given = !!a->CreateMutex + !!a->DestroyMutex + !!a->LockMutex + !!a->UnlockMutex;
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    // Only the system's own locks are used: functions of the caller's
    // without leave to use those cannot be honoured.
    if (given == 4 && !(a->flags & CKF_OS_LOCKING_OK)) return CKR_CANT_LOCK;
  }
  std::lock_guard<std::mutex> g(m_);
  if (initialised_) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  auto store = std::make_shared<Store>();
  std::string error;
  if (!store->open(&error)) {
    LOG('E', "PKCS11 C_Initialize: %s", error.c_str());
    return CKR_FUNCTION_FAILED;
  }
  std::vector<KeyPair> pairs;
  std::vector<std::string> skipped;
  if (!store->key_pairs(&pairs, &skipped, &error)) {
    LOG('E', "PKCS11 C_Initialize: TP_PKI: %s", error.c_str());
    return CKR_FUNCTION_FAILED;
  }
  for (const std::string &s : skipped)
    LOG('I', "PKCS11 C_Initialize: %s has no public key to pair with; not shown", s.c_str());
  SignFn sign = load_sign(&error);
  if (!sign) {
    LOG('E', "PKCS11 C_Initialize: %s", error.c_str());
    return CKR_FUNCTION_FAILED;
  }
  const std::set<std::string> wanted = configured_institutions();
  // An ordered map, so slots are numbered in the sort order of the institution names, whatever
  // order the store returned the pairs in.
  std::map<std::string, Token> byInstitution;
  for (KeyPair &k : pairs) {
    if (!wanted.empty() && !wanted.count(k.institution)) continue;
    Token &t = byInstitution[k.institution];
    t.institution = k.institution;
    // The position this pair will take if it is accepted. It is handed to make_objects before the
    // pair is appended, and a skipped pair uses up no position, so the next one gets the same
    // index.
    const std::size_t index = t.pairs.size();
    std::vector<Object> objects;
    std::string modulus, exponent, spki;
    std::shared_ptr<crypto::PublicKey> pk;
    if (rsa_public_parts(k.publicDer, &modulus, &exponent, &spki))
      pk = crypto::PublicKey::from_rsa(modulus, exponent, spki);
    // A pair is shown whole or not at all: without a public key there would be nothing to check
    // the HSM's signatures against in sign_now.
    if (!pk || !make_objects(k, index, &objects)) {
      LOG('E', "PKCS11 C_Initialize: the public key %d of %s is no RSA key; not shown",
          k.publicNumber, k.institution.c_str());
      continue;
    }
    // pairs and publicKeys must grow together, because one index, Operation::pair, is used for
    // both. The objects go into one flat list whose positions become the object handles.
    t.pairs.push_back(k);
    t.publicKeys.push_back(pk);
    t.objects.insert(t.objects.end(), objects.begin(), objects.end());
  }
  // byInstitution gains an entry before the key is examined, so an institution whose pairs were
  // all skipped is still in the map; it is left out here and gets no slot.
  tokens_.clear();
  for (auto &kv : byInstitution)
    if (!kv.second.pairs.empty()) tokens_.push_back(std::move(kv.second));
  sessions_.clear();
  store_ = store;
  signFn_ = sign;
  pinTries_ = configured_pin_tries();
  initialised_ = true;
  LOG('I', "PKCS11 C_Initialize: %d tokens", static_cast<int>(tokens_.size()));
  return CKR_OK;
}

// Calls already running outside the lock hold their own copies or shared pointers of the store and
// keys, so dropping them here does not pull them away. nextSession_ is not set back, so a handle
// from before does not match a session opened after the next initialize.
CK_RV Module::finalize(CK_VOID_PTR reserved) {
  if (reserved) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::mutex> g(m_);
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  sessions_.clear();
  tokens_.clear();
  store_.reset();
  initialised_ = false;
  return CKR_OK;
}

CK_RV Module::get_info(CK_INFO_PTR info) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (!info) return CKR_ARGUMENTS_BAD;
  std::memset(info, 0, sizeof *info);
  info->cryptokiVersion.major = 2;
  info->cryptokiVersion.minor = 40;
  pad(info->manufacturerID, sizeof info->manufacturerID, "tolvex");
  pad(info->libraryDescription, sizeof info->libraryDescription, "tolvex HSM keys");
  info->libraryVersion.major = TOLVEX_VERSION_MAJOR;
  info->libraryVersion.minor = TOLVEX_VERSION_MINOR;
  return CKR_OK;
}

// The token-present argument is ignored because a slot exists only for a token that was built, so
// the list is the same either way. With no tokens the call succeeds with a count of 0.
CK_RV Module::get_slot_list(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  std::lock_guard<std::mutex> g(m_);
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::vector<CK_SLOT_ID> slots(tokens_.size());
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = i;
  return copy_list(slots.data(), slots.size(), list, count);
}

CK_RV Module::get_slot_info(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  std::lock_guard<std::mutex> g(m_);
  if (const CK_RV rv = checked_slot_locked(slot)) return rv;
  if (!info) return CKR_ARGUMENTS_BAD;
  std::memset(info, 0, sizeof *info);
  pad(info->slotDescription, sizeof info->slotDescription,
      "tolvex HSM keys of " + tokens_[slot].institution);
  pad(info->manufacturerID, sizeof info->manufacturerID, "tolvex");
  info->flags = CKF_TOKEN_PRESENT;
  info->hardwareVersion.major = TOLVEX_VERSION_MAJOR;
  info->firmwareVersion.major = TOLVEX_VERSION_MAJOR;
  return CKR_OK;
}

CK_RV Module::token_flags(const std::shared_ptr<Store> &store, const std::string &institution,
                          int tries, CK_FLAGS *flags) {
  PinRecord pin;
  std::string error;
  if (!store->pin(institution, &pin, &error)) {
    LOG('E', "PKCS11 token %s: TP_P11_TOKEN: %s", institution.c_str(), error.c_str());
    return CKR_DEVICE_ERROR;
  }
  *flags = CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
  // With 5 tries: 1 failure sets COUNT_LOW, 4 set COUNT_LOW and FINAL_TRY, and 5 set COUNT_LOW and
  // LOCKED. With 1 try, FINAL_TRY is set from the start, at 0 failures.
  if (pin.present) *flags |= CKF_USER_PIN_INITIALIZED;
  if (pin.failures > 0) *flags |= CKF_USER_PIN_COUNT_LOW;
  if (pin.failures == tries - 1) *flags |= CKF_USER_PIN_FINAL_TRY;
  if (pin.failures >= tries) *flags |= CKF_USER_PIN_LOCKED;
  return CKR_OK;
}

// Takes a snapshot under the lock and asks the database afterwards. *info is written only once
// that read has succeeded, so a device error leaves the caller's structure untouched.
CK_RV Module::get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  std::shared_ptr<Store> store;
  std::string institution;
  int tries = 0;
  CK_ULONG open = 0, rw = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    if (const CK_RV rv = checked_slot_locked(slot)) return rv;
    if (!info) return CKR_ARGUMENTS_BAD;
    for (const auto &kv : sessions_) {
      if (kv.second.slot != slot) continue;
      ++open;
      if (kv.second.flags & CKF_RW_SESSION) ++rw;
    }
    // The copied shared_ptr keeps the store alive even if finalize drops the module's own
    // reference during the read.
    store = store_;
    institution = tokens_[slot].institution;
    tries = pinTries_;
  }
  // The PIN state is read from the key database outside the module's lock.
  CK_FLAGS flags = 0;
  const CK_RV rv = token_flags(store, institution, tries, &flags);
  if (rv != CKR_OK) return rv;
  std::memset(info, 0, sizeof *info);
  pad(info->label, sizeof info->label, institution);
  pad(info->manufacturerID, sizeof info->manufacturerID, "tolvex");
  pad(info->model, sizeof info->model, "HSM over tolvex");
  pad(info->serialNumber, sizeof info->serialNumber, institution);
  // Blank, since token_flags does not set CKF_CLOCK_ON_TOKEN and the time field has a meaning only
  // with it.
  pad(info->utcTime, sizeof info->utcTime, "");
  info->flags = flags;
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulSessionCount = open;
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulRwSessionCount = rw;
  info->ulMaxPinLen = kPinMaxLen;
  info->ulMinPinLen = kPinMinLen;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion.major = TOLVEX_VERSION_MAJOR;
  info->firmwareVersion.major = TOLVEX_VERSION_MAJOR;
  return CKR_OK;
}

CK_RV Module::get_mechanism_list(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list,
                                 CK_ULONG_PTR count) {
  std::lock_guard<std::mutex> g(m_);
  if (const CK_RV rv = checked_slot_locked(slot)) return rv;
  const std::vector<CK_MECHANISM_TYPE> offered = offered_mechanisms();
  return copy_list(offered.data(), offered.size(), list, count);
}

CK_RV Module::get_mechanism_info(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                 CK_MECHANISM_INFO_PTR info) {
  std::lock_guard<std::mutex> g(m_);
  if (const CK_RV rv = checked_slot_locked(slot)) return rv;
  if (!info) return CKR_ARGUMENTS_BAD;
  // hash_id_for giving 0 is the test for a mechanism that is not offered; key_for_locked applies
  // the same one, so the two calls agree.
  if (hash_id_for(type) == 0) return CKR_MECHANISM_INVALID;
  info->ulMinKeySize = kMinKeyBits;
  info->ulMaxKeySize = kMaxKeyBits;
  info->flags = CKF_HW | CKF_SIGN | CKF_VERIFY;
  return CKR_OK;
}

CK_RV Module::open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR session) {
  std::lock_guard<std::mutex> g(m_);
  if (const CK_RV rv = checked_slot_locked(slot)) return rv;
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  if (!session) return CKR_ARGUMENTS_BAD;
  Session s;
  s.slot = slot;
  // Just the two flags the standard defines for a session are kept, because get_session_info hands
  // this value back.
  s.flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
  // Handles count up from 1, so 0, which is CK_INVALID_HANDLE, is not given out. A closed
  // session's number is not reused for the next one, which login relies on when it looks its
  // handle up a second time.
  const CK_SESSION_HANDLE h = nextSession_++;
  sessions_[h] = std::move(s);
  *session = h;
  return CKR_OK;
}

// A login ends with the token's last session. It must be called after the session has been erased,
// or that session would still count and keep the user logged in.
void Module::end_login_if_unused_locked(CK_SLOT_ID slot) {
  for (const auto &kv : sessions_)
    if (kv.second.slot == slot) return;
  if (slot < tokens_.size()) tokens_[slot].loggedIn = false;
}

CK_RV Module::close_session(CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> g(m_);
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto it = sessions_.find(h);
  if (it == sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
  // Read before the erase, which makes the iterator invalid.
  const CK_SLOT_ID slot = it->second.slot;
  sessions_.erase(it);
  end_login_if_unused_locked(slot);
  return CKR_OK;
}

CK_RV Module::close_all_sessions(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> g(m_);
  if (const CK_RV rv = checked_slot_locked(slot)) return rv;
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = it->second.slot == slot ? sessions_.erase(it) : std::next(it);
  tokens_[slot].loggedIn = false;
  return CKR_OK;
}

// The pointer refers into sessions_ and may be used only while m_ is held: another thread could
// erase the session as soon as the lock is released.
Session *Module::session_locked(CK_SESSION_HANDLE h) {
  auto it = sessions_.find(h);
  return it == sessions_.end() ? nullptr : &it->second;
}

CK_RV Module::checked_session_locked(CK_SESSION_HANDLE h, Session **s) {
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  *s = session_locked(h);
  return *s ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV Module::checked_object_locked(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object,
                                    const Object **o) {
  Session *s = nullptr;
  if (const CK_RV rv = checked_session_locked(h, &s)) return rv;
  return object_locked(*s, object, o, nullptr);
}

CK_RV Module::checked_slot_locked(CK_SLOT_ID slot) const {
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return slot < tokens_.size() ? CKR_OK : CKR_SLOT_ID_INVALID;
}

CK_RV Module::get_session_info(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
  std::lock_guard<std::mutex> g(m_);
  Session *s = nullptr;
  if (const CK_RV rv = checked_session_locked(h, &s)) return rv;
  if (!info) return CKR_ARGUMENTS_BAD;
  // The login is a property of the token, so one C_Login moves every session of the slot from a
  // public to a user state at once.
  const bool rw = s->flags & CKF_RW_SESSION, user = tokens_[s->slot].loggedIn;
  info->slotID = s->slot;
  info->state = rw ? (user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION)
                   : (user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
  info->flags = s->flags;
  info->ulDeviceError = 0;
  return CKR_OK;
}

// Runs without m_ on copies from login. The order is the rule to keep: an attempt is taken before
// the PIN is compared, and it is given back only after a match, so a wrong PIN, an unreadable
// record or a failure in between leaves the attempt spent. The hash comparison is called as
// p11::check_pin because the plain name would find this method.
CK_RV Module::check_pin(const std::shared_ptr<Store> &store, const std::string &institution,
                        int tries, const CK_UTF8CHAR *pin, CK_ULONG len) {
  std::string error;
  PinRecord rec;
  if (!store->pin(institution, &rec, &error)) {
    LOG('E', "PKCS11 C_Login %s: TP_P11_TOKEN: %s", institution.c_str(), error.c_str());
    return CKR_DEVICE_ERROR;
  }
  if (!rec.present) return CKR_USER_PIN_NOT_INITIALIZED;
  bool taken = false;
  if (!store->take_attempt(institution, tries, &taken, &error)) {
    LOG('E', "PKCS11 C_Login %s: TP_P11_TOKEN: %s", institution.c_str(), error.c_str());
    return CKR_DEVICE_ERROR;
  }
  // take_attempt reports two things: its return value says whether the database worked, and taken
  // whether an attempt was still left. Once none is left, even the right PIN is refused, without
  // being compared.
  if (!taken) {
    LOG('E', "PKCS11 C_Login %s: PIN locked after %d wrong PINs", institution.c_str(), tries);
    return CKR_PIN_LOCKED;
  }
  // A PIN of a length no PIN has is wrong without hashing it.
  const PinCheck c = len < kPinMinLen || len > kPinMaxLen ? PinCheck::kMismatch
                                                          : p11::check_pin(rec.record, pin, len);
  if (c == PinCheck::kBadRecord) {
    LOG('E', "PKCS11 C_Login %s: the PIN record of TP_P11_TOKEN is unreadable",
        institution.c_str());
    return CKR_DEVICE_ERROR;
  }
  if (c == PinCheck::kMismatch) {
    LOG('E', "PKCS11 C_Login %s: wrong PIN", institution.c_str());
    return CKR_PIN_INCORRECT;
  }
  // A correct PIN clears the count of failures. If that cannot be stored the login fails, although
  // the PIN matched.
  if (!store->reset_attempts(institution, &error)) {
    LOG('E', "PKCS11 C_Login %s: TP_P11_TOKEN: %s", institution.c_str(), error.c_str());
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

CK_RV Module::login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  CK_SLOT_ID slot = 0;
  std::shared_ptr<Store> store;
  std::string institution;
  int tries = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    Session *s = nullptr;
    if (const CK_RV rv = checked_session_locked(h, &s)) return rv;
    // A context-specific login belongs to an operation that asks for one, and no operation here
    // does, so there is never one to authorise.
    if (user == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
    if (user != CKU_USER) return CKR_USER_TYPE_INVALID;
    if (!pin) return CKR_ARGUMENTS_BAD;  // no protected authentication path
    slot = s->slot;
    if (tokens_[slot].loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
    store = store_;
    institution = tokens_[slot].institution;
    tries = pinTries_;
  }
  // The slow hash runs outside the module's lock.
  const CK_RV rv = check_pin(store, institution, tries, pin, len);
  if (rv != CKR_OK) return rv;
  std::lock_guard<std::mutex> g(m_);
  // While the lock was released the session may have been closed or the module finalized, even
  // initialised again with fewer tokens. All three conditions are checked anew before
  // tokens_[slot] is touched; a right PIN for a vanished session logs nobody in.
  if (!initialised_ || !session_locked(h) || slot >= tokens_.size())
    return CKR_SESSION_HANDLE_INVALID;
  tokens_[slot].loggedIn = true;
  LOG('I', "PKCS11 C_Login %s: user logged in", tokens_[slot].institution.c_str());
  return CKR_OK;
}

CK_RV Module::logout(CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> g(m_);
  Session *s = nullptr;
  if (const CK_RV rv = checked_session_locked(h, &s)) return rv;
  // Verifications are left running, since they need just the public key.
  Token &t = tokens_[s->slot];
  if (!t.loggedIn) return CKR_USER_NOT_LOGGED_IN;
  t.loggedIn = false;
  // Operations with the private key end with the login.
  for (auto &kv : sessions_)
    if (kv.second.slot == s->slot) kv.second.sign = Operation();
  return CKR_OK;
}

// Turns a handle into a position in the token's object list. A private object without a login
// gives the same error as a handle that does not exist, so the caller cannot tell the two apart.
// index may be null when the position is not wanted.
CK_RV Module::object_locked(const Session &s, CK_OBJECT_HANDLE h, const Object **o,
                            std::size_t *index) {
  const Token &t = tokens_[s.slot];
  // Slot 0 starts at handle 1 and slot 2 at 2 * 4096 + 1 = 8193, so handle 8195 in a session of
  // slot 2 is object 2 of its list. The added 1 keeps 0 free as the invalid handle.
  const CK_ULONG base = s.slot * kHandleStride + 1;
  // The comparison with base has to come first: the types are unsigned, and h - base would wrap
  // around for a smaller handle.
  if (h < base || h - base >= t.objects.size()) return CKR_OBJECT_HANDLE_INVALID;
  const Object &obj = t.objects[h - base];
  if (obj.isPrivate && !t.loggedIn) return CKR_OBJECT_HANDLE_INVALID;
  *o = &obj;
  if (index) *index = h - base;
  return CKR_OK;
}

CK_RV Module::get_attribute_value(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object,
                                  CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  std::lock_guard<std::mutex> g(m_);
  const Object *o = nullptr;
  if (const CK_RV rv = checked_object_locked(h, object, &o)) return rv;
  if (!tmpl && count) return CKR_ARGUMENTS_BAD;
  return get_attributes(*o, tmpl, count);
}

CK_RV Module::get_object_size(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
  std::lock_guard<std::mutex> g(m_);
  const Object *o = nullptr;
  if (const CK_RV rv = checked_object_locked(h, object, &o)) return rv;
  if (!size) return CKR_ARGUMENTS_BAD;
  CK_ULONG n = 0;
  // The size reported is the sum of the attribute values' lengths, without types or other
  // overhead.
  for (const Attribute &a : o->attrs) n += static_cast<CK_ULONG>(a.value.size());
  *size = n;
  return CKR_OK;
}

// Runs the whole search at once and stores the matching handles in the session; find_objects
// merely deals them out. An empty template is allowed, with tmpl null and count 0.
CK_RV Module::find_objects_init(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
  std::lock_guard<std::mutex> g(m_);
  Session *s = nullptr;
  if (const CK_RV rv = checked_session_locked(h, &s)) return rv;
  if (!tmpl && count) return CKR_ARGUMENTS_BAD;
  if (s->finding) return CKR_OPERATION_ACTIVE;
  const Token &t = tokens_[s->slot];
  s->found.clear();
  s->foundPos = 0;
  for (std::size_t i = 0; i < t.objects.size(); ++i) {
    // Private objects are passed over silently, so a search without a login succeeds and shows the
    // rest.
    if (t.objects[i].isPrivate && !t.loggedIn) continue;
    if (matches(t.objects[i], tmpl, count)) s->found.push_back(s->slot * kHandleStride + 1 + i);
  }
  s->finding = true;
  return CKR_OK;
}

CK_RV Module::find_objects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                           CK_ULONG_PTR count) {
  std::lock_guard<std::mutex> g(m_);
  Session *s = nullptr;
  if (const CK_RV rv = checked_session_locked(h, &s)) return rv;
  // A null out is accepted when max is 0, as nothing is written then.
  if (!count || (!out && max)) return CKR_ARGUMENTS_BAD;
  if (!s->finding) return CKR_OPERATION_NOT_INITIALIZED;
  // foundPos remembers where the last call stopped. Five matches fetched with max 2 come back as
  // 2, 2, 1 and then 0, and 0 tells the caller that the search is exhausted; the search stays
  // active until find_objects_final.
  CK_ULONG n = 0;
  while (n < max && s->foundPos < s->found.size()) out[n++] = s->found[s->foundPos++];
  *count = n;
  return CKR_OK;
}

CK_RV Module::find_objects_final(CK_SESSION_HANDLE h) {
  std::lock_guard<std::mutex> g(m_);
  Session *s = nullptr;
  if (const CK_RV rv = checked_session_locked(h, &s)) return rv;
  if (!s->finding) return CKR_OPERATION_NOT_INITIALIZED;
  s->finding = false;
  s->found.clear();
  return CKR_OK;
}

// Checks the key and mechanism and fills *op only when everything fits, so a refused call leaves
// it as it was. The handle arithmetic is that of object_locked, but the errors are those for keys:
// a private key without a login gives CKR_USER_NOT_LOGGED_IN here.
CK_RV Module::key_for_locked(const Session &s, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key,
                             bool sign, Operation *op) {
  if (!mech) return CKR_ARGUMENTS_BAD;
  const Token &t = tokens_[s.slot];
  const CK_ULONG base = s.slot * kHandleStride + 1;
  if (key < base || key - base >= t.objects.size()) return CKR_KEY_HANDLE_INVALID;
  const Object &o = t.objects[key - base];
  if (o.isPrivate && !t.loggedIn) return CKR_USER_NOT_LOGGED_IN;
  if (hash_id_for(mech->mechanism) == 0) return CKR_MECHANISM_INVALID;
  // The offered mechanisms take no parameter, so a non-null pointer or a non-zero length is
  // refused.
  if (mech->pParameter || mech->ulParameterLen) return CKR_MECHANISM_PARAM_INVALID;
  if (o.cls == CKO_CERTIFICATE) return CKR_KEY_TYPE_INCONSISTENT;
  if (sign && o.cls != CKO_PRIVATE_KEY) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (!sign && o.cls != CKO_PUBLIC_KEY) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  *op = Operation();
  op->active = true;
  op->mechanism = mech->mechanism;
  op->pair = o.pair;
  return CKR_OK;
}

CK_RV Module::start_operation_locked(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech,
                                     CK_OBJECT_HANDLE key, bool sign, Session **s, Operation *op) {
  if (const CK_RV rv = checked_session_locked(h, s)) return rv;
  // Signing and verifying have separate places in the session, so one of each may run side by
  // side; a second of the same kind is refused and the first goes on.
  if ((sign ? (*s)->sign : (*s)->verify).active) return CKR_OPERATION_ACTIVE;
  return key_for_locked(**s, mech, key, sign, op);
}

CK_RV Module::sign_init(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> g(m_);
  Session *s = nullptr;
  Operation op;
  const CK_RV rv = start_operation_locked(h, mech, key, true, &s, &op);
  if (rv == CKR_OK) s->sign = std::move(op);
  return rv;
}

// Works on the job's copies alone and touches no module state, which is why it can run without the
// lock. The library answers in hexadecimal, so a 2048-bit key should give 512 characters, decoded
// to 256 bytes.
CK_RV Module::sign_now(const SignJob &job, const std::string &data, std::string *sig) {
  const KeyPair &k = job.pair;
  const CK_MECHANISM_TYPE m = job.mechanism;
  char hex[4096];
  int hexLen = 0;
  const int rc = job.sign(hash_id_for(m), static_cast<int>(data.size()), data.data(),
                         k.institution.c_str(), k.privateNumber, &hexLen, hex);
  if (rc != TOLVEX_OK) {
    LOG('E', "PKCS11 C_Sign %s key %d: tolvex_generate_rsa_signature returned %d",
        k.institution.c_str(), k.privateNumber, rc);
    return rv_for_result(rc);
  }
  const std::size_t want = job.key->size();
  // hexLen is checked against the buffer before a string is built from it. The exact match with
  // the modulus length matters to finish_sign, which copies the result into a buffer it has
  // measured for that length.
  if (hexLen < 0 || static_cast<std::size_t>(hexLen) > sizeof hex ||
      !hex_to_bytes(std::string(hex, static_cast<std::size_t>(hexLen)), sig) || sig->size() != want) {
    LOG('E', "PKCS11 C_Sign %s key %d: the signature has %d characters, not %d",
        k.institution.c_str(), k.privateNumber, hexLen, static_cast<int>(want * 2));
    return CKR_DEVICE_ERROR;
  }
  // The HSM's key must be the one the token shows: a signature that the
  // public key does not verify is never handed out.
  crypto::Verifier check;
  const bool good = start_verify(&check, job.key, m) && check.update(data.data(), data.size()) &&
                    check.finish(reinterpret_cast<const unsigned char *>(sig->data()), sig->size());
  if (!good) {
    LOG('E', "PKCS11 C_Sign %s key %d: the HSM's signature does not verify with public key %d",
        k.institution.c_str(), k.privateNumber, k.publicNumber);
    sig->clear();
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

// The common end of C_Sign (final false, data from the caller) and C_SignFinal (final true, data
// gathered by sign_update). Under the lock it answers length queries and takes the operation out
// of the session; the HSM call follows without the lock. Once past the buffer checks the operation
// is over, whether or not the signature succeeds.
CK_RV Module::finish_sign(CK_SESSION_HANDLE h, bool final, CK_BYTE_PTR data, CK_ULONG len,
                          CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  std::string gathered;
  SignJob job;
  {
    std::lock_guard<std::mutex> g(m_);
    Session *s = nullptr;
    if (const CK_RV rv = checked_session_locked(h, &s)) return rv;
    Operation &op = s->sign;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    // A single-part C_Sign may not finish an operation that has had an update; it stays active and
    // can still be completed with C_SignFinal.
    if (!final && op.multi) return CKR_OPERATION_ACTIVE;
    // With final set, data is null by design, so the data check applies to the single-part call
    // alone.
    if (!sigLen || (!final && !data && len)) {
      op = Operation();
      return CKR_ARGUMENTS_BAD;
    }
    const Token &t = tokens_[s->slot];
    const CK_ULONG need = static_cast<CK_ULONG>(modulus_len(t, op.pair));
    // The length query and a short buffer leave the operation running.
    if (!sig) {
      *sigLen = need;
      return CKR_OK;
    }
    // The caller can come back with a larger buffer, because the gathered data has not been moved
    // out yet at this point.
    if (*sigLen < need) {
      *sigLen = need;
      return CKR_BUFFER_TOO_SMALL;
    }
    gathered = final ? std::move(op.data) : std::string(reinterpret_cast<char *>(data), len);
    // What the signature needs is copied: the call runs outside the lock.
    job.pair = t.pairs[op.pair];
    job.key = t.publicKeys[op.pair];
    job.mechanism = op.mechanism;
    job.sign = signFn_;
    // Cleared before the lock is released, so no other thread can start a second signature from
    // the same operation.
    op = Operation();
  }
  CK_RV rv = CKR_OK;
  std::string out;
  if (gathered.size() > kMaxSignData)
    rv = CKR_DATA_LEN_RANGE;
  else
    rv = sign_now(job, gathered, &out);
  // Done before rv is looked at, so the gathered data is overwritten after a failed signature too.
  wipe(&gathered);
  if (rv != CKR_OK) return rv;
  // out has exactly the modulus length that sign_now enforced, and *sigLen was found to be at
  // least that, so the copy fits.
  std::memcpy(sig, out.data(), out.size());
  *sigLen = static_cast<CK_ULONG>(out.size());
  return CKR_OK;
}

CK_RV Module::sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
                   CK_ULONG_PTR sigLen) {
  if (len > kMaxSignData) {
    // Refused before any HSM exchange; the operation ends.
    std::lock_guard<std::mutex> g(m_);
    Session *s = nullptr;
    if (const CK_RV rv = checked_session_locked(h, &s)) return rv;
    if (!s->sign.active) return CKR_OPERATION_NOT_INITIALIZED;
    // Even with data that is too long, a length query is answered and leaves the operation
    // running, as it does in finish_sign.
    if (sigLen && !sig) {
      *sigLen = static_cast<CK_ULONG>(modulus_len(tokens_[s->slot], s->sign.pair));
      return CKR_OK;
    }
    s->sign = Operation();
    return CKR_DATA_LEN_RANGE;
  }
  return finish_sign(h, false, data, len, sig, sigLen);
}

CK_RV Module::sign_update(CK_SESSION_HANDLE h, CK_BYTE_PTR part, CK_ULONG len) {
  std::lock_guard<std::mutex> g(m_);
  Session *s = nullptr;
  if (const CK_RV rv = checked_session_locked(h, &s)) return rv;
  Operation &op = s->sign;
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (!part && len) {
    op = Operation();
    return CKR_ARGUMENTS_BAD;
  }
  // The HSM hashes the data itself: it is gathered up to what one request
  // carries.
  if (len > kMaxSignData - op.data.size()) {
    wipe(&op.data);
    op = Operation();
    return CKR_DATA_LEN_RANGE;
  }
  op.multi = true;
  op.data.append(reinterpret_cast<char *>(part), len);
  return CKR_OK;
}

CK_RV Module::sign_final(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  return finish_sign(h, true, nullptr, 0, sig, sigLen);
}

CK_RV Module::verify_init(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> g(m_);
  Session *s = nullptr;
  Operation op;
  if (const CK_RV rv = start_operation_locked(h, mech, key, false, &s, &op)) return rv;
  // The verifier is started in the local op and moved into the session only on success, so a
  // failed start leaves no operation behind.
  if (!start_verify(&op.verify, tokens_[s->slot].publicKeys[op.pair], op.mechanism))
    return CKR_HOST_MEMORY;
  s->verify = std::move(op);
  return CKR_OK;
}

CK_RV Module::end_verify_locked(CK_SESSION_HANDLE h, bool argumentsBad, CK_ULONG sigLen,
                                Operation *op) {
  Session *s = nullptr;
  if (const CK_RV rv = checked_session_locked(h, &s)) return rv;
  *op = std::move(s->verify);
  // Needed although the operation was just moved out: moving a bool only copies it, so active
  // would stay true in the session. Resetting it before the checks below means that a call with
  // bad arguments or a wrong signature length ends the verification as well.
  s->verify = Operation();
  if (!op->active) return CKR_OPERATION_NOT_INITIALIZED;
  if (argumentsBad) return CKR_ARGUMENTS_BAD;
  if (sigLen != modulus_len(tokens_[s->slot], op->pair)) return CKR_SIGNATURE_LEN_RANGE;
  return CKR_OK;
}

CK_RV Module::verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
                     CK_ULONG sigLen) {
  std::lock_guard<std::mutex> g(m_);
  Operation op;
  if (const CK_RV rv = end_verify_locked(h, (!data && len) || (!sig && sigLen), sigLen, &op))
    return rv;
  // Local work on the public key, so the lock is kept throughout. A failing update and a failing
  // finish are both reported as an invalid signature.
  return op.verify.update(data, len) && op.verify.finish(sig, sigLen) ? CKR_OK
                                                                      : CKR_SIGNATURE_INVALID;
}

CK_RV Module::verify_update(CK_SESSION_HANDLE h, CK_BYTE_PTR part, CK_ULONG len) {
  std::lock_guard<std::mutex> g(m_);
  Session *s = nullptr;
  if (const CK_RV rv = checked_session_locked(h, &s)) return rv;
  if (!s->verify.active) return CKR_OPERATION_NOT_INITIALIZED;
  if (!part && len) {
    s->verify = Operation();
    return CKR_ARGUMENTS_BAD;
  }
  s->verify.multi = true;
  // The data goes straight into the running hash and is not stored, so unlike sign_update there is
  // no limit on the total length. A failed update ends the operation, because the hash would no
  // longer cover all the data.
  if (!s->verify.verify.update(part, len)) {
    s->verify = Operation();
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV Module::verify_final(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  std::lock_guard<std::mutex> g(m_);
  Operation op;
  // The data was hashed by the earlier updates; what remains is to take the operation out of the
  // session and compare. With no update before it, the signature is checked against empty data.
  if (const CK_RV rv = end_verify_locked(h, !sig && sigLen, sigLen, &op)) return rv;
  return op.verify.finish(sig, sigLen) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

}  // namespace p11
