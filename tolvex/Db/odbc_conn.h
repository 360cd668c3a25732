// odbc_conn.h - the ODBC side of OleDBManager: one connection (environment
// and connection handles), the connection string, the text conversion
// between the narrow Windows Latin-1 texts of the library and the UTF-16 of
// ODBC, the collection of diagnostic records, and a statement runner over
// bound parameters and columns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Db/dialect.h"
#include "Db/diagnostics.h"
#include "settings/Settings.h"
#include "files.h"
#include "odbc.h"

// A lock whose wait can be bounded, over a mutex and a condition variable
// (the thread sanitizer does not follow a timed mutex's clock wait).
// BasicLockable, so std::lock_guard takes it.
class StatementLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> g(m_);
    free_.wait(g, [this] { return !held_; });
    held_ = true;
  }
  // False when it was not free by then.
  bool lock_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> g(m_);
    if (!free_.wait_until(g, until, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> g(m_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable free_;
  bool held_ = false;
};

namespace tolvex {
namespace db {
struct SessionRecipe;  // session_renewal.h
}  // namespace db
}  // namespace tolvex

// The connection the manager shares between its operations; it stands for
// the session and the data source. Each operation holds its own reference,
// so a reconnect or disconnect never frees handles under a running
// statement: they are released with the last reference.
struct OdbcConnection {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool open = false;
  tolvex::db::Dialect dialect = tolvex::db::Dialect::kSqlServer;
  // Statements run one at a time on a connection: not every driver lets
  // several threads use one connection at once. Timed: a SQLite statement
  // waits for it within its lock-wait bound.
  StatementLock statementLock;
  // Statements prepared once on this connection and run again with their
  // parameters bound anew, by slot (a tolvex::db::Stmt, then the INSERTs of
  // audit rows with their instants by row count: audit_insert_slot), with the
  // text each was prepared from. Freed with the connection (a reconnect
  // opens a new one); a statement whose run failed is freed at once and
  // prepared again by the next run.
  static constexpr int kSlots =
      static_cast<int>(tolvex::db::Stmt::kCount) + tolvex::db::kMaxGroupRows;
  SQLHSTMT prepared[kSlots] = {};
  const char *preparedText[kSlots] = {};
  // The local address and host name of the audit rows, looked up by the
  // first row written on this connection (a reconnect looks them up anew).
  std::mutex addressLock;
  bool haveAddress = false;
  std::string address, hostName;
  // SQLite: the database file the connection opened (absolute path) and its
  // identity then. A file deleted or replaced under the connection would
  // take audit rows into a file nobody sees any more.
  bool checkFile = false;
  std::string filePath;
  platform::FileIdentity fileId;
  // [Database] DBReconnect: set when a statement found the session lost
  // (its server gone, or no longer writable); the next operation to take it
  // opens a new one from recipe. No recipe without DBReconnect.
  std::atomic<bool> lost{false};
  std::shared_ptr<const tolvex::db::SessionRecipe> recipe;
  // The login time-out of open_connection; with DBHosts, per host.
  int loginTimeoutSec = 15;

  OdbcConnection() = default;
  OdbcConnection(const OdbcConnection &) = delete;
  OdbcConnection &operator=(const OdbcConnection &) = delete;
  ~OdbcConnection();
};

namespace tolvex {
namespace db {

// Statuses recorded with putDBError and shown by showLastErrorMessage, in
// the 32-bit form of the system's failure statuses: the generic failure
// (result -1) and the failure of a statement (result 98).
constexpr long kStatusGenericFailure = static_cast<long>(static_cast<std::int32_t>(0x80004005u));
constexpr long kStatusStatementFailure = static_cast<long>(static_cast<std::int32_t>(0x80040E14u));

// The result code of the manager for a failure status: -1 or 98.
int result_for_status(long status);
// The status for an SQLSTATE: generic for the general error HY000, the
// connection (08), time-out (HYT), transaction (40), driver-manager (IM) and
// server (57, 58) classes; a statement failure for any other.
long status_for_sqlstate(const char *state);

// Appends the records of handle to diag; secret (the password of a
// connect) is masked wherever it appears, and so is any PWD= value.
void diag_collect(Diagnostics &diag, SQLSMALLINT handleType, SQLHANDLE handle,
                  const std::string &secret = "");

// Text conversion: narrow texts are Windows Latin-1 (code page 1252); a
// UTF-16 unit with no Latin-1 form becomes '?'.
std::vector<SQLWCHAR> to_wide(const std::string &text);
std::string from_wide(const SQLWCHAR *text, std::size_t units);

// Replaces every occurrence of secret, and every PWD= value, by "****".
std::string scrub(std::string text, const std::string &secret);

// How long a statement waits, in all, for a SQLite database locked by
// another connection before it fails (docs/database.md): its wait for this
// process's own turn included.
constexpr int kSqliteLockWaitMs = 10000;
// The SQLite driver's busy wait (its Timeout) for the manager's sessions:
// one attempt of a locked statement waits about twice this, and the
// statement runner tries again until the statement's bound.
constexpr int kSqliteAttemptMs = 100;

using Clock = std::chrono::steady_clock;

struct ConnectSettings {
  Dialect dialect = Dialect::kSqlServer;
  std::string driver;    // ODBC driver name or library path
  std::string server;    // host, host:port or host,port
  std::string database;  // for SQLite the database file
  std::string user;
  std::string password;
  bool integrated = false;  // the process's own identity instead of user and password
  // SQLite: the driver's busy wait (Timeout) in ms; the driver spends it
  // twice on a locked write, so half the whole wait by default.
  int sqliteBusyMs = kSqliteLockWaitMs / 2;
  // [Database] DBHosts: when not empty they replace server. PostgreSQL
  // tries them in order for a writable one, each within hostConnectSec;
  // SQL Server takes one, the listener of its availability group.
  std::vector<HsmEndpoint> hosts;
};

// Builds the ODBC connection string. Values are written bare, or in braces
// (with '}' doubled) when they hold ';', braces or blanks at an end; a
// value that needs braces where the dialect's driver does not read them is
// refused: false with the keyword in *badKeyword.
bool build_connection_string(const ConnectSettings &settings, std::string *out,
                             std::string *badKeyword);

// Opens conn with the connection string. 0, or the failure status with the
// diagnostic records collected into diag (the password masked).
long open_connection(Diagnostics &diag, OdbcConnection &conn, const std::string &connectionString,
                     const std::string &password);
// The same for a caller that does not read the records.
long open_connection(OdbcConnection &conn, const std::string &connectionString,
                     const std::string &password);

// A statement parameter (text or 32-bit integer).
struct Param {
  bool isInt = false;
  int number = 0;
  std::string text;
  static Param Text(const std::string &t) {
    Param p;
    p.text = t;
    return p;
  }
  static Param Int(int n) {
    Param p;
    p.isInt = true;
    p.number = n;
    return p;
  }
};

// An output column: an integer, or text of capacity characters including
// the terminator (so capacity - 1 characters at most).
struct ColumnSpec {
  bool isInt = false;
  int capacity = 0;
  static ColumnSpec Text(int cap) {
    ColumnSpec c;
    c.capacity = cap;
    return c;
  }
  static ColumnSpec Int() {
    ColumnSpec c;
    c.isInt = true;
    return c;
  }
};

struct ColumnValue {
  int number = 0;
  std::string text;
};

// How a scan ended before the end of the rows: a NULL or over-long value in
// the column (1-based) badColumn. The row is not counted.
struct ScanStop {
  int badColumn = 0;
  bool isNull = false;
};

// How a statement runs, beyond its text, parameters and columns.
struct RunOptions {
  // For a statement without columns: receives the number of rows it changed.
  long *affected = nullptr;
  // The statement's slot in the connection's prepared statements (a Stmt),
  // or -1: prepared for this run only.
  int slot = -1;
  // SQLite: the moment by which a statement waiting for a locked database
  // (or for the connection's statement lock) gives up. None (the epoch):
  // kSqliteLockWaitMs from the start of the run. Other dialects: unused.
  Clock::time_point deadline{};
};

// Runs one statement on conn (taking its statement lock): prepare (or take
// the prepared statement of its slot), bind the parameters, execute, then
// fetch rows one at a time. Every row fetched in full with no NULL and no
// cut value goes to onRow (which returns false to stop); the first that is
// not ends the scan and is described in *stop. A SQLite statement refused
// because another connection holds the database is tried again until its
// deadline. Returns 0, or the failure status with the diagnostic records
// collected into diag (cleared at the start of the run).
long run_statement(Diagnostics &diag, OdbcConnection &conn, const char *sql,
                   const std::vector<Param> &params, const std::vector<ColumnSpec> &columns,
                   const std::function<bool(const std::vector<ColumnValue> &)> &onRow,
                   ScanStop *stop, const RunOptions &options);
// The same for a caller that does not read the records.
long run_statement(OdbcConnection &conn, const char *sql, const std::vector<Param> &params,
                   const std::vector<ColumnSpec> &columns,
                   const std::function<bool(const std::vector<ColumnValue> &)> &onRow,
                   ScanStop *stop, const RunOptions &options);
// The same, prepared for this run only; *affected as in RunOptions.
// The records are not kept.
long run_statement(OdbcConnection &conn, const char *sql, const std::vector<Param> &params,
                   const std::vector<ColumnSpec> &columns,
                   const std::function<bool(const std::vector<ColumnValue> &)> &onRow,
                   ScanStop *stop, long *affected = nullptr);

// The statement with each parameter shown in place of its marker, for the
// log.
std::string show_statement(const char *sql, const std::vector<Param> &params);

}  // namespace db
}  // namespace tolvex
