// commit_group.cpp - leader-style group commit of SQLite audit rows.
#include "Db/commit_group.h"

#include <algorithm>

#include "common/log.h"

namespace tolvex {
namespace db {
namespace {

long turn_wait_expired() {
  diag_clear();
  diag_add("HYT00",
           "Tiempo de espera agotado esperando el turno de escritura de la Base de datos SQLite");
  return kStatusGenericFailure;
}

long run_slot(OdbcConnection &session, Stmt stmt, const std::vector<Param> &params,
              Clock::time_point deadline) {
  RunOptions o;
  o.slot = static_cast<int>(stmt);
  o.deadline = deadline;
  return run_statement(session, statement(session.dialect, stmt), params, {}, nullptr, nullptr, o);
}

}  // namespace

long CommitGroup::write(OdbcConnection &session, std::vector<Param> params,
                        Clock::time_point deadline) {
  Row me;
  me.params = std::move(params);
  me.deadline = deadline;
  std::unique_lock<std::mutex> g(lock_);
  gathering_.push_back(&me);
  while (!me.done) {
    if (!running_) {
      // No commit under way: this caller commits every row gathered so far,
      // up to what one INSERT carries (the rest go into the next commit,
      // which starts as soon as this one ended).
      std::vector<Row *> batch;
      const std::size_t n = std::min<std::size_t>(gathering_.size(), kMaxGroupRows);
      batch.assign(gathering_.begin(), gathering_.begin() + static_cast<std::ptrdiff_t>(n));
      gathering_.erase(gathering_.begin(), gathering_.begin() + static_cast<std::ptrdiff_t>(n));
      for (Row *r : batch) r->taken = true;
      running_ = true;
      ++commits_;
      g.unlock();
      commit(session, batch);  // each row's result and records
      g.lock();
      for (Row *r : batch) r->done = true;
      running_ = false;
      ended_.notify_all();
      // A row left for the next commit (more than one INSERT carries) goes
      // on waiting.
      continue;
    }
    if (me.taken) {
      // In the commit under way: it sets this row's result, whenever it
      // comes (the group's INSERT is bound by the earliest deadline it
      // holds, each row written again on its own by that row's deadline).
      ended_.wait(g);
      continue;
    }
    if (ended_.wait_until(g, deadline) == std::cv_status::timeout && !me.taken && !me.done) {
      gathering_.erase(std::find(gathering_.begin(), gathering_.end(), &me));
      g.unlock();
      LOG('E', "Error, la fila de auditoria no entro en un commit antes de %d ms",
          kSqliteLockWaitMs);
      return turn_wait_expired();
    }
  }
  g.unlock();
  diag_clear();
  if (me.status != 0) diag_append(me.diag);
  return me.status;
}

long CommitGroup::alone(Clock::time_point deadline, const std::function<long()> &work) {
  std::unique_lock<std::mutex> g(lock_);
  if (!ended_.wait_until(g, deadline, [this] { return !running_; })) {
    g.unlock();
    return turn_wait_expired();
  }
  running_ = true;
  g.unlock();
  long status = work();
  g.lock();
  running_ = false;
  g.unlock();
  ended_.notify_all();
  return status;
}

void CommitGroup::commit(OdbcConnection &session, const std::vector<Row *> &batch) {
  Clock::time_point deadline = batch.front()->deadline;
  for (const Row *r : batch) deadline = std::min(deadline, r->deadline);
  auto settle = [](Row *r, long status) {
    r->status = status;
    r->diag = status != 0 ? diag_copy() : std::vector<DiagRecord>();
  };
  // One row: its INSERT commits itself, as without a group.
  if (batch.size() == 1) {
    settle(batch.front(), run_slot(session, Stmt::kInsertLog, batch.front()->params, deadline));
    return;
  }
  // Several: one INSERT of all the rows, which commits them together or
  // none of them.
  const int n = static_cast<int>(batch.size());
  LOG('D', "Commit de grupo de %d filas de auditoria", n);
  std::vector<Param> params;
  params.reserve(batch.size() * batch.front()->params.size());
  for (const Row *r : batch) params.insert(params.end(), r->params.begin(), r->params.end());
  RunOptions o;
  o.slot = multi_row_slot(n);
  o.deadline = deadline;
  const long status = run_statement(session, multi_row_insert(session.dialect, n), params, {},
                                    nullptr, nullptr, o);
  if (status == 0) {
    for (Row *r : batch) settle(r, 0);
    return;
  }
  // The group failed: a row the database refuses (a constraint, a trigger,
  // a value too long) fails the statement of all of them. Each row is
  // committed again on its own, within its own deadline, so that only the
  // rows the database refuses fail. A row whose deadline has passed keeps
  // the group's failure.
  const std::vector<DiagRecord> groupDiag = diag_copy();
  LOG('E', "Error en el commit de grupo de %d filas de auditoria: se escribe cada fila por "
      "separado", n);
  for (Row *r : batch) {
    if (Clock::now() >= r->deadline) {
      r->status = status;
      r->diag = groupDiag;
      continue;
    }
    settle(r, run_slot(session, Stmt::kInsertLog, r->params, r->deadline));
  }
}

std::size_t CommitGroup::waiting() const {
  std::lock_guard<std::mutex> g(lock_);
  return gathering_.size();
}

unsigned long CommitGroup::commits() const {
  std::lock_guard<std::mutex> g(lock_);
  return commits_;
}

}  // namespace db
}  // namespace tolvex
