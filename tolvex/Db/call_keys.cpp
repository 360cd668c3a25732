// call_keys.cpp - the key database as a call's key source.
#include "Db/call_keys.h"

#include <new>

#include "Db/OleDBManager.h"

namespace tolvex {
namespace db {

// Runs one database call for call on the bound state, or on a temporary
// one over the call's latches and settings.
template <typename F>
int CallKeys::on_call(racal::CallContext &call, F &&body) {
  // A bound state is reused for each call, so a session or audit rows held by one call are still
  // there for the next. Failures then latch into the state's latches, not through call.latches, so
  // both must be the same object. Only a pointer is kept: the state must outlive this object.
  if (state_) return body(theDB(), *state_);
  // The false makes a lookup write its audit row at once: this state ends with the call, so no
  // later row could carry it.
  CallState temporary(call.latches, call.settings(), false);
  return body(theDB(), temporary);
}

// Index and error share the one int: 5 is a usable index, 99 means no row and 122 no connection.
// Check it with tolvex::is_hsm_index, since 0 is an index too.
int CallKeys::getHSMIndexKey(racal::CallContext &call, const char *institution, int keyNumber) {
  return on_call(call, [&](OleDBManager &db, CallState &state) {
    return db.getHSMIndexKey(state, institution, keyNumber);
  });
}

int CallKeys::getPKIKey(racal::CallContext &call, const char *institution, int keyNumber,
                        char *keyType, char *keyText, int *keyLen) {
  return on_call(call, [&](OleDBManager &db, CallState &state) {
    return db.getPKIKey(state, institution, keyNumber, keyType, keyText, keyLen);
  });
}

int CallKeys::getPKIKeyFromTh(racal::CallContext &call, const char *institution, int keyNumber,
                              const char *date, char *keyType, char *keyText, int *keyLen) {
  return on_call(call, [&](OleDBManager &db, CallState &state) {
    return db.getPKIKeyFromTh(state, institution, keyNumber, date, keyType, keyText, keyLen);
  });
}

// Gives -1, not 99, when there is no key or its stored text is damaged.
int CallKeys::getPKIKeyBin(racal::CallContext &call, const char *institution, int keyNumber,
                           const char *date, unsigned char *keyBytes, int *byteCount) {
  return on_call(call, [&](OleDBManager &db, CallState &state) {
    return db.getPKIKeyBin(state, institution, keyNumber, date, keyBytes, byteCount);
  });
}

int CallKeys::getDEKKey(racal::CallContext &call, const char *bin, const char *date, char *keyText,
                        char *checkValue) {
  return on_call(call, [&](OleDBManager &db, CallState &state) {
    return db.getDEKKey(state, bin, date, keyText, checkValue);
  });
}

int CallKeys::getDEKKeyAndLength(racal::CallContext &call, const char *bin, const char *date,
                                 char *keyText, int *keyLen, char *checkValue) {
  return on_call(call, [&](OleDBManager &db, CallState &state) {
    return db.getDEKKeyAndLength(state, bin, date, keyText, keyLen, checkValue);
  });
}

int CallKeys::getAuthenticationData(racal::CallContext &call, const char *institution,
                                    const char *date, char *data) {
  return on_call(call, [&](OleDBManager &db, CallState &state) {
    return db.getAuthenticationData(state, institution, date, data);
  });
}

// A statement that changes no row is a failure here: 99, with 131 latched.
int CallKeys::updateHsmPrivateKeyIndex(racal::CallContext &call, const char *institution,
                                       int keyNumber, int hsmIndex) {
  return on_call(call, [&](OleDBManager &db, CallState &state) {
    return db.updateHsmPrivateKeyIndex(state, institution, keyNumber, hsmIndex);
  });
}

// On a bound state the lookup rows held so far go into the same transaction, ahead of this one, so
// they commit or fail together.
int CallKeys::log(racal::CallContext &call, char action, const char *description, const char *user,
                  const char *table) {
  return on_call(call, [&](OleDBManager &db, CallState &state) {
    return db.log(state, action, description, user, table);
  });
}

}  // namespace db
}  // namespace tolvex

namespace racal {

KeySource &database_keys() {
  // Stateless and never destroyed: calls may run while static objects go.
  alignas(tolvex::db::CallKeys) static unsigned char storage[sizeof(tolvex::db::CallKeys)];
  // The static pointer is initialised once, even if threads race here, and has no destructor to
  // run at exit. Default construction leaves state_ null, so on_call takes the temporary branch
  // and concurrent callers share no call state.
  static KeySource *keys = new (storage) tolvex::db::CallKeys();
  return *keys;
}

}  // namespace racal
