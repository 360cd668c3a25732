// session_pool.h - the ODBC sessions of the key database when
// [Database] DBConnections is above 1. An operation takes one session for
// its whole run (its lookups and its audit row) and gives it back at the end.
// SQLite sessions of one pool write their audit rows through one commit
// group (commit_group.h).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "Db/commit_group.h"

class SessionPool {
 public:
  explicit SessionPool(std::vector<std::shared_ptr<OdbcConnection>> sessions);

  // A free session, waiting for one up to waitMs; empty when none came free
  // in time.
  std::shared_ptr<OdbcConnection> take(int waitMs);
  // Gives back a session taken from this pool.
  void give(std::shared_ptr<OdbcConnection> session);
  std::size_t size() const { return size_; }
  // The commit group of SQLite sessions; null for other dialects.
  tolvex::db::CommitGroup *group() { return group_.get(); }

 private:
  std::mutex lock_;
  std::condition_variable freed_;
  std::vector<std::shared_ptr<OdbcConnection>> free_;
  std::size_t size_;
  std::unique_ptr<tolvex::db::CommitGroup> group_;
};

namespace tolvex {
namespace db {

// Sets up a SQLite session of the manager, pooled or not: synchronous=FULL
// (every commit reaches the disk before it is reported, so no audit row
// reported written is lost on a crash or a power failure; the setting
// belongs to the session, not to the file, so every new session, a
// reconnect's included, sets it). Several sessions on one file (shared)
// first set the WAL journal (readers do not block the writer). 0, or the
// failure status, its records in diag.
long prepare_sqlite_session(Diagnostics &diag, OdbcConnection &conn, bool shared);

}  // namespace db
}  // namespace tolvex
