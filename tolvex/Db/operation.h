// operation.h - OleDBManager's counted operation, shared by the
// connection code (OleDBManager.cpp) and the lookups (lookups.cpp).
#pragma once

#include <string>
#include <vector>

#include "Db/OleDBManager.h"
#include "Db/call_state.h"
#include "Db/commit_group.h"
#include "Db/odbc_conn.h"
#include "Db/session_pool.h"
#include "Racal/varios.h"
#include "Db/session_renewal.h"
#include "common/log.h"

namespace tolvex {
namespace db {

constexpr int kNoRow = 99;  // the manager's "no row found" (not the export's 99)
const char kNoConnection[] = "Error, no existe una conexion con la Base de Datos";
// How long an operation waits for one of the DBConnections sessions.
constexpr int kSessionWaitMs = 30000;

// A statement of a call whose database failure is already latched (its
// result will be 99) waits no longer than one attempt for a locked
// database, so that the whole call waits about one bound, not one per
// statement.
constexpr int kLatchedWaitMs = kSqliteAttemptMs;

// The bound of a SQLite statement of the call that starts now; whole
// records the state of the HSM (the index of a key just loaded), which
// keeps its whole bound in any call.
inline Clock::time_point lock_deadline(CallState &state, bool whole = false) {
  return Clock::now() + std::chrono::milliseconds(state.latches().db_error() && !whole
                                                      ? kLatchedWaitMs
                                                      : kSqliteLockWaitMs);
}

// Counted (beginOperation) from construction to destruction (endOperation),
// so every return ends it. conn is empty when there is no connection, the
// message logged under the name of the calling operation.
class Operation {
 public:
  Operation(OleDBManager &db, CallState &state, const char *func)
      : db_(db), state_(state), func_(func) {
    db_.beginOperation(state_);
    Operation *held = state_.heldOperation_;
    if (held && &held->db_ == &db_) {
      // Called by another operation of this call (a lookup writing its
      // audit row): the session that operation took, and its group.
      conn = held->conn;
      group = held->group;
      nested_ = true;
    } else if ((pool_ = db_.currentPool()) != nullptr) {
      conn = pool_->take(tolvex::db::kSessionWaitMs);
      taken_ = conn != nullptr;
      if (conn && conn->lost && !renew()) {
        // Given back as it is: the next operation tries again.
        spare_ = std::move(conn);
      }
      if (conn) {
        group = pool_->group();
        outer_ = held;
        state_.heldOperation_ = this;
      } else {
        LOGF('E', func_, "Error, ninguna de las %u sesiones con la Base de datos se libero en %d s",
             static_cast<unsigned>(pool_->size()), tolvex::db::kSessionWaitMs / 1000);
      }
    } else {
      conn = db_.current();
      if (conn && conn->lost && !renew()) conn.reset();
    }
    if (!conn && !renewFailed_) LOGF('E', func_, "%s", tolvex::db::kNoConnection);
  }
  ~Operation() {
    if (state_.heldOperation_ == this) state_.heldOperation_ = outer_;
    if (taken_) pool_->give(conn ? std::move(conn) : std::move(spare_));
    db_.endOperation(state_);
  }

  // DBReconnect: replaces conn, a lost session, with a new one on the
  // server that takes writes now. False (the failure recorded for the
  // export and dumped) when none could be opened.
  bool renew() {
    long status = db_.renewSession(state_.diag(), &conn, !taken_);
    if (status == 0) return true;
    LOGF('E', func_, "Error, no se pudo abrir una sesion nueva con la Base de datos");
    db_.failure(state_, status);
    renewFailed_ = true;
    return false;
  }
  Operation(const Operation &) = delete;
  Operation &operator=(const Operation &) = delete;

  // The instant parameter of a historic lookup from the caller's date.
  bool instant(const char *date, char *out) const {
    if (OleDBManager::convertToDateTime126(date, out) == 0) return true;
    LOGF('E', func_, "Error, convirtiendo fecha");
    return false;
  }

  // Runs statement stmt (prepared once on the session) and keeps the values
  // of the last row counted (of the first only, with firstOnly) in *row.
  // 0, kNoRow when no row counted, or the failure result after the dump.
  int fetch(tolvex::db::Stmt stmt, const std::vector<tolvex::db::Param> &params,
            const std::vector<tolvex::db::ColumnSpec> &columns,
            std::vector<tolvex::db::ColumnValue> *row, bool firstOnly = false);

  // Runs a write statement (no columns) other than the audit INSERT:
  // in the commit group's turn on SQLite sessions of the pool. 0 or the
  // failure status.
  long write(tolvex::db::Stmt stmt, const std::vector<tolvex::db::Param> &params,
             long *affected = nullptr);
  // Commits audit rows (1 to kMaxGroupRows) in one transaction: as one
  // entry of the commit group on SQLite sessions of the pool, else with one
  // statement on the session. 0 or the failure status.
  long writeAudit(std::vector<tolvex::db::AuditRow> rows);

  const char *func() const { return func_; }
  CallState &state() { return state_; }

  std::shared_ptr<OdbcConnection> conn;
  // The commit group of the session's pool (SQLite with DBConnections > 1).
  tolvex::db::CommitGroup *group = nullptr;

 private:
  OleDBManager &db_;
  CallState &state_;
  const char *func_;
  // With DBConnections > 1: the pool the session came from, and the
  // operation that held a session of this call before (another manager's).
  std::shared_ptr<SessionPool> pool_;
  Operation *outer_ = nullptr;
  bool taken_ = false;         // conn (or spare_) was taken from pool_
  bool nested_ = false;        // conn is the session of an outer operation
  bool renewFailed_ = false;
  bool retried_ = false;       // a lookup runs again at most once
  std::shared_ptr<OdbcConnection> spare_;  // a lost session not renewed
};

}  // namespace db
}  // namespace tolvex

template <typename F>
auto OleDBManager::outsideCall(F &&f) -> decltype(f(std::declval<CallState &>())) {
  // A caller outside any call: a temporary state on the published settings
  // whose failures latch where putDBError latches, for takeLatchedError.
  CallState temporary(threadLatches(), nullptr, false);
  return f(temporary);
}
