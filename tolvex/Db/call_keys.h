// call_keys.h - the key database as a call's key source: each look-up and
// write of racal::KeySource runs on the process's database manager, on the
// call's settings snapshot and latches, and what it latched (a database
// failure, a row not found) goes into the call's latches. racal::database_keys() is the
// one instance.
#pragma once

#include "Racal/call_context.h"
#include "Racal/key_source.h"

namespace tolvex {
namespace db {

class CallKeys final : public racal::KeySource {
 public:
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
};

// The database manager records a call's failures on the thread and reads
// them there (a statement of a call that failed already waits less): lend
// hands what call latched to the thread for the database work that follows,
// collect moves what the thread holds back into call. Each key source call
// does both around its work.
void lend_latches(racal::CallContext &call);
void collect_latches(racal::CallContext &call);

}  // namespace db
}  // namespace tolvex
