// OleDBManager.cpp - the key database manager over ODBC: connection state,
// live-operation count and reconnection, audit rows and error dump. The
// lookups are in lookups.cpp.
#include "Db/OleDBManager.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Db/db_state.h"
#include "Db/dialect.h"
#include "Db/odbc_conn.h"
#include "Db/operation.h"
#include "Db/db_hosts.h"
#include "Db/local_address.h"
#include "Db/session_renewal.h"
#include "Db/session_pool.h"
#include "Racal/varios.h"
#include "Tcp/tcp_racal.h"
#include "common/cstr.h"
#include "codes.h"
#include "common/log.h"
#include "platform.h"
#include "settings/Settings.h"

using tolvex::or_empty;
using tolvex::db::CallState;
using tolvex::db::Clock;
using tolvex::db::ColumnSpec;
using tolvex::db::ColumnValue;
using tolvex::db::Dialect;
using tolvex::db::Operation;
using tolvex::db::Param;
using tolvex::db::ScanStop;
using tolvex::db::Stmt;

namespace {

// Together these bound the drain before a reconnect: at most 5 rounds of 1000 ms, so about 5
// seconds, after which the connection is replaced even if operations are still running.
constexpr int kWaitRounds = 5;
constexpr int kWaitRoundMs = 1000;

// Picks the SQL dialect in order of preference: the configured name if it parses, then the one
// deduced from the driver's name, then SQL Server. An unparseable name is logged and does not stop
// the connection, because the choice falls through to the driver.
Dialect configured_dialect(const TolvexConfig &cfg) {
  Dialect d;
  if (cfg.dbDialect[0] != '\0') {
    if (tolvex::db::parse_dialect(cfg.dbDialect, &d)) return d;
    LOG('E', "Error, dialecto [%s] invalido; se toma el del driver", cfg.dbDialect);
  }
  if (cfg.dbDriver[0] != '\0') return tolvex::db::dialect_from_driver(cfg.dbDriver);
  return Dialect::kSqlServer;
}

// Records which file a SQLite connection opened. The driver opens a relative
// name from the current directory of the moment; so does this.
void remember_database_file(OdbcConnection &conn, const std::string &name) {
  // A name counts as absolute when it starts with either slash or has a colon in second place, as
  // in "C:\data.db". The rest get the current directory put in front now, so that a later change
  // of directory cannot make the check in database_file_intact look at a different file.
  std::string path = name;
  char cwd[1024];
  bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\' ||
                                    (path.size() > 1 && path[1] == ':'));
  if (!absolute && platform::current_dir(cwd, sizeof cwd))
    path = std::string(cwd) + platform::kPathSep + path;
  conn.filePath = path;
  // The identity taken here is the reference for later comparisons. If it cannot be read,
  // checkFile stays false and the intact check is skipped for this connection, so the connection
  // remains usable.
  conn.checkFile = platform::file_identity(path.c_str(), &conn.fileId);
  if (!conn.checkFile)
    LOG('E', "Error, no se pudo identificar el archivo de la Base de datos [%s]", path.c_str());
}

// False when the SQLite file of conn is gone or is another file now.
bool database_file_intact(const OdbcConnection &conn) {
  // Connections with no recorded identity, which includes those of dialects other than SQLite,
  // pass without a file lookup. Otherwise the identity is read again from the saved path, so a
  // deleted file and a new file under the same name both give false.
  if (!conn.checkFile) return true;
  platform::FileIdentity now;
  return platform::file_identity(conn.filePath.c_str(), &now) && now == conn.fileId;
}

}  // namespace

OleDBManager::OleDBManager() = default;

OleDBManager::~OleDBManager() {
  std::lock_guard<std::mutex> g(lock_);
  conn_.reset();
  pool_.reset();
  connected_ = false;
}

tolvex::StateSlot<OleDBManager> &db_slot() {
  static tolvex::StateSlot<OleDBManager> slot;
  return slot;
}

// The runtime's.
OleDBManager &theDB() { return db_slot().get(); }

bool OleDBManager::isConnected() const {
  std::lock_guard<std::mutex> g(lock_);
  return connected_;
}

