// memory_keys.h - a call's key source in memory: the keys a test sets, or a
// look-up that latches a not-found code or a database failure into the
// call, as the key database does. Counts the look-ups.
#pragma once

#include <cstring>
#include <string>

#include "Racal/call_context.h"
#include "Racal/key_source.h"

namespace testsys {

// Answers key look-ups from fields a test fills in beforehand, copying text or bytes into the
// caller's buffers. The look-ups first go through outcome(), which counts them and injects the
// failure the test asked for; when that returns 99, the caller's buffers stay untouched. log()
// stands apart and neither counts nor fails. No buffer size is passed in, so the strings a test
// sets have to fit what the caller provides.
class MemoryKeys final : public racal::KeySource {
 public:
  std::string pkiBytes;  // getPKIKeyBin
  std::string pkiText;   // getPKIKey, getPKIKeyFromTh
  std::string dek;       // getDEKKey, getDEKKeyAndLength
  std::string authData;  // getAuthenticationData
  int hsmIndex = 0;      // getHSMIndexKey
  int notFound = 0;      // latched, and 99 returned, when set
  bool dbFailure = false;
  int lookups = 0;

  int getHSMIndexKey(racal::CallContext &call, const char *, int) override {
    if (int rc = outcome(call)) return rc;
    return hsmIndex;
  }
  int getPKIKey(racal::CallContext &call, const char *, int, char *keyType, char *keyText,
                int *keyLen) override {
    if (int rc = outcome(call)) return rc;
    *keyType = '1';
    return text(pkiText, keyText, keyLen);
  }
  int getPKIKeyFromTh(racal::CallContext &call, const char *institution, int keyNumber,
                      const char *, char *keyType, char *keyText, int *keyLen) override {
    return getPKIKey(call, institution, keyNumber, keyType, keyText, keyLen);
  }
  int getPKIKeyBin(racal::CallContext &call, const char *, int, const char *,
                   unsigned char *keyBytes, int *byteCount) override {
    if (int rc = outcome(call)) return rc;
    // Raw bytes may contain zeros, so no terminator is added and *byteCount alone marks the end.
    std::memcpy(keyBytes, pkiBytes.data(), pkiBytes.size());
    *byteCount = static_cast<int>(pkiBytes.size());
    return 0;
  }
  int getDEKKey(racal::CallContext &call, const char *, const char *, char *keyText,
                char *checkValue) override {
    if (int rc = outcome(call)) return rc;
    std::memcpy(keyText, dek.c_str(), dek.size() + 1);
    // 17 bytes are 16 digits and the terminator; the value is fixed and does not depend on dek.
    std::memcpy(checkValue, "0123456789ABCDEF", 17);
    return 0;
  }
  int getDEKKeyAndLength(racal::CallContext &call, const char *bin, const char *date, char *keyText,
                         int *keyLen, char *checkValue) override {
    // Going through getDEKKey keeps this at one counted look-up.
    int rc = getDEKKey(call, bin, date, keyText, checkValue);
    if (rc == 0) *keyLen = static_cast<int>(dek.size());
    return rc;
  }
  int getAuthenticationData(racal::CallContext &call, const char *, const char *,
                            char *data) override {
    if (int rc = outcome(call)) return rc;
    std::memcpy(data, authData.c_str(), authData.size() + 1);
    return 0;
  }
  int updateHsmPrivateKeyIndex(racal::CallContext &call, const char *, int, int) override {
    return outcome(call);
  }
  int log(racal::CallContext &, char, const char *, const char *, const char *) override {
    return 0;
  }

 private:
  int outcome(racal::CallContext &call) {
    // Counted before the failure checks, so failed look-ups count too.
    ++lookups;
    // A database failure alone shows only in the latch: the look-up still returns 0 and delivers
    // its data. With notFound set as well, both are latched and 99 is returned.
    if (dbFailure) call.latches.put_db_error(-2147467259L);
    if (notFound) {
      call.latches.put_racal_error(notFound);
      return 99;
    }
    return 0;
  }
  static int text(const std::string &t, char *out, int *len) {
    std::memcpy(out, t.c_str(), t.size() + 1);
    *len = static_cast<int>(t.size());
    return 0;
  }
};

}  // namespace testsys
