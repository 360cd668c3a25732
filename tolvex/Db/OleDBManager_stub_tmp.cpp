// OleDBManager_stub_tmp.cpp - TEMPORARY: stand-in database manager so that
// the library links before the real one lands; it never connects. Deleted
// when the real OleDBManager.cpp lands.
#include "Db/OleDBManager.h"

struct OdbcConnection {};

OleDBManager::OleDBManager() = default;
OleDBManager::~OleDBManager() = default;
int OleDBManager::connect(const char *, const char *, const char *, const char *) { return 121; }
int OleDBManager::disconnect() { return 0; }
int OleDBManager::updatingConnection(const char *, const char *, const char *, const char *) { return 121; }
int OleDBManager::log(char, const char *, const char *, const char *) { return 122; }
void OleDBManager::showLastErrorMessage(long) {}
int OleDBManager::convertToDateTime126(const char *, char *) { return -1; }
void OleDBManager::beginOperation() {}
void OleDBManager::endOperation() {}
bool OleDBManager::isConnected() const { return false; }
int OleDBManager::numTx() const { return 0; }
int OleDBManager::getHSMIndexKey(const char *, int) { return 122; }
int OleDBManager::getErrorMessage(int, char *, int *, int *) { return 122; }
int OleDBManager::getPKIKey(const char *, int, char *, char *, int *) { return 122; }
int OleDBManager::getPKIKeyFromTh(const char *, int, const char *, char *, char *, int *) { return 122; }
int OleDBManager::getPKIKeyBin(const char *, int, const char *, unsigned char *, int *) { return 122; }
int OleDBManager::getDEKKey(const char *, const char *, char *, char *) { return 122; }
int OleDBManager::getDEKKeyFromTh(const char *, const char *, char *, char *) { return 122; }
int OleDBManager::getDEKKeyAndLength(const char *, const char *, char *, int *, char *) { return 122; }
int OleDBManager::getAuthenticationData(const char *, const char *, char *) { return 122; }
int OleDBManager::getAuthenticationDataFromTh(const char *, const char *, char *) { return 122; }
int OleDBManager::updateHsmPrivateKeyIndex(const char *, int, int) { return 122; }

OleDBManager &theDB() {
  static OleDBManager db;
  return db;
}