int OleDBManager::numTx() const {
  std::lock_guard<std::mutex> g(lock_);
  return numTx_;
}

// Returns null both when disconnected and when only one session is configured. Operation treats
// the two alike and then asks current(), which separates them. The shared_ptr copy keeps the pool
// alive for its user after a disconnect.
std::shared_ptr<SessionPool> OleDBManager::currentPool() const {
  std::lock_guard<std::mutex> g(lock_);
  if (!connected_) return nullptr;
  return pool_;
}

std::shared_ptr<OdbcConnection> OleDBManager::current() const {
  std::lock_guard<std::mutex> g(lock_);
  if (!connected_) return nullptr;
  return conn_;
}

void OleDBManager::beginOperation(CallState &state) {
  std::unique_lock<std::mutex> g(lock_);
  // A step inside a running operation of the call (a lookup's audit row)
  // does not wait for a reconnect: the reconnect waits for that very
  // operation, so the two would only part after the reconnect's whole wait.
  if (state.depth_ == 0) {
    reconnectDone_.wait(g, [this] {
      return !reconnecting_ || reconnectOwner_ == std::this_thread::get_id();
    });
  }
  ++numTx_;
  ++state.depth_;
}

void OleDBManager::endOperation(CallState &state) {
  std::lock_guard<std::mutex> g(lock_);
  if (numTx_ > 0) --numTx_;
  if (state.depth_ > 0) --state.depth_;
  liveDone_.notify_all();
}

void OleDBManager::beginOperation() {
  outsideCall([this](CallState &s) { beginOperation(s); });
}

void OleDBManager::endOperation() {
  outsideCall([this](CallState &s) { endOperation(s); });
}

int OleDBManager::failure(CallState &state, long status) {
  state.latches().put_db_error(status);
  showLastErrorMessage(state, status);
  return tolvex::db::result_for_status(status);
}

int OleDBManager::connect(const char *server, const char *database, const char *user,
                          const char *password) {
  return outsideCall([&](CallState &s) { return connect(s, server, database, user, password); });
}

namespace {

// The connect's settings from one snapshot of the settings: driver,
// dialect, login type and DBHosts, logged as connect logs them.
tolvex::db::ConnectSettings connect_settings(const TolvexConfig &cfg, const char *server,
                                             const char *database, const char *user,
                                             const char *password) {
  tolvex::db::ConnectSettings s;
  s.dialect = configured_dialect(cfg);
  s.driver = cfg.dbDriver;
  s.server = or_empty(server);
  s.database = or_empty(database);
  s.user = or_empty(user);
  s.password = or_empty(password);
  s.integrated = cfg.connectionType != 0;
  // Short attempts, tried again by the statement runner up to each
  // statement's own bound (kSqliteLockWaitMs, its waits in this process
  // included).
  s.sqliteBusyMs = tolvex::db::kSqliteAttemptMs;
  // DBHosts stands for the configured server; a connect naming another
  // server goes to that one.
  if (cfg.dbHostCount > 0 && (s.server.empty() || s.server == cfg.dbServer)) {
    s.hosts.assign(cfg.dbHosts, cfg.dbHosts + cfg.dbHostCount);
    for (const HsmEndpoint &h : s.hosts) LOGF('D', "connect", "DBHosts: [%s:%d]", h.host, h.port);
  }
  if (s.integrated) {
    LOGF('D', "connect", "Tipo de conexion a BD Integrada");
    LOGF('D', "connect", "Server[%s] Database[%s]", s.server.c_str(), s.database.c_str());
  } else {
    LOGF('D', "connect", "Tipo de conexion a BD estandard");
    LOGF('D', "connect", "Server[%s] Database[%s] User[%s] Password[****]", s.server.c_str(),
         s.database.c_str(), s.user.c_str());
  }
  LOGF('D', "connect", "Driver[%s] Dialecto[%s]",
       s.driver.empty() ? tolvex::db::default_driver(s.dialect) : s.driver.c_str(),
       tolvex::db::dialect_name(s.dialect));
  return s;
}

// count sessions of the connection string cs, all open or none: 0 with
// them in *sessions, else the failing status (the records in state).
long open_sessions(CallState &state, const tolvex::db::ConnectSettings &s, const std::string &cs,
                   const std::shared_ptr<tolvex::db::SessionRecipe> &recipe, int count,
                   std::vector<std::shared_ptr<OdbcConnection>> *sessions) {
  long status = 0;
  for (int i = 0; i < count && status == 0; ++i) {
    auto conn = std::make_shared<OdbcConnection>();
    conn->dialect = s.dialect;
    conn->recipe = recipe;
    if (!s.hosts.empty()) conn->loginTimeoutSec = tolvex::db::kDbHostConnectSec;
    status = tolvex::db::open_connection(state.diag(), *conn, cs, s.password);
    if (status == 0 && s.dialect == Dialect::kSqlite) {
      status = tolvex::db::prepare_sqlite_session(state.diag(), *conn, count > 1);
    }
    if (status == 0) {
      if (s.dialect == Dialect::kSqlite) remember_database_file(*conn, s.database);
      sessions->push_back(std::move(conn));
    }
  }
  return status;
}

}  // namespace

