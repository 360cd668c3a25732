// key_source.h - what one call reads from and writes to the key database:
// the look-ups of keys, key indexes and authentication data, the index
// update after a key load, and the operation's audit row. The driver, the
// service and the facade reach the database only through the key source of
// their call, so that a test can hand a call keys of its own.
#pragma once

namespace racal {

class CallContext;

// The forms and results are those of the database manager's functions of
// the same names (date == nullptr: the current keys). A look-up that finds
// no row, or a database failure, is recorded in call.latches: the call's
// result is then the not-found code or 99.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual int getHSMIndexKey(CallContext &call, const char *institution, int keyNumber) = 0;
  virtual int getPKIKey(CallContext &call, const char *institution, int keyNumber, char *keyType,
                        char *keyText, int *keyLen) = 0;
  virtual int getPKIKeyFromTh(CallContext &call, const char *institution, int keyNumber,
                              const char *date, char *keyType, char *keyText, int *keyLen) = 0;
  virtual int getPKIKeyBin(CallContext &call, const char *institution, int keyNumber,
                           const char *date, unsigned char *keyBytes, int *byteCount) = 0;
  virtual int getDEKKey(CallContext &call, const char *bin, const char *date, char *keyText,
                        char *checkValue) = 0;
  virtual int getDEKKeyAndLength(CallContext &call, const char *bin, const char *date,
                                 char *keyText, int *keyLen, char *checkValue) = 0;
  virtual int getAuthenticationData(CallContext &call, const char *institution, const char *date,
                                    char *data) = 0;
  virtual int updateHsmPrivateKeyIndex(CallContext &call, const char *institution, int keyNumber,
                                       int hsmIndex) = 0;
  virtual int log(CallContext &call, char action, const char *description, const char *user,
                  const char *table) = 0;
};

// The key database of the process (tolvex/Db/call_keys.cpp): the key source
// of every call that is not handed another.
KeySource &database_keys();

}  // namespace racal
