// OleDBManager.h - the one connection to the key database (over ODBC), its
// live-operation count and reconnection, the audit rows and the lookups.
// Result codes: 0, -1 generic failure, 98 other failure, 99 no row,
// 121 connect failed, 122 not connected.
//
// How the pieces fit:
// - Reconnect state. lock_ guards numTx_, connected_, reconnecting_ and the
//   connection fields. connect() while connected runs updatingConnection:
//   it raises reconnecting_ (operations starting meanwhile wait in
//   beginOperation), waits on liveDone_ up to 5 x 1000 ms for the live ones,
//   swaps in new sessions and wakes the waiters. Every operation holds its
//   own reference to the connection (or pool) it started on, so handles are
//   freed only with the last user, and with them the statements prepared on
//   them: a new connection prepares its statements anew.
// - The call's state. Every entry a call uses takes the call's
//   tolvex::db::CallState (call_state.h) first: its diagnostic records, its
//   held session, its operation depth, its held audit rows and its latches
//   go down explicitly to the operation, the lookups, the commit group and
//   the statement runner, and the database work reads its settings from it.
//   The forms without a state are for callers outside a call (tools,
//   tests): each runs on a temporary state on the published settings, whose
//   failures latch into the thread's latches (putDBError's) and whose
//   lookup rows are written at once.
// - Held session. With DBConnections > 1 an operation takes one session of
//   the pool for its whole run; an operation it calls with the same call
//   state (a lookup's audit row, a historic twin) finds it in the state and
//   uses the same session instead of taking a second one.
// - One commit per call. Within a call a lookup's audit row is held in its
//   state and committed with the call's own row in one statement, or alone
//   when the call ends (CallState::finish) without one.
// - Commit group. On SQLite sessions of the pool every call's audit rows go
//   through the pool's CommitGroup as one entry: the first waiting caller
//   commits the entries gathered so far with one INSERT on its session, the
//   others wait for the commit that holds their entry and return its result
//   (a failed commit fails all of its rows: 99 at the export, no outputs). The index
//   update takes the same turn. Every SQLite statement, its waits for the
//   turn and for a locked database included, ends within kSqliteLockWaitMs.
//   Other dialects commit each row on its own session, concurrently.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Db/call_state.h"
#include "Db/dialect.h"

struct OdbcConnection;  // ODBC handles; defined in the implementation only
class SessionPool;
namespace tolvex {
namespace db {
struct ColumnValue;
struct LookupDef;  // one row of the lookup table (lookups.cpp)
struct LookupArgs;  // the values of one lookup call
class Operation;  // one counted operation over the connection of the moment (operation.h)
}  // namespace db
}  // namespace tolvex

namespace tolvex {

// The HSM holds private keys at the indexes 0 to 20.
constexpr int kHsmIndexMax = 20;

// Whether a result of getHSMIndexKey is an HSM index (0 to 20); anything
// else is an error: negative when the statement failed, else the manager's
// code (98 for another failure, 99 when there is no row, 122 without a
// connection) or a stored index past the HSM's range, which the operation
// returns as it is.
constexpr bool is_hsm_index(int result) { return result >= 0 && result <= kHsmIndexMax; }

}  // namespace tolvex

class OleDBManager {
 public:
  using CallState = tolvex::db::CallState;

  OleDBManager();
  virtual ~OleDBManager();

  // Each entry below a call uses comes in two forms: one taking the call's
  // state first, and one without for callers outside a call (see above).
  int connect(const char *server, const char *database, const char *user, const char *password);
  int connect(CallState &state, const char *server, const char *database, const char *user,
              const char *password);
  int disconnect();
  int updatingConnection(const char *server, const char *database, const char *user,
                         const char *password);
  int updatingConnection(CallState &state, const char *server, const char *database,
                         const char *user, const char *password);
  // Writes an audit row, and with it, in one transaction, the rows the
  // call holds for this manager (logHeld), before them.
  int log(char action, const char *description, const char *user, const char *table);
  int log(CallState &state, char action, const char *description, const char *user,
          const char *table);
  // The audit row of a lookup: within a call it is held, dated now, and
  // committed with the call's next row (log) or alone when the call ends;
  // with a temporary state written at once, as log writes it. 0 or log's
  // result.
  int logHeld(char action, const char *description, const char *user, const char *table);
  int logHeld(CallState &state, char action, const char *description, const char *user,
              const char *table);
  // Dumps (and clears) the diagnostic records of the call's last failure.
  void showLastErrorMessage(long status);
  void showLastErrorMessage(CallState &state, long status);
  static int convertToDateTime126(const char *input, char *output);
  void beginOperation();
  void beginOperation(CallState &state);
  void endOperation();
  void endOperation(CallState &state);
  bool isConnected() const;
  int numTx() const;
  // Calls' audit entries waiting for the commit group's next commit, and
  // the commits it has begun (0 without a group).
  std::size_t auditRowsWaiting() const;
  unsigned long auditCommits() const;