int OleDBManager::connect(CallState &state, const char *server, const char *database,
                          const char *user, const char *password) {
  std::lock_guard<std::recursive_mutex> serial(connectLock_);
  if (isConnected()) return updatingConnection(state, server, database, user, password);

  tolvex::ConfigPtr cfg = state.settings();
  tolvex::db::ConnectSettings s = connect_settings(*cfg, server, database, user, password);
  std::string cs, bad;
  if (!tolvex::db::build_connection_string(s, &cs, &bad)) {
    state.diag().clear();
    std::string text = "Valor no admitido en la cadena de conexion para [" + bad + "]";
    state.diag().add("HY024", text.c_str());
    platform::secure_zero(&s.password[0], s.password.size());
    showLastErrorMessage(state, tolvex::db::kStatusStatementFailure);
    return tolvex::kStartupDbConnect;
  }
  // DBReconnect: the sessions keep what opened them, to open their
  // successors after a failover.
  std::shared_ptr<tolvex::db::SessionRecipe> recipe;
  if (cfg->dbReconnect != 0 && s.dialect != Dialect::kSqlite) {
    recipe = std::make_shared<tolvex::db::SessionRecipe>();
    recipe->connectionString = cs;
    recipe->password = s.password;
  }
  // DBConnections sessions, all open or none.
  const int count = cfg->dbConnections > 1 ? cfg->dbConnections : 1;
  std::vector<std::shared_ptr<OdbcConnection>> sessions;
  const long status = open_sessions(state, s, cs, recipe, count, &sessions);
  if (!cs.empty()) platform::secure_zero(&cs[0], cs.size());
  if (!s.password.empty()) platform::secure_zero(&s.password[0], s.password.size());
  if (status != 0) {
    if (count > 1)
      LOG('E', "Error abriendo la sesion %d de %d con la Base de datos",
          static_cast<int>(sessions.size()) + 1, count);
    showLastErrorMessage(state, status);
    return tolvex::kStartupDbConnect;
  }
  if (count > 1) LOG('D', "%d sesiones abiertas con la Base de datos", count);
  {
    std::lock_guard<std::mutex> g(lock_);
    conn_ = sessions.front();
    pool_ = count > 1 ? std::make_shared<SessionPool>(std::move(sessions)) : nullptr;
    connected_ = true;
  }
  return 0;
}

int OleDBManager::disconnect() {
  std::shared_ptr<OdbcConnection> old;
  std::shared_ptr<SessionPool> oldPool;
  {
    // Only the swap happens under the lock. The old references are dropped when the function
    // returns, so handles that close then do so without holding up threads that need lock_.
    // Calling this while disconnected swaps empty pointers and does no harm.
    std::lock_guard<std::mutex> g(lock_);
    old.swap(conn_);
    oldPool.swap(pool_);
    connected_ = false;
  }
  // Handles go with the last reference: a running operation keeps its own.
  return 0;
}

int OleDBManager::updatingConnection(const char *server, const char *database, const char *user,
                                     const char *password) {
  return outsideCall(
      [&](CallState &s) { return updatingConnection(s, server, database, user, password); });
}

