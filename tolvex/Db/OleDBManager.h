// OleDBManager.h - the one connection to the key database (over ODBC), its
// live-operation count and reconnection, the audit rows and the lookups.
// Result codes: 0, -1 generic failure, 98 other failure, 99 no row,
// 121 connect failed, 122 not connected.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Db/dialect.h"

struct OdbcConnection;  // ODBC handles; defined in the implementation only
class SessionPool;

class OleDBManager {
 public:
  OleDBManager();
  virtual ~OleDBManager();

  int connect(const char *server, const char *database, const char *user, const char *password);
  int disconnect();
  int updatingConnection(const char *server, const char *database, const char *user,
                         const char *password);
  int log(char action, const char *description, const char *user, const char *table);
  void showLastErrorMessage(long status);
  static int convertToDateTime126(const char *input, char *output);
  void beginOperation();
  void endOperation();
  bool isConnected() const;
  int numTx() const;

  // Lookups. date == nullptr means none.
  int getHSMIndexKey(const char *institution, int keyNumber);
  int getErrorMessage(int code, char *text, int *origin, int *level);
  int getPKIKey(const char *institution, int keyNumber, char *keyType, char *keyText,
                int *keyLen);
  int getPKIKeyFromTh(const char *institution, int keyNumber, const char *date, char *keyType,
                      char *keyText, int *keyLen);
  // The key text as bytes: -1 when there is no key, its stored length runs
  // past its text, or its text is not hexadecimal (a damaged row).
  int getPKIKeyBin(const char *institution, int keyNumber, const char *date,
                   unsigned char *keyBytes, int *byteCount);
  int getDEKKey(const char *bin, const char *date, char *keyText, char *checkValue);
  int getDEKKeyFromTh(const char *bin, const char *date, char *keyText, char *checkValue);
  int getDEKKeyAndLength(const char *bin, const char *date, char *keyText, int *keyLen,
                         char *checkValue);
  int getAuthenticationData(const char *institution, const char *date, char *data);
  int getAuthenticationDataFromTh(const char *institution, const char *date, char *data);
  // Records the HSM index of an institution's key (code trimmed as the
  // lookups trim it): 0, 99 with 131 latched when no row changed, or the
  // failure result.
  int updateHsmPrivateKeyIndex(const char *institution, int keyNumber, int hsmIndex);

 private:
  // One counted operation over the connection of the moment.
  class Operation;
  // The lock the writes of dialect d take turns on (SQLite), or none.
  std::mutex *writeTurn(tolvex::db::Dialect d);

  // The connection of a running operation (empty when disconnected); the
  // operation keeps it alive until it ends, whatever a reconnect does.
  std::shared_ptr<OdbcConnection> current() const;
  // The sessions of DBConnections > 1; empty with one session or none.
  std::shared_ptr<SessionPool> currentPool() const;
  int failure(long status);

  // lock_ guards numTx_, the reconnect flag and the connection fields. A
  // reconnect raises reconnecting_ (operations starting meanwhile wait in
  // beginOperation) and waits on liveDone_ for the live ones to end.
  mutable std::mutex lock_;
  std::condition_variable liveDone_;
  std::condition_variable reconnectDone_;
  bool reconnecting_ = false;
  std::thread::id reconnectOwner_;
  int numTx_ = 0;
  bool connected_ = false;
  std::shared_ptr<OdbcConnection> conn_;  // stands for session and data source
  std::shared_ptr<SessionPool> pool_;     // all sessions when DBConnections > 1
  // Orders the writes of several SQLite sessions (writeTurn).
  std::mutex sqliteWrite_;
  // Serialises connect, reconnect and disconnect against each other.
  std::recursive_mutex connectLock_;
};

OleDBManager &theDB();
