// session_renewal.cpp - telling a lost session and opening its successor;
// OleDBManager's side of it (renewSession) is here too.
#include "Db/session_renewal.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "Db/OleDBManager.h"
#include "Db/db_hosts.h"
#include "common/log.h"
#include "platform.h"

namespace tolvex {
namespace db {

SessionRecipe::~SessionRecipe() {
  if (!connectionString.empty()) platform::secure_zero(&connectionString[0], connectionString.size());
  if (!password.empty()) platform::secure_zero(&password[0], password.size());
}

bool note_if_lost(const Diagnostics &diag, OdbcConnection &conn) {
  if (!conn.recipe) return false;
  const std::vector<DiagRecord> &records = diag.records();
  std::string state = records.empty() ? std::string() : records.front().state;
  bool lost = is_session_lost(state);
  if (!lost && conn.dbc != SQL_NULL_HDBC) {
    // A driver may report a broken socket under a general state. Asked in
    // the connection's turn, like its statements.
    std::lock_guard<StatementLock> turn(conn.statementLock);
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (SQLGetConnectAttr(conn.dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr) == SQL_SUCCESS &&
        dead == SQL_CD_TRUE)
      lost = true;
  }
  if (lost && !conn.lost.exchange(true))
    LOG('E', "Sesion con la Base de datos perdida [%s]: la siguiente operacion abre otra",
        state.c_str());
  return lost;
}

namespace {

// A renewal under way for one recipe (one server or DBHosts list): callers
// arriving meanwhile wait for its result instead of queueing a connect of
// their own behind it, so a silent host costs them one connect bound, not
// one each.
struct Renewal {
  bool done = false;
  long status = 0;
  std::vector<DiagRecord> records;
};

struct Renewals {
  std::mutex lock;
  std::condition_variable ended;
  std::map<const SessionRecipe *, std::shared_ptr<Renewal>> running;
  unsigned long started = 0;
  int waiting = 0;  // callers waiting for another's renewal
  // One session opens at a time, as connect() opens its sessions: a driver
  // may set process-wide state while it connects (the PostgreSQL driver
  // calls setlocale), so renewals of several threads must not overlap.
  std::mutex opening;
};

Renewals &renewals() {
  static Renewals r;
  return r;
}

void copy_records(Diagnostics &diag, const std::vector<DiagRecord> &records) {
  diag.clear();
  for (const DiagRecord &d : records) diag.add(d.state.c_str(), d.message.c_str());
}

// Opens the session for a caller that runs the renewal of its recipe, or
// waits for the one that runs.
long open_shared(Diagnostics &diag, OdbcConnection &c, const SessionRecipe &recipe) {
  Renewals &r = renewals();
  std::unique_lock<std::mutex> g(r.lock);
  for (auto it = r.running.find(&recipe); it != r.running.end(); it = r.running.find(&recipe)) {
    std::shared_ptr<Renewal> other = it->second;
    // No bound of its own: the running renewal is bounded by the connect
    // bound of each host it tries, and a caller that gave up on a renewal
    // about to reach the next host of a DBHosts list would fail a call
    // that the renewal saves.
    ++r.waiting;
    r.ended.wait(g, [&] { return other->done; });
    --r.waiting;
    if (other->status != 0) {
      // Its server did not answer: that answer stands for this caller too.
      copy_records(diag, other->records);
      return other->status;
    }
    // The server answers again: this caller opens its own session, once
    // any renewal begun meanwhile has ended.
  }
  auto mine = std::make_shared<Renewal>();
  r.running[&recipe] = mine;
  ++r.started;
  g.unlock();
  long status;
  {
    std::lock_guard<std::mutex> one(r.opening);
    status = open_connection(diag, c, recipe.connectionString, recipe.password);
  }
  g.lock();
  mine->done = true;
  mine->status = status;
  if (status != 0) mine->records = diag.records();
  r.running.erase(&recipe);
  r.ended.notify_all();
  return status;
}

}  // namespace

unsigned long renewals_started() {
  Renewals &r = renewals();
  std::lock_guard<std::mutex> g(r.lock);
  return r.started;
}

int renewals_waiting() {
  Renewals &r = renewals();
  std::lock_guard<std::mutex> g(r.lock);
  return r.waiting;
}

long open_like(Diagnostics &diag, OdbcConnection &lost, std::shared_ptr<OdbcConnection> *fresh) {
  auto c = std::make_shared<OdbcConnection>();
  c->dialect = lost.dialect;
  c->recipe = lost.recipe;
  c->loginTimeoutSec = lost.loginTimeoutSec;
  if (!lost.recipe) {
    diag.clear();
    diag.add("08003", "La sesion no se puede renovar");
    return kStatusGenericFailure;
  }
  const long status = open_shared(diag, *c, *lost.recipe);
  if (status != 0) return status;
  {
    // The host has not moved with the database: its address stands.
    std::lock_guard<std::mutex> g(lost.addressLock);
    c->haveAddress = lost.haveAddress;
    c->address = lost.address;
    c->hostName = lost.hostName;
  }
  LOG('I', "Sesion con la Base de datos renovada");
  *fresh = std::move(c);
  return 0;
}

}  // namespace db
}  // namespace tolvex

long OleDBManager::renewSession(tolvex::db::Diagnostics &diag,
                                std::shared_ptr<OdbcConnection> *conn, bool shared) {
  if (!shared) {
    std::shared_ptr<OdbcConnection> fresh;
    long status = tolvex::db::open_like(diag, **conn, &fresh);
    if (status == 0) *conn = std::move(fresh);
    return status;
  }
  // The one session of DBConnections=1: renewed once for all its users.
  const unsigned long seen = renewAttempts_.load();
  std::lock_guard<std::mutex> one(renewLock_);
  {
    std::lock_guard<std::mutex> g(lock_);
    if (connected_ && conn_ && conn_ != *conn && !conn_->lost) {
      *conn = conn_;
      return 0;
    }
  }
  if (renewAttempts_.load() != seen) {
    // Another caller tried while this one waited, and found no server: its
    // answer stands, so callers never queue one connect after another.
    diag.clear();
    diag.add("08001", "Sin sesion con la Base de datos: la renovacion en curso fallo");
    return tolvex::db::kStatusGenericFailure;
  }
  ++renewAttempts_;
  std::shared_ptr<OdbcConnection> fresh;
  long status = tolvex::db::open_like(diag, **conn, &fresh);
  if (status != 0) return status;
  {
    // A reconnect or stop meanwhile has its own sessions: left alone.
    std::lock_guard<std::mutex> g(lock_);
    if (connected_ && conn_ == *conn) conn_ = fresh;
  }
  *conn = std::move(fresh);
  return 0;
}