int OleDBManager::updatingConnection(CallState &state, const char *server, const char *database,
                                     const char *user, const char *password) {
  std::lock_guard<std::recursive_mutex> serial(connectLock_);
  if (!isConnected()) return tolvex::kNoDatabase;
  {
    std::unique_lock<std::mutex> g(lock_);
    reconnecting_ = true;
    reconnectOwner_ = std::this_thread::get_id();
    LOG('D', "Esperando que conexiones vivas terminen. NumTx [%d]..", numTx_);
    // Operations that end meanwhile release the wait early; new ones wait
    // in beginOperation until the new connection is in place.
    for (int waits = 0; numTx_ > 0 && waits < kWaitRounds; ++waits) {
      liveDone_.wait_for(g, std::chrono::milliseconds(kWaitRoundMs),
                         [this] { return numTx_ == 0; });
    }
    numTx_ = 0;
  }
  LOG('D', "Desconectando de la Base de datos..");
  disconnect();
  LOG('D', "Actualizando conexion a la Base de datos..");
  int rc = connect(state, server, database, user, password);
  if (rc == 0) LOG('D', "Conexion a la Base de datos Exitosa..");
  {
    std::lock_guard<std::mutex> g(lock_);
    reconnecting_ = false;
    reconnectOwner_ = std::thread::id();
  }
  reconnectDone_.notify_all();
  return rc;
}

namespace tolvex {
namespace db {

int Operation::fetch(Stmt stmt, const std::vector<Param> &params,
                     const std::vector<ColumnSpec> &columns, std::vector<ColumnValue> *row,
                     bool firstOnly) {
  int rows = 0;
  ScanStop stop;
  tolvex::db::RunOptions o;
  o.slot = static_cast<int>(stmt);
  o.deadline = lock_deadline(state_);
  auto run = [&] {
    rows = 0;
    return run_statement(
        state_.diag(), *conn, statement(conn->dialect, stmt), params, columns,
        [&](const std::vector<ColumnValue> &r) {
          *row = r;
          ++rows;
          return !firstOnly;
        },
        &stop, o);
  };
  long status = run();
  // DBReconnect: a lookup that met a lost session runs once more on a new
  // one (it wrote nothing); an operation within another keeps its session.
  if (status != 0 && note_if_lost(state_.diag(), *conn) && !nested_ && !retried_) {
    retried_ = true;
    if (!renew()) return tolvex::kGenericFailure;
    status = run();
    if (status != 0) note_if_lost(state_.diag(), *conn);
  }
  if (status != 0) return db_.failure(state_, status);
  if (stop.badColumn > 0) {
    LOGF('E', func_, "Columna [%d] %s: se termina la lectura de filas", stop.badColumn,
         stop.isNull ? "nula" : "excede su capacidad");
  }
  return rows == 0 ? kNoRow : 0;
}

long Operation::write(Stmt stmt, const std::vector<Param> &params, long *affected) {
  RunOptions o;
  o.slot = static_cast<int>(stmt);
  o.affected = affected;
  o.deadline = lock_deadline(state_, stmt == Stmt::kUpdateHsmIndex);
  const char *sql = statement(conn->dialect, stmt);
  Diagnostics &diag = state_.diag();
  if (group) {
    // Another write of the database: in the group's turn, so that it does
    // not wait in SQLite's lock behind a commit of this process.
    return group->alone(diag, o.deadline, [&] {
      return run_statement(diag, *conn, sql, params, {}, nullptr, nullptr, o);
    });
  }
  long status = run_statement(diag, *conn, sql, params, {}, nullptr, nullptr, o);
  // A write is never run again: its commit may have happened unseen (in
  // doubt). The session is only marked for the next operation.
  if (status != 0) note_if_lost(diag, *conn);
  return status;
}

long Operation::writeAudit(std::vector<AuditRow> rows) {
  const Clock::time_point deadline = lock_deadline(state_);
  Diagnostics &diag = state_.diag();
  if (group) return group->write(diag, *conn, std::move(rows), deadline);
  std::vector<const AuditRow *> all;
  for (const auto &r : rows) all.push_back(&r);
  long status = write_audit_rows(diag, *conn, all, deadline);
  // Never run again (its commit may have happened unseen); a lost session
  // is only marked for the next operation.
  if (status != 0) note_if_lost(diag, *conn);
  return status;
}

}  // namespace db
}  // namespace tolvex

