// key_lookups.h - the key database's lookups the command builders make.
// The database layer, above the driver, defines them (Db/key_lookups.cpp)
// over the process's database manager: the driver names what it reads
// without seeing the manager.
#pragma once

namespace racal {

// OleDBManager::getPKIKeyBin: the key text of an institution's key as bytes.
int lookup_pki_key_bin(const char *institution, int keyNumber, const char *date,
                       unsigned char *keyBytes, int *byteCount);
// OleDBManager::getDEKKey: the DEK of a BIN and its check value.
int lookup_dek_key(const char *bin, const char *date, char *keyText, char *checkValue);

}  // namespace racal
