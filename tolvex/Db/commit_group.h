// commit_group.h - group commit of the audit rows of several SQLite
// sessions. SQLite commits one writer at a time and a durable commit waits
// for the disk, so rows of many threads go into one transaction: the first
// caller that finds no commit running commits every entry gathered so far,
// on its own session; the others wait. An entry is the rows of one caller
// (one call's lookup rows and its own row) and is never split: its rows
// commit together or not at all. A caller returns only when the commit
// that holds its entry has returned, with its entry's result, so a row
// reported written is a committed row; a group the database refuses is
// committed again entry by entry, so that only the refused entries fail.
// There is no timer: the next commit starts as soon as the one before it
// ended, and an entry waits at most for the commit running when it came
// plus its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "Db/odbc_conn.h"

namespace tolvex {
namespace db {

// One audit row: the parameters of the single-row audit INSERT, and the
// moment it stands for (the epoch: the moment its statement runs, as the
// single-row INSERT dates it).
struct AuditRow {
  std::vector<Param> params;
  Clock::time_point at{};
};

// Commits rows (1 to kMaxGroupRows) with one statement on session, so all
// of them or none: one row of now through the single-row INSERT, any other
// set through audit_insert, each row dated by its moment. 0 or the failure
// status, the diagnostic records collected into diag.
long write_audit_rows(Diagnostics &diag, OdbcConnection &session,
                      const std::vector<const AuditRow *> &rows, Clock::time_point deadline);

class CommitGroup {
 public:
  // Writes one entry (1 to kMaxGroupRows rows) through a commit of the
  // group, run on session when this caller commits. deadline bounds the
  // wait for the turn and for a locked database. 0, or the failure status
  // of the entry's commit (its diagnostic records in diag, whichever
  // caller ran it), or a lock time-out when the entry was never taken.
  long write(Diagnostics &diag, OdbcConnection &session, std::vector<AuditRow> rows,
             Clock::time_point deadline);
  // Runs work (another write of the same database) while no commit runs,
  // waiting for the turn until deadline; its status, or a lock time-out.
  // A time-out's record goes to diag.
  long alone(Diagnostics &diag, Clock::time_point deadline, const std::function<long()> &work);
  // Entries gathered and not yet taken by a commit.
  std::size_t waiting() const;
  // Commits made (for the log and tests).
  unsigned long commits() const;

 private:
  struct Entry {
    std::vector<AuditRow> rows;
    Clock::time_point deadline;
    bool taken = false;
    bool done = false;
    long status = 0;
    std::vector<DiagRecord> diag;
    // Its caller waits here: woken when its commit has ended, or when it
    // is the first entry gathered and the turn is free.
    std::condition_variable wake;
  };
  // Commits the entries of batch, setting each entry's result and records.
  void commit(OdbcConnection &session, const std::vector<Entry *> &batch);
  // With lock_ held, once the turn is free: wakes the first entry gathered
  // (it commits next) and alone's waiters.
  void pass_turn();

  mutable std::mutex lock_;
  std::condition_variable idle_;   // alone's callers wait here for the turn
  int aloneWaiting_ = 0;
  bool running_ = false;            // a commit (or alone's work) is under way
  std::vector<Entry *> gathering_;  // entries of callers waiting for the next commit
  unsigned long commits_ = 0;
};

}  // namespace db
}  // namespace tolvex