std::size_t OleDBManager::auditRowsWaiting() const {
  std::shared_ptr<SessionPool> pool = currentPool();
  return pool && pool->group() ? pool->group()->waiting() : 0;
}

unsigned long OleDBManager::auditCommits() const {
  std::shared_ptr<SessionPool> pool = currentPool();
  return pool && pool->group() ? pool->group()->commits() : 0;
}

namespace {

using tolvex::db::HeldAuditRow;

HeldAuditRow audit_row(OleDBManager *db, char action, const char *description, const char *user,
                       const char *table) {
  HeldAuditRow r;
  r.db = db;
  r.action = action;
  r.description = or_empty(description);
  r.user = or_empty(user);
  r.table = or_empty(table);
  return r;
}

}  // namespace

int OleDBManager::log(char action, const char *description, const char *user, const char *table) {
  return outsideCall([&](CallState &s) { return log(s, action, description, user, table); });
}

int OleDBManager::log(CallState &state, char action, const char *description, const char *user,
                      const char *table) {
  std::vector<HeldAuditRow> rows = state.take(this);
  rows.push_back(audit_row(this, action, description, user, table));
  return writeAudit(state, rows);
}

int OleDBManager::logHeld(char action, const char *description, const char *user,
                          const char *table) {
  return outsideCall([&](CallState &s) { return logHeld(s, action, description, user, table); });
}

int OleDBManager::logHeld(CallState &state, char action, const char *description, const char *user,
                          const char *table) {
  if (!state.holdsRows_) return log(state, action, description, user, table);
  HeldAuditRow row = audit_row(this, action, description, user, table);
  row.at = Clock::now();
  // One call's rows go into one INSERT: rows past what it carries (with
  // the call's own) are committed first.
  std::size_t mine = 0;
  for (const HeldAuditRow &r : state.held_) mine += r.db == this ? 1 : 0;
  int rc = 0;
  if (mine + 2 > static_cast<std::size_t>(tolvex::db::kMaxGroupRows))
    rc = writeAudit(state, state.take(this));
  state.held_.push_back(std::move(row));
  return rc;
}

int OleDBManager::writeAudit(CallState &state, const std::vector<HeldAuditRow> &rows) {
  Operation op(*this, state, "log");
  if (!op.conn) return tolvex::kNoDatabase;
  const auto &conn = op.conn;
  std::string address, host;
  {
    std::lock_guard<std::mutex> g(conn->addressLock);
    if (!conn->haveAddress) {
      char a[64] = {0};
      char h[96] = {0};
      if (tolvex::db::local_address(a, h) == 0) {
        conn->address = a;
        conn->hostName = h;
        conn->haveAddress = true;
      }
    }
    address = conn->address;
    host = conn->hostName;
    if (!conn->haveAddress) {
      LOG('E', "Error obteniendo ip local y nombre de host");
      return tolvex::kGenericFailure;
    }
  }
  if (!database_file_intact(*conn)) {
    // The row would go into a deleted or replaced file: a database failure.
    LOG('E', "Error, el archivo de la Base de datos [%s] fue borrado o reemplazado",
        conn->filePath.c_str());
    state.diag().clear();
    state.diag().add("08S01", "El archivo de la Base de datos ya no es el de la conexion");
    return failure(state, tolvex::db::kStatusGenericFailure);
  }
  const char *sql = tolvex::db::statement(conn->dialect, Stmt::kInsertLog);
  std::vector<tolvex::db::AuditRow> audit;
  audit.reserve(rows.size());
  for (const HeldAuditRow &r : rows) {
    tolvex::db::AuditRow a;
    a.params = {Param::Text(std::string(1, r.action)), Param::Text(r.description),
                Param::Text(r.user), Param::Text(r.table), Param::Text(address),
                Param::Text(host)};
    a.at = r.at;
    if (log_enabled('D')) {
      LOG('D', "Sentencia: [%s]", tolvex::db::show_statement(sql, a.params).c_str());
    }
    audit.push_back(std::move(a));
  }
  long status = op.writeAudit(std::move(audit));
  if (status != 0) return failure(state, status);
  for (std::size_t i = 0; i < rows.size(); ++i) LOG('D', "1 Row inserted in table TP_LOG");
  return 0;
}

