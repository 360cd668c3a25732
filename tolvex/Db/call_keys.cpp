// call_keys.cpp - the key database as a call's key source.
#include "Db/call_keys.h"

#include <new>

#include "Db/OleDBManager.h"
#include "Racal/varios.h"
#include "settings/Settings.h"

namespace tolvex {
namespace db {

namespace {

// Runs one database call for call: the manager reads the settings (the
// audit rows' user, the driver) from the scope pinned here, and the call's
// latches from the thread, where it also records its failures.
template <typename F>
int on_call(racal::CallContext &call, F &&body) {
  int rc;
  lend_latches(call);
  {
    ConfigScope pinned(call.settings());
    rc = body(theDB());
  }
  collect_latches(call);
  return rc;
}

}  // namespace

void lend_latches(racal::CallContext &call) { giveThreadLatches(call.latches); }

void collect_latches(racal::CallContext &call) { takeThreadLatches(call.latches); }

int CallKeys::getHSMIndexKey(racal::CallContext &call, const char *institution, int keyNumber) {
  return on_call(call, [&](OleDBManager &db) { return db.getHSMIndexKey(institution, keyNumber); });
}

int CallKeys::getPKIKey(racal::CallContext &call, const char *institution, int keyNumber,
                        char *keyType, char *keyText, int *keyLen) {
  return on_call(call, [&](OleDBManager &db) {
    return db.getPKIKey(institution, keyNumber, keyType, keyText, keyLen);
  });
}

int CallKeys::getPKIKeyFromTh(racal::CallContext &call, const char *institution, int keyNumber,
                              const char *date, char *keyType, char *keyText, int *keyLen) {
  return on_call(call, [&](OleDBManager &db) {
    return db.getPKIKeyFromTh(institution, keyNumber, date, keyType, keyText, keyLen);
  });
}

int CallKeys::getPKIKeyBin(racal::CallContext &call, const char *institution, int keyNumber,
                           const char *date, unsigned char *keyBytes, int *byteCount) {
  return on_call(call, [&](OleDBManager &db) {
    return db.getPKIKeyBin(institution, keyNumber, date, keyBytes, byteCount);
  });
}

int CallKeys::getDEKKey(racal::CallContext &call, const char *bin, const char *date, char *keyText,
                        char *checkValue) {
  return on_call(call,
                 [&](OleDBManager &db) { return db.getDEKKey(bin, date, keyText, checkValue); });
}

int CallKeys::getDEKKeyAndLength(racal::CallContext &call, const char *bin, const char *date,
                                 char *keyText, int *keyLen, char *checkValue) {
  return on_call(call, [&](OleDBManager &db) {
    return db.getDEKKeyAndLength(bin, date, keyText, keyLen, checkValue);
  });
}

int CallKeys::getAuthenticationData(racal::CallContext &call, const char *institution,
                                    const char *date, char *data) {
  return on_call(
      call, [&](OleDBManager &db) { return db.getAuthenticationData(institution, date, data); });
}

int CallKeys::updateHsmPrivateKeyIndex(racal::CallContext &call, const char *institution,
                                       int keyNumber, int hsmIndex) {
  return on_call(call, [&](OleDBManager &db) {
    return db.updateHsmPrivateKeyIndex(institution, keyNumber, hsmIndex);
  });
}

int CallKeys::log(racal::CallContext &call, char action, const char *description, const char *user,
                  const char *table) {
  return on_call(call, [&](OleDBManager &db) { return db.log(action, description, user, table); });
}

}  // namespace db
}  // namespace tolvex

namespace racal {

KeySource &database_keys() {
  // Stateless and never destroyed: calls may run while static objects go.
  alignas(tolvex::db::CallKeys) static unsigned char storage[sizeof(tolvex::db::CallKeys)];
  static KeySource *keys = new (storage) tolvex::db::CallKeys();
  return *keys;
}

}  // namespace racal
