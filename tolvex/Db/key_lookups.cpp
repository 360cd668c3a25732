// key_lookups.cpp - the driver's key lookups (Racal/key_lookups.h) on the
// process's database manager.
#include "Racal/key_lookups.h"

#include "Db/OleDBManager.h"

namespace racal {

int lookup_pki_key_bin(const char *institution, int keyNumber, const char *date,
                       unsigned char *keyBytes, int *byteCount) {
  return theDB().getPKIKeyBin(institution, keyNumber, date, keyBytes, byteCount);
}

int lookup_dek_key(const char *bin, const char *date, char *keyText, char *checkValue) {
  return theDB().getDEKKey(bin, date, keyText, checkValue);
}

}  // namespace racal