namespace tolvex {
namespace db {

namespace {
std::atomic<LocalAddressSource> g_localAddress{nullptr};
}  // namespace

void install_local_address(LocalAddressSource source) { g_localAddress.store(source); }

int local_address(char *address, char *hostName) {
  const LocalAddressSource source = g_localAddress.load();
  return source ? source(address, hostName) : getLocalIP(address, hostName);
}

CallState::CallState() : latches_(&own_) {}

CallState::CallState(Latches &latches, ConfigPtr settings)
    : latches_(&latches), settings_(std::move(settings)) {}

CallState::CallState(Latches &latches, ConfigPtr settings, bool holdsRows)
    : latches_(&latches), settings_(std::move(settings)), holdsRows_(holdsRows) {}

CallState::~CallState() {
  try {
    finish();
  } catch (...) {
    LOG('E', "Error, excepcion registrando las filas de auditoria de la llamada");
  }
}

std::vector<HeldAuditRow> CallState::take(const OleDBManager *db) {
  std::vector<HeldAuditRow> mine, rest;
  for (HeldAuditRow &r : held_) (r.db == db ? mine : rest).push_back(std::move(r));
  held_.swap(rest);
  return mine;
}

int CallState::finish() {
  int rc = 0;
  while (!held_.empty()) {
    OleDBManager *db = held_.front().db;
    const std::vector<HeldAuditRow> rows = take(db);
    const int r = db->writeAudit(*this, rows);
    if (r == 0) continue;
    LOG('E',
        "Error, no se registraron las %d filas de auditoria de las consultas de la llamada "
        "rc[%d]",
        static_cast<int>(rows.size()), r);
    // As for the call's own row: a failed statement has latched the
    // database failure already; a connection gone since the call began
    // must not let it succeed either.
    if (r == tolvex::kNoDatabase && !latches().db_error()) latches().put_db_error(r);
    if (rc == 0) rc = r;
  }
  return rc;
}

}  // namespace db
}  // namespace tolvex

void OleDBManager::showLastErrorMessage(long status) {
  outsideCall([&](CallState &s) { showLastErrorMessage(s, status); });
}

void OleDBManager::showLastErrorMessage(CallState &state, long status) {
  const unsigned hr = static_cast<unsigned>(static_cast<std::uint32_t>(status));
  if (status != 0) LOG('E', "OLE DB Error Record dump for hr = 0x%x", hr);
  std::vector<tolvex::db::DiagRecord> records = state.diag().take();
  if (records.empty()) {
    LOG('E', "No OLE DB Error Information found: hr = 0x%x", 0x80004005u);
    return;
  }
  // Source: the SQLSTATE; Description: the driver's message; Help Context:
  // the native error number. ODBC has no help file nor GUID.
  int i = 0;
  for (const auto &r : records) {
    LOG('E',
        "Row #: %4d Source: \"%s\" Description: \"%s\" Help File: \"%s\" Help Context: %4d "
        "GUID: %s",
        i++, r.state.c_str(), r.message.c_str(), "(null)", static_cast<int>(r.native),
        "{00000000-0000-0000-0000-000000000000}");
  }
  LOG('E', "OLE DB Error Record dump end");
}

int OleDBManager::convertToDateTime126(const char *input, char *output) {
  const char *in = or_empty(input);
  std::size_t len = std::strlen(in);
  if (len < 14) {
    LOG('E', "Error, bad input date [%s][len=%d]", in, static_cast<int>(len));
    return tolvex::kGenericFailure;
  }
  std::snprintf(output, 24, "%.4s-%.2s-%.2s %.2s:%.2s:%.2s.000", in, in + 4, in + 6, in + 8,
                in + 10, in + 12);
  LOG('D', "La fecha [%s] se traduce a [%s]", in, output);
  return 0;
}

