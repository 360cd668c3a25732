// OleDBManager.cpp - the key database manager over ODBC: connection state,
// live-operation count and reconnection, audit rows, error dump and the key
// and reference lookups.
#include "Db/OleDBManager.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Db/dialect.h"
#include "Db/odbc_conn.h"
#include "Db/session_pool.h"
#include "Racal/varios.h"
#include "Tcp/tcp_racal.h"
#include "common/log.h"
#include "platform.h"
#include "settings/Settings.h"

using tolvex::db::ColumnSpec;
using tolvex::db::ColumnValue;
using tolvex::db::Dialect;
using tolvex::db::Param;
using tolvex::db::ScanStop;
using tolvex::db::Stmt;

namespace {

// Result codes the methods below return to callers: kNotConnected when no session could be had,
// kConnectFailed when opening one fails, kOtherFailure when an argument, a date or the local
// address is refused before a statement runs, and kNoRow when a statement succeeds but counts no
// row. Statement failures get their code from result_for_status instead.
constexpr int kNotConnected = 122;
constexpr int kConnectFailed = 121;
constexpr int kOtherFailure = 98;
constexpr int kNoRow = 99;
constexpr std::size_t kCodeMax = 11;  // institution code or BIN after trimming
// Together these bound the drain before a reconnect: at most 5 rounds of 1000 ms, so about 5
// seconds, after which the connection is replaced even if operations are still running.
constexpr int kWaitRounds = 5;
constexpr int kWaitRoundMs = 1000;

const char kNoConnection[] = "Error, no existe una conexion con la Base de Datos";
// How long an operation waits for one of the DBConnections sessions.
constexpr int kSessionWaitMs = 30000;

// A null pointer is undefined behaviour both for std::string construction and for strlen, so
// optional C strings pass through here and a null one is handled as empty text.
const char *safe(const char *s) { return s ? s : ""; }

// Leading and trailing blanks removed.
std::string trimmed(const char *text) {
  std::string s = safe(text);
  // Only spaces and tabs count as blanks. Text made of nothing else has no first character to keep
  // and yields an empty string, while "  123 " has b = 2 and e = 4, so three characters are kept:
  // "123".
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The parameter fields hold 11 characters of code and two decimal digits of
// key number: anything else is refused before a statement runs.
bool code_fits(const char *what, const char *given, const std::string &code) {
  // The untrimmed pointer is tested because trimmed() has already turned a null into an empty
  // string, which would pass the length test. Callers also rely on this refusal later, when they
  // print the original pointer with %s.
  if (!given) {
    LOG('E', "Error, parametro [%s] nulo", what);
    return false;
  }
  if (code.size() > kCodeMax) {
    LOG('E', "Error, parametro [%s] excede %u caracteres [%s]", what,
        static_cast<unsigned>(kCodeMax), given);
    return false;
  }
  return true;
}

bool key_number_fits(int keyNumber) {
  if (keyNumber < 0 || keyNumber > 99) {
    LOG('E', "Error, numero de clave [%d] fuera de rango (0 a 99)", keyNumber);
    return false;
  }
  return true;
}

// Copies text (with its terminator) into a caller's buffer of capacity cap.
void put_text(char *out, const std::string &text, std::size_t cap) {
  // Text that does not fit is cut to cap - 1 characters, leaving room for the terminator: with cap
  // 257, a text of 300 characters becomes 256 plus the zero byte. cap must be at least 1, since 0
  // would make cap - 1 wrap around.
  std::size_t n = text.size() < cap ? text.size() : cap - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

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

// A lookup's output columns, capacities with terminator.
const std::vector<ColumnSpec> &pki_columns() {
  // The order is fixed by put_pki, which reads key type, text length and key text by index. The
  // capacity 2049 allows 2048 characters and matches the limit put_pki copies with, so the two
  // must change together.
  static const std::vector<ColumnSpec> c = {ColumnSpec::Text(2), ColumnSpec::Int(),
                                            ColumnSpec::Text(2049)};
  return c;
}
const std::vector<ColumnSpec> &dek_columns() {
  // Column 0 is the length tag, columns 1 to 3 are key parts and 4 to 6 the matching check parts,
  // each up to 16 characters plus terminator. put_dek depends on these positions.
  static const std::vector<ColumnSpec> c = {ColumnSpec::Text(2),  ColumnSpec::Text(17),
                                            ColumnSpec::Text(17), ColumnSpec::Text(17),
                                            ColumnSpec::Text(17), ColumnSpec::Text(17),
                                            ColumnSpec::Text(17)};
  return c;
}

// badColumn above zero means a column value ended the scan early. This only logs it: the rows
// counted until then still decide the result of the lookup.
void log_scan_stop(const ScanStop &stop) {
  if (stop.badColumn > 0) {
    LOG('E', "Columna [%d] %s: se termina la lectura de filas", stop.badColumn,
        stop.isNull ? "nula" : "excede su capacidad");
  }
}

// A PKI row into the outputs: key type, key text and key-text length.
void put_pki(const std::vector<ColumnValue> &row, char *keyType, char *keyText, int *keyLen) {
  // The key type is written as a single character without a terminator, so the caller passes the
  // address of one char and not a string buffer. Each output is optional and a null pointer skips
  // it.
  if (keyType) *keyType = row[0].text.empty() ? '\0' : row[0].text[0];
  if (keyText) put_text(keyText, row[2].text, 2049);
  if (keyLen) *keyLen = row[1].number;
}

// A DEK row into key text and check value, composed by its length tag; a
// tag that is none of U, D and T is logged under func and writes nothing.
void put_dek(const char *func, const std::vector<ColumnValue> &row, const std::string &bin,
             char *keyText, char *checkValue) {
  // A single-length key (tag U) is stored without a prefix letter, while a double one starts with
  // "U" and a triple one with "T". With full parts of 16 characters the texts are 16, 33 and 49
  // long, and getDEKKeyAndLength tells them apart by that first letter.
  const std::string &tag = row[0].text;
  std::string key, check;
  if (tag == "U") {
    key = row[1].text;
    check = row[4].text;
  } else if (tag == "D") {
    key = "U" + row[1].text + row[2].text;
    check = row[4].text + row[5].text;
  } else if (tag == "T") {
    key = "T" + row[1].text + row[2].text + row[3].text;
    check = row[4].text + row[5].text + row[6].text;
  } else {
    LOGF('E', func, "Tag de clave DEK [%s] desconocido para el Bin [%s]", tag.c_str(),
         bin.c_str());
    return;
  }
  // The capacities cover the triple case: "T" plus 3 x 16 characters plus terminator is 50, and
  // three check parts plus terminator is 49. Callers must supply buffers of at least these sizes
  // whatever key length they expect.
  if (keyText) put_text(keyText, key, 50);
  if (checkValue) put_text(checkValue, check, 49);
}

}  // namespace

OleDBManager::OleDBManager() = default;

OleDBManager::~OleDBManager() {
  std::lock_guard<std::mutex> g(lock_);
  conn_.reset();
  pool_.reset();
  connected_ = false;
}

// The single shared manager, built on the first call. Since C++11 the initialization of a local
// static is thread-safe, so several threads may make that first call at once.
OleDBManager &theDB() {
  static OleDBManager db;
  return db;
}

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

namespace {
// Operations this thread has begun and not yet ended.
thread_local int t_operationDepth = 0;
}  // namespace

void OleDBManager::beginOperation() {
  // The count rises under the same lock that guards reconnecting_, so an operation is either seen
  // by a reconnect's wait or itself waits for the reconnect. The reconnecting thread is let
  // through, since waiting for itself would never end.
  std::unique_lock<std::mutex> g(lock_);
  // A step inside a running operation (a lookup's audit row) does not wait
  // for a reconnect: the reconnect waits for that very operation, so the two
  // would only part after the reconnect's whole wait.
  if (t_operationDepth == 0) {
    reconnectDone_.wait(g, [this] {
      return !reconnecting_ || reconnectOwner_ == std::this_thread::get_id();
    });
  }
  ++numTx_;
  ++t_operationDepth;
}

void OleDBManager::endOperation() {
  std::lock_guard<std::mutex> g(lock_);
  // updatingConnection sets the count to zero when its wait runs out, while slow operations may
  // still be running. Their later ends find it at zero, and this test keeps it from going
  // negative.
  if (numTx_ > 0) --numTx_;
  if (t_operationDepth > 0) --t_operationDepth;
  // Wakes a reconnect waiting for the count to reach zero, so that it need not sit out the rest of
  // its round.
  liveDone_.notify_all();
}

// The common path for a failed statement: registers the status, dumps the collected diagnostics to
// the log and maps the status to the code returned to the caller. Methods use it as their return
// expression.
int OleDBManager::failure(long status) {
  putDBError(status);
  showLastErrorMessage(status);
  return tolvex::db::result_for_status(status);
}

int OleDBManager::connect(const char *server, const char *database, const char *user,
                          const char *password) {
  // The mutex is recursive because connect and updatingConnection call each other on one thread. A
  // call with a connection already open goes to updatingConnection, which drops it and calls back
  // here, where isConnected() is then false and the opening goes ahead.
  std::lock_guard<std::recursive_mutex> serial(connectLock_);
  if (isConnected()) return updatingConnection(server, database, user, password);

  // Driver, dialect and login type from one snapshot of the settings.
  tolvex::ConfigPtr cfg = tolvex::active_config();
  tolvex::db::ConnectSettings s;
  s.dialect = configured_dialect(*cfg);
  s.driver = cfg->dbDriver;
  s.server = safe(server);
  s.database = safe(database);
  s.user = safe(user);
  s.password = safe(password);
  s.integrated = cfg->connectionType != 0;
  if (s.integrated) {
    LOG('D', "Tipo de conexion a BD Integrada");
    LOG('D', "Server[%s] Database[%s]", s.server.c_str(), s.database.c_str());
  } else {
    LOG('D', "Tipo de conexion a BD estandard");
    LOG('D', "Server[%s] Database[%s] User[%s] Password[****]", s.server.c_str(),
        s.database.c_str(), s.user.c_str());
  }
  LOG('D', "Driver[%s] Dialecto[%s]",
      s.driver.empty() ? tolvex::db::default_driver(s.dialect) : s.driver.c_str(),
      tolvex::db::dialect_name(s.dialect));

  std::string cs, bad;
  // A value that cannot go into the connection string is reported as if the driver had refused it:
  // a diagnostic record is made by hand so that the usual dump can print it. Old records are
  // cleared first so that they are not shown as part of this failure.
  if (!tolvex::db::build_connection_string(s, &cs, &bad)) {
    tolvex::db::diag_clear();
    std::string text = "Valor no admitido en la cadena de conexion para [" + bad + "]";
    tolvex::db::diag_add("HY024", text.c_str());
    platform::secure_zero(&s.password[0], s.password.size());
    showLastErrorMessage(tolvex::db::kStatusStatementFailure);
    return kConnectFailed;
  }
  // DBConnections sessions, all open or none.
  const int count = cfg->dbConnections > 1 ? cfg->dbConnections : 1;
  std::vector<std::shared_ptr<OdbcConnection>> sessions;
  long status = 0;
  // Opens sessions one after another and stops at the first failure. A session joins the vector
  // only when it is fully ready, so on failure the ones already opened are released with the
  // vector on return and the manager's state is untouched.
  for (int i = 0; i < count && status == 0; ++i) {
    auto conn = std::make_shared<OdbcConnection>();
    conn->dialect = s.dialect;
    status = tolvex::db::open_connection(*conn, cs, s.password);
    // Extra preparation is needed only when several sessions share one SQLite file. Its status
    // replaces the one from opening, so a session that cannot be prepared counts as one that did
    // not open.
    if (status == 0 && count > 1 && s.dialect == Dialect::kSqlite) {
      status = tolvex::db::prepare_shared_sqlite(*conn);
    }
    if (status == 0) {
      if (s.dialect == Dialect::kSqlite) remember_database_file(*conn, s.database);
      sessions.push_back(std::move(conn));
    }
  }
  // The connection string and the password copy are overwritten as soon as the last session is
  // open, before the status is examined, so the success and failure paths both leave them cleared.
  if (!cs.empty()) platform::secure_zero(&cs[0], cs.size());
  if (!s.password.empty()) platform::secure_zero(&s.password[0], s.password.size());
  if (status != 0) {
    // The failed session was not added to the vector, so its ordinal is the size plus one: with 4
    // wanted and the third failing, the size is 2 and the message says 3 of 4.
    if (count > 1) LOG('E', "Error abriendo la sesion %d de %d con la Base de datos",
                       static_cast<int>(sessions.size()) + 1, count);
    showLastErrorMessage(status);
    return kConnectFailed;
  }
  if (count > 1) LOG('D', "%d sesiones abiertas con la Base de datos", count);
  {
    // The new state is published in one locked step, so no thread can see connected_ true with an
    // old or empty session. conn_ must be copied before the vector is moved into the pool, because
    // sessions is no longer usable afterwards.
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
  std::lock_guard<std::recursive_mutex> serial(connectLock_);
  if (!isConnected()) return kNotConnected;
  {
    // From here operations starting on other threads are held back while those already counted
    // drain. The flag and the owner are set under the lock before waiting, otherwise new
    // operations could keep the count above zero for the whole wait.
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
    // Operations that outlast the wait are no longer counted. They go on with the session they
    // hold through their own shared_ptr, while the count starts again from zero for the new
    // connection.
    numTx_ = 0;
  }
  LOG('D', "Desconectando de la Base de datos..");
  // Must come before connect: with connected_ still true, connect would call this method again and
  // the two would recurse without end.
  disconnect();
  LOG('D', "Actualizando conexion a la Base de datos..");
  int rc = connect(server, database, user, password);
  if (rc == 0) LOG('D', "Conexion a la Base de datos Exitosa..");
  {
    // Runs whether or not the new connection opened. After a failure the waiting operations are
    // released too, find no connection and return kNotConnected instead of blocking until a later
    // reconnect.
    std::lock_guard<std::mutex> g(lock_);
    reconnecting_ = false;
    reconnectOwner_ = std::thread::id();
  }
  reconnectDone_.notify_all();
  return rc;
}

// Counted (beginOperation) from construction to destruction (endOperation),
// so every return ends it. conn is empty when there is no connection, the
// message logged under the name of the calling operation.
class OleDBManager::Operation {
 public:
  Operation(OleDBManager &db, const char *func) : db_(db), func_(func) {
    // Must be the first step: it waits out a reconnect by another thread, so the pool or session
    // read afterwards is the new one. It counts the operation even if no session is obtained,
    // which matches the unconditional endOperation in the destructor.
    db_.beginOperation();
    // Without this reuse, an audit row written during a lookup would need a second session. If
    // every session were in the hands of such lookups, each would wait for the others until the
    // timeout.
    if (t_held && &t_held->db_ == &db_) {
      // Called by another operation of this thread (a lookup writing its
      // audit row): the session that operation took.
      conn = t_held->conn;
    } else if ((pool_ = db_.currentPool()) != nullptr) {
      conn = pool_->take(kSessionWaitMs);
      if (conn) {
        // The previous holder is saved and restored on destruction, so holders form a stack per
        // thread. Operations are local objects, which guarantees that they end in the reverse
        // order of their start.
        outer_ = t_held;
        t_held = this;
      } else {
        LOGF('E', func_, "Error, ninguna de las %u sesiones con la Base de datos se libero en %d s",
             static_cast<unsigned>(pool_->size()), kSessionWaitMs / 1000);
      }
    } else {
      conn = db_.current();
    }
    // The object still exists without a session, so each method must test conn right after
    // construction and return kNotConnected before using it.
    if (!conn) LOGF('E', func_, "%s", kNoConnection);
  }
  ~Operation() {
    // True only for the operation that took the session from the pool; nested ones borrowed it and
    // single-session mode never sets t_held. The session goes back before endOperation, so a
    // reconnect that sees the count at zero also finds the session returned.
    if (t_held == this) {
      t_held = outer_;
      pool_->give(std::move(conn));
    }
    db_.endOperation();
  }
  Operation(const Operation &) = delete;
  Operation &operator=(const Operation &) = delete;

  // The instant parameter of a historic lookup from the caller's date.
  bool instant(const char *date, char *out) const {
    // out must hold 24 bytes, the size convertToDateTime126 writes. On failure out is not written
    // and the caller must not run its statement.
    if (convertToDateTime126(date, out) == 0) return true;
    LOGF('E', func_, "Error, convirtiendo fecha");
    return false;
  }

  // Runs a lookup's statement and keeps the values of the last row counted
  // (of the first only, with firstOnly) in *row. 0, kNoRow when no row
  // counted, or the failure result after the error dump.
  int fetch(Stmt stmt, const std::vector<Param> &params, const std::vector<ColumnSpec> &columns,
            std::vector<ColumnValue> *row, bool firstOnly = false) {
    // The callback overwrites *row for each row it receives, so the last one remains; returning
    // false stops the scan after the first. *row has columns to index only when the result is 0,
    // which is why callers test rc before touching it.
    int rows = 0;
    ScanStop stop;
    long status = tolvex::db::run_statement(
        *conn, tolvex::db::statement(conn->dialect, stmt), params, columns,
        [&](const std::vector<ColumnValue> &r) {
          *row = r;
          ++rows;
          return !firstOnly;
        },
        &stop);
    if (status != 0) return db_.failure(status);
    log_scan_stop(stop);
    return rows == 0 ? kNoRow : 0;
  }

  std::shared_ptr<OdbcConnection> conn;

 private:
  OleDBManager &db_;
  const char *func_;
  // With DBConnections > 1: the pool the session came from, and the
  // operation that held a session on this thread before (another manager's).
  std::shared_ptr<SessionPool> pool_;
  Operation *outer_ = nullptr;
  static thread_local Operation *t_held;
};

thread_local OleDBManager::Operation *OleDBManager::Operation::t_held = nullptr;

// SQLite lets one session write at a time and makes the others wait in
// sleeps of up to 100 ms; the writes of this process's sessions take turns
// here instead, each for its execution (and commit) alone. None for other
// dialects.
std::mutex *OleDBManager::writeTurn(Dialect d) {
  // The returned mutex is handed to run_statement and not locked here, so the time spent preparing
  // a write does not block the other sessions. Both writing methods, log and
  // updateHsmPrivateKeyIndex, must pass it for the turns to work.
  return d == Dialect::kSqlite ? &sqliteWrite_ : nullptr;
}

int OleDBManager::log(char action, const char *description, const char *user,
                      const char *table) {
  // When a lookup calls this, its own operation is still open, so this one nests inside it and
  // shares its session. The lookups ignore the return value: an audit row that cannot be written
  // does not change what they return.
  Operation op(*this, __func__);
  if (!op.conn) return kNotConnected;
  const auto &conn = op.conn;
  std::string address, host;
  {
    // Address and host name are found once per connection and then reused for every row. A failed
    // attempt leaves haveAddress false, so the next call tries again. The values are copied out so
    // that addressLock is not held while the statement runs.
    std::lock_guard<std::mutex> g(conn->addressLock);
    if (!conn->haveAddress) {
      char a[64] = {0};
      char h[96] = {0};
      if (getLocalIP(a, h) == 0) {
        conn->address = a;
        conn->hostName = h;
        conn->haveAddress = true;
      }
    }
    address = conn->address;
    host = conn->hostName;
    if (!conn->haveAddress) {
      LOG('E', "Error obteniendo ip local y nombre de host");
      return kOtherFailure;
    }
  }
  if (!database_file_intact(*conn)) {
    // The row would go into a deleted or replaced file: a database failure.
    LOG('E', "Error, el archivo de la Base de datos [%s] fue borrado o reemplazado",
        conn->filePath.c_str());
    tolvex::db::diag_clear();
    tolvex::db::diag_add("08S01", "El archivo de la Base de datos ya no es el de la conexion");
    return failure(tolvex::db::kStatusGenericFailure);
  }
  const char *sql = tolvex::db::statement(conn->dialect, Stmt::kInsertLog);
  // The order must match the placeholders of the insert statement. The action letter is sent as a
  // text of one character, and null descriptions, users or tables become empty texts.
  std::vector<Param> params = {Param::Text(std::string(1, action)), Param::Text(safe(description)),
                               Param::Text(safe(user)),           Param::Text(safe(table)),
                               Param::Text(address),              Param::Text(host)};
  // The level is tested first so that the printable form of the statement is built only when it
  // will be logged.
  if (log_enabled('D')) {
    LOG('D', "Sentencia: [%s]", tolvex::db::show_statement(sql, params).c_str());
  }
  long status = tolvex::db::run_statement(*conn, sql, params, {}, nullptr, nullptr, nullptr,
                                          writeTurn(conn->dialect));
  if (status != 0) return failure(status);
  LOG('D', "1 Row inserted in table TP_LOG");
  return 0;
}

void OleDBManager::showLastErrorMessage(long status) {
  // The cast to 32 bits keeps the familiar form of the code where long has 64 bits: -2147467259
  // prints as 0x80004005 and not with its upper half filled with f digits.
  const unsigned hr = static_cast<unsigned>(static_cast<std::uint32_t>(status));
  if (status != 0) LOG('E', "OLE DB Error Record dump for hr = 0x%x", hr);
  std::vector<tolvex::db::DiagRecord> records = tolvex::db::diag_take();
  // With no diagnostic records a fixed generic code is printed in place of the status, and the
  // closing line of the dump is left out.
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
  const char *in = safe(input);
  std::size_t len = std::strlen(in);
  // Needs the 14 characters YYYYMMDDhhmmss; anything after them is ignored and a null input counts
  // as length 0. For example 20240131123045 becomes "2024-01-31 12:30:45.000", which is 23
  // characters and with its terminator fills the 24 bytes output must have.
  if (len < 14) {
    LOG('E', "Error, bad input date [%s][len=%d]", in, static_cast<int>(len));
    return kOtherFailure;
  }
  std::snprintf(output, 24, "%.4s-%.2s-%.2s %.2s:%.2s:%.2s.000", in, in + 4, in + 6, in + 8,
                in + 10, in + 12);
  LOG('D', "La fecha [%s] se traduce a [%s]", in, output);
  return 0;
}

// ---------------------------------------------------------------------------
// Lookups

int OleDBManager::getHSMIndexKey(const char *institution, int keyNumber) {
  // The pattern the lookups share: open an operation, check the arguments, fetch, then either
  // register the error number for a missing row or fill the outputs and write an audit row.
  // Statement failures were already dumped inside fetch, so rc is just passed on.
  Operation op(*this, __func__);
  if (!op.conn) return kNotConnected;
  std::string code = trimmed(institution);
  if (!code_fits("InstitutionCode", institution, code) || !key_number_fits(keyNumber)) {
    return kOtherFailure;
  }
  std::vector<ColumnValue> row;
  int rc = op.fetch(Stmt::kHsmIndex, {Param::Text(code), Param::Int(keyNumber)},
                    {ColumnSpec::Int()}, &row);
  if (rc == kNoRow) {
    LOG('E', "Ningun registro encontrado en TP_PKI para [InstitutionCode=%s][KeyNumber=%d]",
        institution, keyNumber);
    putRACALError(131);
  } else if (rc == 0) {
    const int index = row[0].number;
    char text[256];
    std::snprintf(text, sizeof text,
                  "Se obtuvo el indice [%d] de la clave privada para la Institucion [%s], "
                  "Numero [%d]",
                  index, institution, keyNumber);
    log('C', text, tolvex::active_config()->dbUser, "TP_PKI");
    // On success the index itself is the return value, unlike the other lookups, which return 0
    // and deliver data through pointers.
    rc = index;
  }
  return rc;
}

int OleDBManager::getErrorMessage(int code, char *text, int *origin, int *level) {
  Operation op(*this, __func__);
  if (!op.conn) return kNotConnected;
  std::vector<ColumnValue> row;
  // The final true asks for the first row only, so further rows for the same code are never read;
  // the other lookups keep the last row.
  int rc = op.fetch(Stmt::kErrorText, {Param::Int(code)},
                    {ColumnSpec::Text(257), ColumnSpec::Int(), ColumnSpec::Int()}, &row,
                    true);
  if (rc == kNoRow) {
    LOG('E', "Ningun registro encontrado en TP_ERROR para [ErrorCode=%d]", code);
    putRACALError(137);
  } else if (rc == 0) {
    // text needs room for 257 bytes, the capacity declared for the column. All three outputs may
    // be null, and they are left untouched when no row is found.
    if (text) put_text(text, row[0].text, 257);
    if (origin) *origin = row[1].number;
    if (level) *level = row[2].number;
    char audit[128];
    // The literal is split after the escape because a hexadecimal escape takes every hex digit
    // that follows: joined, the d of "digo" would be read as part of the character code.
    std::snprintf(audit, sizeof audit, "Se obtuvo la descripcion para el C\xF3" "digo [%d]", code);
    log('C', audit, tolvex::active_config()->dbUser, "TP_ERROR");
  }
  return rc;
}

int OleDBManager::getPKIKey(const char *institution, int keyNumber, char *keyType,
                            char *keyText, int *keyLen) {
  Operation op(*this, __func__);
  if (!op.conn) return kNotConnected;
  std::string code = trimmed(institution);
  if (!code_fits("InstitutionCode", institution, code) || !key_number_fits(keyNumber)) {
    return kOtherFailure;
  }
  std::vector<ColumnValue> row;
  int rc = op.fetch(Stmt::kPkiKey, {Param::Text(code), Param::Int(keyNumber)}, pki_columns(),
                    &row);
  if (rc == kNoRow) {
    LOG('E', "Ningun registro encontrado en TP_PKI para [InstitutionCode=%s][KeyNumber=%d]",
        institution, keyNumber);
    putRACALError(131);
  } else if (rc == 0) {
    // keyText must offer 2049 bytes. The outputs are filled before the audit row is written, so
    // the caller has the key whatever happens to that row.
    put_pki(row, keyType, keyText, keyLen);
    char audit[256];
    std::snprintf(audit, sizeof audit, "Se obtuvo la clave %s para la Institucion [%s], Numero [%d]",
                  keyNumber == 1 ? "Publica" : "Privada", institution, keyNumber);
    log('C', audit, tolvex::active_config()->dbUser, "TP_PKI");
  }
  return rc;
}

int OleDBManager::getPKIKeyFromTh(const char *institution, int keyNumber, const char *date,
                                  char *keyType, char *keyText, int *keyLen) {
  Operation op(*this, __func__);
  if (!op.conn) return kNotConnected;
  char instant[24];
  // The date is converted before the code and key number are checked, so a bad date is the error
  // reported when several arguments are wrong. A null date is refused here as too short, which
  // makes the later %s of date valid.
  if (!op.instant(date, instant)) return kOtherFailure;
  std::string code = trimmed(institution);
  if (!code_fits("InstitutionCode", institution, code) || !key_number_fits(keyNumber)) {
    return kOtherFailure;
  }
  std::vector<ColumnValue> row;
  int rc = op.fetch(Stmt::kPkiKeyTh,
                    {Param::Text(code), Param::Int(keyNumber), Param::Text(instant)},
                    pki_columns(), &row);
  if (rc == kNoRow) {
    LOG('E',
        "Ningun registro encontrado en TH_PKI para [InstitutionCode=%s][KeyNumber=%d][Fecha=%s]",
        institution, keyNumber, date);
    putRACALError(132);
  } else if (rc == 0) {
    put_pki(row, keyType, keyText, keyLen);
    char audit[320];
    // The precision limits the date to 64 characters, since convertToDateTime126 accepts longer
    // text. snprintf cuts the message if a heavily padded institution still makes it too long.
    std::snprintf(audit, sizeof audit,
                  "Se obtuvo la clave %s para la Institucion [%s], Numero [%d] desde datos "
                  "historicos [Fecha=%.64s]",
                  keyNumber == 1 ? "Publica" : "Privada", institution, keyNumber, date);
    log('C', audit, tolvex::active_config()->dbUser, "TH_PKI");
  }
  return rc;
}

int OleDBManager::getPKIKeyBin(const char *institution, int keyNumber, const char *date,
                               unsigned char *keyBytes, int *byteCount) {
  std::vector<char> work(8000, '\0');
  char type = 0;
  int textLen = 0;
  // A null date reads the current key and any other value the historic one. Neither call writes to
  // work when it fails, so the error return just below has no key text to erase.
  int rc = date ? getPKIKeyFromTh(institution, keyNumber, date, &type, work.data(), &textLen)
                : getPKIKey(institution, keyNumber, &type, work.data(), &textLen);
  if (rc != 0) {
    LOG('E', "Error, no se encontro clave PKI para el Cod. Inst [%s], Key Num [%d]",
        safe(institution), keyNumber);
    return -1;
  }
  // Key material: the log shows its first characters only.
  LOG('D', " szPKIKeyHex [%.8s...]", work.data());
  LOG('D', " szPKIKeyHexLen [%d]", textLen);
  // The stored length must describe the stored text: never convert past it.
  const int have = static_cast<int>(std::strlen(work.data()));
  // The declared length may be shorter than the text but not longer. With 2048 stored characters,
  // 2048 passes and 2050 is refused. From here on every exit overwrites work, because it now holds
  // key text.
  if (textLen < 0 || textLen > have) {
    LOG('E', "Error, longitud de clave PKI [%d] no corresponde al texto de la clave [%d]",
        textLen, have);
    platform::secure_zero(work.data(), work.size());
    return -1;
  }
  // Two hexadecimal digits make one byte, so 2048 characters give 1024 bytes, the largest result
  // the column allows. keyBytes must have room for that count.
  const int count = textLen / 2;
  // A key text that is not hexadecimal is a damaged row: no key is better
  // than a meaningless one loaded into the HSM.
  for (int i = 0; i < count * 2; ++i) {
    const char c = work[static_cast<std::size_t>(i)];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) {
      LOG('E',
          "Error, la clave PKI del Cod. Inst [%s], Key Num [%d] tiene un caracter no "
          "hexadecimal en la posicion %d",
          safe(institution), keyNumber, i + 1);
      platform::secure_zero(work.data(), work.size());
      return -1;
    }
  }
  // Reached only after all digits have been checked, so a damaged key leaves keyBytes and
  // byteCount untouched. The last argument counts hexadecimal digits, not bytes.
  if (keyBytes) hex2_to_bin(keyBytes, work.data(), count * 2);
  if (byteCount) *byteCount = count;
  platform::secure_zero(work.data(), work.size());
  LOG('D', "p_piPKIKeyBinLen[%d]", count);
  return 0;
}

int OleDBManager::getDEKKey(const char *bin, const char *date, char *keyText, char *checkValue) {
  Operation op(*this, __func__);
  if (!op.conn) return kNotConnected;
  // With a date the work passes to the historic lookup, whose operation nests in this one and uses
  // the same session. That method does its own checks, so none are made before the call.
  if (date) return getDEKKeyFromTh(bin, date, keyText, checkValue);
  std::string code = trimmed(bin);
  if (!code_fits("DekBin", bin, code)) return kOtherFailure;
  std::vector<ColumnValue> row;
  int rc = op.fetch(Stmt::kDekKey, {Param::Text(code)}, dek_columns(), &row);
  if (rc == kNoRow) {
    // The trimmed code is printed here and in the audit text. It has at most 11 characters, so the
    // 128-byte buffer cannot overflow or cut the message.
    LOG('E', "Ningun registro encontrado en TP_DEK para [DekBin=%s]", code.c_str());
    putRACALError(133);
  } else if (rc == 0) {
    put_dek(__func__, row, code, keyText, checkValue);
    char audit[128];
    std::snprintf(audit, sizeof audit, "Se obtuvo la clave DEK para el Bin [%s]", code.c_str());
    log('C', audit, tolvex::active_config()->dbUser, "TP_DEK");
  }
  return rc;
}

int OleDBManager::getDEKKeyFromTh(const char *bin, const char *date, char *keyText,
                                  char *checkValue) {
  Operation op(*this, __func__);
  if (!op.conn) return kNotConnected;
  char instant[24];
  if (!op.instant(date, instant)) return kOtherFailure;
  std::string code = trimmed(bin);
  if (!code_fits("DekBin", bin, code)) return kOtherFailure;
  std::vector<ColumnValue> row;
  int rc = op.fetch(Stmt::kDekKeyTh, {Param::Text(code), Param::Text(instant)}, dek_columns(),
                    &row);
  if (rc == kNoRow) {
    LOG('E', "Ningun registro encontrado en TH_DEK para [DekBin=%s][Fecha=%s]", code.c_str(),
        date);
    putRACALError(134);
  } else if (rc == 0) {
    put_dek(__func__, row, code, keyText, checkValue);
    char audit[192];
    std::snprintf(audit, sizeof audit,
                  "Se obtuvo la clave DEK para el Bin [%s] desde datos historicos [Fecha=%.64s]",
                  code.c_str(), date);
    log('C', audit, tolvex::active_config()->dbUser, "TH_DEK");
  }
  return rc;
}

int OleDBManager::getDEKKeyAndLength(const char *bin, const char *date, char *keyText,
                                     int *keyLen, char *checkValue) {
  // No operation is opened at this level because the lookup called opens its own. A failure is
  // returned before keyLen is written.
  int rc = date ? getDEKKeyFromTh(bin, date, keyText, checkValue)
                : getDEKKey(bin, nullptr, keyText, checkValue);
  if (rc != 0) return rc;
  if (keyLen) {
    // The first letter gives the length of the composed text, prefix included: 1 + 48 = 49 for a
    // triple key, 1 + 32 = 33 for a double one, and 16 for a single one, which has no prefix.
    const char first = keyText ? keyText[0] : '\0';
    *keyLen = first == 'T' ? 49 : first == 'U' ? 33 : 16;
  }
  return 0;
}

int OleDBManager::getAuthenticationData(const char *institution, const char *date, char *data) {
  Operation op(*this, __func__);
  if (!op.conn) return kNotConnected;
  // As with the DEK keys, a date redirects to the historic table within the same session, and a
  // null date continues with the current one.
  if (date) return getAuthenticationDataFromTh(institution, date, data);
  std::string code = trimmed(institution);
  if (!code_fits("InstitutionCode", institution, code)) return kOtherFailure;
  std::vector<ColumnValue> row;
  int rc = op.fetch(Stmt::kAuthData, {Param::Text(code)}, {ColumnSpec::Text(257)}, &row);
  if (rc == kNoRow) {
    LOG('E', "Ningun registro encontrado en TP_INSTITUCION para [InstitutionCode=%s]",
        institution);
    putRACALError(135);
  } else if (rc == 0) {
    // data must hold 257 bytes, the column's capacity with terminator. A null pointer skips the
    // copy, yet the lookup still succeeds and is audited.
    if (data) put_text(data, row[0].text, 257);
    char audit[128];
    std::snprintf(audit, sizeof audit, "DATO_AUTENTICACION encontrado para la Institucion [%s]",
                  institution);
    log('C', audit, tolvex::active_config()->dbUser, "TP_INSTITUCION");
  }
  return rc;
}

int OleDBManager::getAuthenticationDataFromTh(const char *institution, const char *date,
                                              char *data) {
  Operation op(*this, __func__);
  if (!op.conn) return kNotConnected;
  char instant[24];
  // The instant is prepared first because the historic statement takes it as its second parameter,
  // after the institution code. A date that cannot be converted ends the call before any database
  // access.
  if (!op.instant(date, instant)) return kOtherFailure;
  std::string code = trimmed(institution);
  if (!code_fits("InstitutionCode", institution, code)) return kOtherFailure;
  std::vector<ColumnValue> row;
  int rc = op.fetch(Stmt::kAuthDataTh, {Param::Text(code), Param::Text(instant)},
                    {ColumnSpec::Text(257)}, &row);
  if (rc == kNoRow) {
    LOG('E', "Ningun registro encontrado en TH_INSTITUCION para [InstitutionCode=%s][Fecha=%s]",
        institution, date);
    putRACALError(136);
  } else if (rc == 0) {
    if (data) put_text(data, row[0].text, 257);
    char audit[128];
    std::snprintf(audit, sizeof audit, "DATO_AUTENTICACION encontrado para la Institucion [%s]",
                  institution);
    log('C', audit, tolvex::active_config()->dbUser, "TH_INSTITUCION");
  }
  return rc;
}

int OleDBManager::updateHsmPrivateKeyIndex(const char *institution, int keyNumber,
                                           int hsmIndex) {
  Operation op(*this, __func__);
  if (!op.conn) return kNotConnected;
  // The code is trimmed as the lookups trim it, so that the row updated is
  // the row whose key they found (whatever the dialect's = does with blanks).
  std::string code = trimmed(institution);
  if (!code_fits("InstitutionCode", institution, code) || !key_number_fits(keyNumber)) {
    return kOtherFailure;
  }
  const char *sql = tolvex::db::statement(op.conn->dialect, Stmt::kUpdateHsmIndex);
  // The parameters follow the order of the placeholders, so the new index comes before the two
  // values that select the row. Swapping the integers would still compile and would update the
  // wrong row.
  std::vector<Param> params = {Param::Int(hsmIndex), Param::Text(code), Param::Int(keyNumber)};
  long rows = 0;
  long status = tolvex::db::run_statement(*op.conn, sql, params, {}, nullptr, nullptr, &rows,
                                          writeTurn(op.conn->dialect));
  if (status != 0) return failure(status);
  // The statement can succeed without matching a row, so the affected count decides. None is
  // reported with the same error number as a lookup that finds no key in this table, and the
  // caller gets kNoRow instead of 0.
  if (rows <= 0) {
    LOG('E', "Ningun registro actualizado en TP_PKI para [InstitutionCode=%s][KeyNumber=%d]",
        code.c_str(), keyNumber);
    putRACALError(131);
    return kNoRow;
  }
  LOG('D', "%ld Row updated in table TP_PKI", rows);
  return 0;
}
