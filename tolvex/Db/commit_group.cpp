// commit_group.cpp - leader-style group commit of SQLite audit rows.
#include "Db/commit_group.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/log.h"

namespace tolvex {
namespace db {
namespace {

long turn_wait_expired(Diagnostics &diag) {
  diag.clear();
  diag.add("HYT00",
           "Tiempo de espera agotado esperando el turno de escritura de la Base de datos SQLite");
  return kStatusGenericFailure;
}

// Microseconds from at to now (0 for the epoch: the row of now), within
// what the statement's integer parameter carries.
int age_us(Clock::time_point at, Clock::time_point now) {
  if (at == Clock::time_point{} || now <= at) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - at).count();
  return us > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                              : static_cast<int>(us);
}

constexpr std::size_t kAuditParams = 6;  // markers of the single-row audit INSERT

}  // namespace

long write_audit_rows(Diagnostics &diag, OdbcConnection &session,
                      const std::vector<const AuditRow *> &rows, Clock::time_point deadline) {
  RunOptions o;
  o.deadline = deadline;
  if (rows.size() == 1 && rows.front()->at == Clock::time_point{}) {
    o.slot = static_cast<int>(Stmt::kInsertLog);
    return run_statement(diag, session, statement(session.dialect, Stmt::kInsertLog),
                         rows.front()->params, {}, nullptr, nullptr, o);
  }
  const int n = static_cast<int>(rows.size());
  bool shaped = n >= 1 && n <= kMaxGroupRows;
  for (const AuditRow *r : rows) shaped = shaped && r->params.size() == kAuditParams;
  if (!shaped) {
    diag.clear();
    diag.add("HY000", "Filas de auditoria fuera de la forma de la sentencia");
    return kStatusGenericFailure;
  }
  // Each row's moment as its age when the statement runs: the database
  // dates it from its own clock, as it dates a row of now.
  const Clock::time_point now = Clock::now();
  std::vector<Param> params;
  params.reserve(rows.size() * (kAuditParams + 1));
  for (const AuditRow *r : rows) {
    params.insert(params.end(), r->params.begin(), r->params.begin() + 3);
    params.push_back(Param::Int(age_us(r->at, now)));
    params.insert(params.end(), r->params.begin() + 3, r->params.end());
  }
  o.slot = audit_insert_slot(n);
  return run_statement(diag, session, audit_insert(session.dialect, n), params, {}, nullptr,
                       nullptr, o);
}

long CommitGroup::write(Diagnostics &diag, OdbcConnection &session, std::vector<AuditRow> rows,
                        Clock::time_point deadline) {
  Entry me;
  me.rows = std::move(rows);
  me.deadline = deadline;
  std::unique_lock<std::mutex> g(lock_);
  gathering_.push_back(&me);
  while (!me.done) {
    if (!running_) {
      // No commit under way: this caller commits every entry gathered so
      // far, up to the rows one INSERT carries (the rest go into the next
      // commit, which starts as soon as this one ended). The first entry is
      // always taken: no entry holds more than one INSERT carries.
      std::size_t n = 0, rowCount = 0;
      while (n < gathering_.size() &&
             (n == 0 || rowCount + gathering_[n]->rows.size() <=
                            static_cast<std::size_t>(kMaxGroupRows))) {
        rowCount += gathering_[n]->rows.size();
        ++n;
      }
      std::vector<Entry *> batch(gathering_.begin(),
                                 gathering_.begin() + static_cast<std::ptrdiff_t>(n));
      gathering_.erase(gathering_.begin(), gathering_.begin() + static_cast<std::ptrdiff_t>(n));
      for (Entry *e : batch) e->taken = true;
      running_ = true;
      ++commits_;
      g.unlock();
      commit(session, batch);  // each entry's result and records
      g.lock();
      running_ = false;
      // Only the callers that need to run are woken: those of this commit,
      // and the first of the next one, which commits it.
      for (Entry *e : batch) {
        e->done = true;
        if (e != &me) e->wake.notify_one();
      }
      pass_turn();
      // An entry left for the next commit goes on waiting.
      continue;
    }
    if (me.taken) {
      // In the commit under way: it sets this entry's result, whenever it
      // comes (the group's INSERT is bound by the earliest deadline it
      // holds, each entry written again on its own by that entry's deadline).
      me.wake.wait(g);
      continue;
    }
    if (me.wake.wait_until(g, deadline) == std::cv_status::timeout && running_ && !me.taken &&
        !me.done) {
      gathering_.erase(std::find(gathering_.begin(), gathering_.end(), &me));
      g.unlock();
      LOG('E', "Error, la fila de auditoria no entro en un commit antes de %d ms",
          kSqliteLockWaitMs);
      return turn_wait_expired(diag);
    }
  }
  g.unlock();
  diag.clear();
  if (me.status != 0) diag.append(me.diag);
  return me.status;
}

void CommitGroup::pass_turn() {
  if (!gathering_.empty()) gathering_.front()->wake.notify_one();
  if (aloneWaiting_ > 0) idle_.notify_all();
}

long CommitGroup::alone(Diagnostics &diag, Clock::time_point deadline,
                        const std::function<long()> &work) {
  std::unique_lock<std::mutex> g(lock_);
  ++aloneWaiting_;
  const bool free = idle_.wait_until(g, deadline, [this] { return !running_; });
  --aloneWaiting_;
  if (!free) {
    g.unlock();
    return turn_wait_expired(diag);
  }
  running_ = true;
  g.unlock();
  long status = work();
  g.lock();
  running_ = false;
  pass_turn();
  g.unlock();
  return status;
}

void CommitGroup::commit(OdbcConnection &session, const std::vector<Entry *> &batch) {
  Clock::time_point deadline = batch.front()->deadline;
  for (const Entry *e : batch) deadline = std::min(deadline, e->deadline);
  // The committing caller's records of each statement, handed to the
  // entries it wrote.
  Diagnostics diag;
  auto settle = [&diag](Entry *e, long status) {
    e->status = status;
    e->diag = status != 0 ? diag.records() : std::vector<DiagRecord>();
  };
  auto rows_of = [](const Entry *e) {
    std::vector<const AuditRow *> rows;
    for (const AuditRow &r : e->rows) rows.push_back(&r);
    return rows;
  };
  // One entry: its statement commits it, as without a group.
  if (batch.size() == 1) {
    settle(batch.front(), write_audit_rows(diag, session, rows_of(batch.front()), deadline));
    return;
  }
  // Several: one INSERT of all their rows, which commits them together or
  // none of them.
  std::vector<const AuditRow *> rows;
  for (const Entry *e : batch) {
    for (const AuditRow &r : e->rows) rows.push_back(&r);
  }
  LOG('D', "Commit de grupo de %d filas de auditoria", static_cast<int>(rows.size()));
  const long status = write_audit_rows(diag, session, rows, deadline);
  if (status == 0) {
    for (Entry *e : batch) settle(e, 0);
    return;
  }
  // The group failed: a row the database refuses (a constraint, a trigger,
  // a value too long) fails the statement of all of them. Each entry is
  // committed again on its own, within its own deadline, so that only the
  // entries the database refuses fail. An entry whose deadline has passed
  // keeps the group's failure.
  const std::vector<DiagRecord> groupDiag = diag.records();
  LOG('E', "Error en el commit de grupo de %d filas de auditoria: se escribe cada llamada por "
      "separado", static_cast<int>(rows.size()));
  for (Entry *e : batch) {
    if (Clock::now() >= e->deadline) {
      e->status = status;
      e->diag = groupDiag;
      continue;
    }
    settle(e, write_audit_rows(diag, session, rows_of(e), e->deadline));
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