  // Lookups (lookups.cpp). date == nullptr means none.
  // The HSM index of the institution's current private key, or an error:
  // tolvex::is_hsm_index tells which.
  int getHSMIndexKey(const char *institution, int keyNumber);
  int getHSMIndexKey(CallState &state, const char *institution, int keyNumber);
  int getErrorMessage(int code, char *text, int *origin, int *level);
  int getErrorMessage(CallState &state, int code, char *text, int *origin, int *level);
  int getPKIKey(const char *institution, int keyNumber, char *keyType, char *keyText,
                int *keyLen);
  int getPKIKey(CallState &state, const char *institution, int keyNumber, char *keyType,
                char *keyText, int *keyLen);
  int getPKIKeyFromTh(const char *institution, int keyNumber, const char *date, char *keyType,
                      char *keyText, int *keyLen);
  int getPKIKeyFromTh(CallState &state, const char *institution, int keyNumber, const char *date,
                      char *keyType, char *keyText, int *keyLen);
  // The key text as bytes: -1 when there is no key, its stored length runs
  // past its text, or its text is not hexadecimal (a damaged row).
  int getPKIKeyBin(const char *institution, int keyNumber, const char *date,
                   unsigned char *keyBytes, int *byteCount);
  int getPKIKeyBin(CallState &state, const char *institution, int keyNumber, const char *date,
                   unsigned char *keyBytes, int *byteCount);
  int getDEKKey(const char *bin, const char *date, char *keyText, char *checkValue);
  int getDEKKey(CallState &state, const char *bin, const char *date, char *keyText,
                char *checkValue);
  int getDEKKeyFromTh(const char *bin, const char *date, char *keyText, char *checkValue);
  int getDEKKeyFromTh(CallState &state, const char *bin, const char *date, char *keyText,
                      char *checkValue);
  int getDEKKeyAndLength(const char *bin, const char *date, char *keyText, int *keyLen,
                         char *checkValue);
  int getDEKKeyAndLength(CallState &state, const char *bin, const char *date, char *keyText,
                         int *keyLen, char *checkValue);
  int getAuthenticationData(const char *institution, const char *date, char *data);
  int getAuthenticationData(CallState &state, const char *institution, const char *date,
                            char *data);
  int getAuthenticationDataFromTh(const char *institution, const char *date, char *data);
  int getAuthenticationDataFromTh(CallState &state, const char *institution, const char *date,
                                  char *data);
  // Records the HSM index of an institution's key (code trimmed as the
  // lookups trim it): 0, 99 with 131 latched when no row changed, or the
  // failure result.
  int updateHsmPrivateKeyIndex(const char *institution, int keyNumber, int hsmIndex);
  int updateHsmPrivateKeyIndex(CallState &state, const char *institution, int keyNumber,
                               int hsmIndex);

 private:
  friend class tolvex::db::CallState;
  friend class tolvex::db::Operation;
  using Operation = tolvex::db::Operation;
  // Runs f on the state of a call made through a form without one: a
  // temporary one latching into the thread's latches (operation.h).
  template <typename F>
  static auto outsideCall(F &&f) -> decltype(f(std::declval<CallState &>()));
  // Commits rows (1 to kMaxGroupRows, in their order) in one transaction:
  // 0 or the failure result, as log.
  int writeAudit(CallState &state, const std::vector<tolvex::db::HeldAuditRow> &rows);
  // Runs the lookup that def describes within op: input checks, statement, not-found
  // line and code or audit row. 0 with the values of the row kept in *row,
  // 99 (no row), or the failure result.
  int lookup(Operation &op, const tolvex::db::LookupDef &def,
             const tolvex::db::LookupArgs &args, std::vector<tolvex::db::ColumnValue> *row);

  // The connection of a running operation (empty when disconnected); the
  // operation keeps it alive until it ends, whatever a reconnect does.
  std::shared_ptr<OdbcConnection> current() const;
  // The sessions of DBConnections > 1; empty with one session or none.
  std::shared_ptr<SessionPool> currentPool() const;
  // Latches the failure status into the call's latches and dumps its
  // records: the manager's result for it.
  int failure(CallState &state, long status);
  // DBReconnect: replaces *conn, a lost session, with a new one (shared: the
  // one session of DBConnections=1, installed for every later operation).
  // 0, or the failure status with its records in diag (session_renewal.cpp).
  long renewSession(tolvex::db::Diagnostics &diag, std::shared_ptr<OdbcConnection> *conn,
                    bool shared);

  mutable std::mutex lock_;
  std::condition_variable liveDone_;
  std::condition_variable reconnectDone_;
  bool reconnecting_ = false;
  std::thread::id reconnectOwner_;
  int numTx_ = 0;
  bool connected_ = false;
  std::shared_ptr<OdbcConnection> conn_;  // stands for session and data source
  std::shared_ptr<SessionPool> pool_;     // all sessions when DBConnections > 1
  // Serialises connect, reconnect and disconnect against each other.
  std::recursive_mutex connectLock_;
  std::mutex renewLock_;  // one renewal of the shared session at a time
  std::atomic<unsigned long> renewAttempts_{0};
};

OleDBManager &theDB();
