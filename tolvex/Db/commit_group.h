// commit_group.h - group commit of the audit rows of several SQLite
// sessions. SQLite commits one writer at a time and a durable commit waits
// for the disk, so rows of many threads go into one transaction: the first
// caller that finds no commit running commits every row gathered so far,
// on its own session; the others wait. A caller returns only when the
// commit that holds its row has returned, with its row's result, so a row
// reported written is a committed row; a group the database refuses is
// committed again row by row, so that only the refused rows fail. There is
// no timer: the next commit starts as soon as the one before it ended, and
// a row waits at most for the commit running when it came plus its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "Db/odbc_conn.h"

namespace tolvex {
namespace db {

class CommitGroup {
 public:
  // Writes one row (the parameters of the audit INSERT) through a commit of
  // the group, run on session when this caller commits. deadline bounds
  // the wait for the turn and for a locked database. 0, or the failure
  // status of the row's commit (its diagnostic records are this thread's),
  // or a lock time-out when the row was never taken.
  long write(OdbcConnection &session, std::vector<Param> row, Clock::time_point deadline);
  // Runs work (another write of the same database) while no commit runs,
  // waiting for the turn until deadline; its status, or a lock time-out.
  long alone(Clock::time_point deadline, const std::function<long()> &work);
  // Rows gathered and not yet taken by a commit.
  std::size_t waiting() const;
  // Commits made, and rows they held (for the log and tests).
  unsigned long commits() const;

 private:
  struct Row {
    std::vector<Param> params;
    Clock::time_point deadline;
    bool taken = false;
    bool done = false;
    long status = 0;
    std::vector<DiagRecord> diag;
  };
  // Commits the rows of batch, setting each row's result and records.
  void commit(OdbcConnection &session, const std::vector<Row *> &batch);

  mutable std::mutex lock_;
  std::condition_variable ended_;
  bool running_ = false;         // a commit (or alone's work) is under way
  std::vector<Row *> gathering_;  // rows of callers waiting for the next commit
  unsigned long commits_ = 0;
};

}  // namespace db
}  // namespace tolvex
