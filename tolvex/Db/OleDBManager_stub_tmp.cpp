// OleDBManager_stub_tmp.cpp - temporary stand-in for the key database until
// the real manager lands; every lookup finds nothing. Delete it then.
#include "Db/OleDBManager.h"

OleDBManager::OleDBManager() {}
OleDBManager::~OleDBManager() {}
int OleDBManager::getPKIKeyBin(const char *, int, const char *, unsigned char *, int *) {
  return -1;
}
int OleDBManager::getDEKKey(const char *, const char *, char *, char *) { return 99; }
OleDBManager &theDB() {
  static OleDBManager db;
  return db;
}
