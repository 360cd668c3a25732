// call_keys.h - the key database as a call's key source: each look-up and
// write of racal::KeySource runs on the process's database manager with a
// call's database state. An export's keys are bound to its call's state
// (its settings snapshot, latches, held session and held audit rows);
// racal::database_keys(), for calls made outside an export, runs each one
// on a temporary state over the call's latches and settings, a lookup's
// audit row written at once.
#pragma once

#include "Db/call_state.h"
#include "Racal/call_context.h"
#include "Racal/key_source.h"

namespace tolvex {
namespace db {

class CallKeys final : public racal::KeySource {
 public:
  // Each call on a temporary state of its own (racal::database_keys()).
  CallKeys() = default;
  // Every call on state, the export's (its latches are the call's).
  explicit CallKeys(CallState &state) : state_(&state) {}

  int getHSMIndexKey(racal::CallContext &call, const char *institution, int keyNumber) override;
  int getPKIKey(racal::CallContext &call, const char *institution, int keyNumber, char *keyType,
                char *keyText, int *keyLen) override;
  int getPKIKeyFromTh(racal::CallContext &call, const char *institution, int keyNumber,
                      const char *date, char *keyType, char *keyText, int *keyLen) override;
  int getPKIKeyBin(racal::CallContext &call, const char *institution, int keyNumber,
                   const char *date, unsigned char *keyBytes, int *byteCount) override;
  int getDEKKey(racal::CallContext &call, const char *bin, const char *date, char *keyText,
                char *checkValue) override;
  int getDEKKeyAndLength(racal::CallContext &call, const char *bin, const char *date, char *keyText,
                         int *keyLen, char *checkValue) override;
  int getAuthenticationData(racal::CallContext &call, const char *institution, const char *date,
                            char *data) override;
  int updateHsmPrivateKeyIndex(racal::CallContext &call, const char *institution, int keyNumber,
                               int hsmIndex) override;
  int log(racal::CallContext &call, char action, const char *description, const char *user,
          const char *table) override;

 private:
  template <typename F>
  int on_call(racal::CallContext &call, F &&body);

  CallState *state_ = nullptr;
};

}  // namespace db
}  // namespace tolvex
