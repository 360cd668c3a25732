// session_pool.cpp - a fixed set of open ODBC sessions handed out one
// operation at a time.
#include "Db/session_pool.h"

#include <chrono>

#include "Db/odbc_conn.h"
#include "common/log.h"

SessionPool::SessionPool(std::vector<std::shared_ptr<OdbcConnection>> sessions)
    : free_(std::move(sessions)) {
  size_ = free_.size();
  if (!free_.empty() && free_.front()->dialect == tolvex::db::Dialect::kSqlite)
    group_.reset(new tolvex::db::CommitGroup());
}

std::shared_ptr<OdbcConnection> SessionPool::take(int waitMs) {
  std::unique_lock<std::mutex> g(lock_);
  if (!freed_.wait_for(g, std::chrono::milliseconds(waitMs), [this] { return !free_.empty(); }))
    return nullptr;
  std::shared_ptr<OdbcConnection> s = std::move(free_.back());
  free_.pop_back();
  return s;
}

void SessionPool::give(std::shared_ptr<OdbcConnection> session) {
  if (!session) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    free_.push_back(std::move(session));
  }
  freed_.notify_one();
}

namespace tolvex {
namespace db {

long prepare_sqlite_session(Diagnostics &diag, OdbcConnection &conn, bool shared) {
  RunOptions o;
  if (!shared)
    return run_statement(diag, conn, "PRAGMA synchronous=FULL", {}, {}, nullptr, nullptr, o);
  // journal_mode answers with the mode now in force: anything but "wal"
  // (a database the file system cannot share memory for) is logged, and
  // the sessions go on with the rollback journal and the lock wait.
  std::string mode;
  ScanStop stop;
  long status = run_statement(
      diag, conn, "PRAGMA journal_mode=WAL", {}, {ColumnSpec::Text(16)},
      [&](const std::vector<ColumnValue> &row) {
        mode = row[0].text;
        return false;
      },
      &stop, o);
  if (status != 0) return status;
  if (mode != "wal" && mode != "WAL")
    LOG('E', "Error, la Base de datos SQLite queda en modo de diario [%s], no WAL", mode.c_str());
  return run_statement(diag, conn, "PRAGMA synchronous=FULL", {}, {}, nullptr, nullptr, o);
}

}  // namespace db
}  // namespace tolvex
