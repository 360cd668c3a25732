// session_renewal.cpp - telling a lost session and opening its successor;
// OleDBManager's side of it (renewSession) is here too.
#include "Db/session_renewal.h"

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
  long status;
  {
    // One session opens at a time, as connect() opens its sessions: a driver
    // may set process-wide state while it connects (the PostgreSQL driver
    // calls setlocale), so renewals of several threads must not overlap.
    static std::mutex opening;
    std::lock_guard<std::mutex> g(opening);
    status = open_connection(diag, *c, lost.recipe->connectionString, lost.recipe->password);
  }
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
