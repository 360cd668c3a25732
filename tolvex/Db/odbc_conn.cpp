// odbc_conn.cpp - ODBC handles, connection strings, text conversion,
// diagnostic records and the statement runner of OleDBManager.
#include "Db/odbc_conn.h"

#include <cctype>
#include <cstring>

#include "Db/db_hosts.h"
#include "codes.h"
#include "platform.h"

OdbcConnection::~OdbcConnection() {
  for (SQLHSTMT &h : prepared) {
    if (h != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h);
    h = SQL_NULL_HSTMT;
  }
  if (dbc != SQL_NULL_HDBC) {
    if (open) SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }
  if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
}

namespace tolvex {
namespace db {
namespace {

// Code points of the bytes 0x80 to 0x9F in Windows code page 1252 (0 where
// the code page leaves the byte undefined: it maps to the same C1 point).
const unsigned short kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool ieq_prefix(const std::string &s, std::size_t at, const char *word) {
  std::size_t n = std::strlen(word);
  if (at + n > s.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[at + i])) !=
        std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  }
  return true;
}

// A connection-string value: bare, or in braces with '}' doubled.
bool needs_braces(const std::string &v) {
  if (v.empty()) return false;
  if (v.find_first_of(";{}") != std::string::npos) return true;
  return v.front() == ' ' || v.back() == ' ';
}

std::string braced(const std::string &v) {
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// Drivers that read braced values: the driver manager (DRIVER), the
// PostgreSQL and SQL Server drivers. The SQLite driver reads values up to
// the next ';' only.
bool append_attr(std::string *out, const char *keyword, const std::string &value,
                 bool bracesRead, std::string *badKeyword) {
  std::string v = value;
  if (needs_braces(v)) {
    if (!bracesRead) {
      if (badKeyword) *badKeyword = keyword;
      return false;
    }
    v = braced(v);
  }
  *out += keyword;
  *out += '=';
  *out += v;
  *out += ';';
  return true;
}

// "host:port" or "host,port" -> host and port (port empty when none).
void split_server(const std::string &server, std::string *host, std::string *port) {
  std::size_t at = server.find_last_of(":,");
  // A bare IPv6 address has several ':' and no port.
  if (at == std::string::npos || (server[at] == ':' && server.find(':') != at)) {
    *host = server;
    port->clear();
    return;
  }
  *host = server.substr(0, at);
  *port = server.substr(at + 1);
}

bool ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// The status of a failed call on handle: its diagnostic records (secret
// masked), or one record of state and text when it left none.
long failed(Diagnostics &diag, SQLSMALLINT handleType, SQLHANDLE handle, const char *state,
            const char *text, const std::string &secret = "") {
  diag_collect(diag, handleType, handle, secret);
  if (diag.empty()) diag.add(state, text);
  return diag.status();
}

}  // namespace

int result_for_status(long status) {
  return status == kStatusGenericFailure ? -1 : tolvex::kGenericFailure;
}

long status_for_sqlstate(const char *state) {
  if (!state) return kStatusGenericFailure;
  std::string s(state);
  if (s == "HY000") return kStatusGenericFailure;
  static const char *const kGenericClasses[] = {"08", "HYT", "40", "IM", "57", "58"};
  for (const char *c : kGenericClasses) {
    if (s.compare(0, std::strlen(c), c) == 0) return kStatusGenericFailure;
  }
  return kStatusStatementFailure;
}

void diag_collect(Diagnostics &diag, SQLSMALLINT handleType, SQLHANDLE handle,
                  const std::string &secret) {
  if (handle == SQL_NULL_HANDLE) return;
  for (SQLSMALLINT i = 1; i < 64; ++i) {
    SQLWCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLWCHAR message[1024];
    SQLSMALLINT len = 0;
    SQLRETURN r = SQLGetDiagRecW(handleType, handle, i, state, &native, message,
                                 static_cast<SQLSMALLINT>(sizeof message / sizeof message[0]),
                                 &len);
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) break;
    std::size_t units = len < 0 ? 0 : static_cast<std::size_t>(len);
    if (units >= sizeof message / sizeof message[0]) units = sizeof message / sizeof message[0] - 1;
    DiagRecord d;
    d.state = from_wide(state, 5);
    d.native = static_cast<long>(native);
    d.message = scrub(from_wide(message, units), secret);
    diag.push(std::move(d));
  }
}

void Diagnostics::add(const char *state, const char *message) {
  DiagRecord d;
  d.state = state ? state : "HY000";
  d.message = message ? message : "";
  records_.push_back(std::move(d));
}

long Diagnostics::status() const {
  if (records_.empty()) return kStatusGenericFailure;
  return status_for_sqlstate(records_.front().state.c_str());
}

std::vector<DiagRecord> Diagnostics::take() {
  std::vector<DiagRecord> out;
  out.swap(records_);
  return out;
}

void Diagnostics::append(const std::vector<DiagRecord> &records) {
  records_.insert(records_.end(), records.begin(), records.end());
}

std::vector<SQLWCHAR> to_wide(const std::string &text) {
  std::vector<SQLWCHAR> out;
  out.reserve(text.size() + 1);
  for (unsigned char c : text) {
    unsigned short u = c;
    if (c >= 0x80 && c <= 0x9F && kCp1252High[c - 0x80] != 0) u = kCp1252High[c - 0x80];
    out.push_back(static_cast<SQLWCHAR>(u));
  }
  out.push_back(0);
  return out;
}

std::string from_wide(const SQLWCHAR *text, std::size_t units) {
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    unsigned u = static_cast<unsigned>(text[i]) & 0xFFFFu;
    if (u == 0) break;
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
      out += static_cast<char>(u);
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      unsigned next = static_cast<unsigned>(text[i + 1]) & 0xFFFFu;
      if (next >= 0xDC00 && next <= 0xDFFF) ++i;  // one '?' for the pair
      out += '?';
      continue;
    }
    char c = '?';
    for (int k = 0; k < 32; ++k) {
      if (kCp1252High[k] == u || (kCp1252High[k] == 0 && u == 0x80u + k)) {
        c = static_cast<char>(0x80 + k);
        break;
      }
    }
    out += c;
  }
  return out;
}

std::string scrub(std::string text, const std::string &secret) {
  if (!secret.empty()) {
    std::size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
      text.replace(at, secret.size(), "****");
      at += 4;
    }
  }
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!ieq_prefix(text, at, "PWD=")) continue;
    std::size_t from = at + 4;
    std::size_t to = from;
    if (to < text.size() && text[to] == '{') {
      ++to;
      while (to < text.size()) {
        if (text[to] == '}') {
          if (to + 1 < text.size() && text[to + 1] == '}') {
            to += 2;
            continue;
          }
          ++to;
          break;
        }
        ++to;
      }
    } else {
      while (to < text.size() && text[to] != ';') ++to;
    }
    text.replace(from, to - from, "****");
    at = from + 3;
  }
  return text;
}

bool build_connection_string(const ConnectSettings &s, std::string *out,
                             std::string *badKeyword) {
  std::string cs;
  const std::string driver = s.driver.empty() ? default_driver(s.dialect) : s.driver;
  if (!append_attr(&cs, "DRIVER", driver, true, badKeyword)) return false;
  std::string host, port;
  split_server(s.server, &host, &port);
  switch (s.dialect) {
    case Dialect::kSqlite:
      // The database file must exist: a missing file is a failed connect,
      // not a new empty database. Timeout is the driver's busy wait in ms,
      // which it spends twice on a locked write (its attempt and one retry):
      // half the wait a statement may take in all.
      if (!append_attr(&cs, "Database", s.database, false, badKeyword)) return false;
      cs += "Timeout=" + std::to_string(s.sqliteBusyMs) + ";NoCreat=1;NoTXN=0;";
      break;
    case Dialect::kPostgreSql:
      if (!s.hosts.empty()) {
        // The driver hands pqopt to libpq as it stands; its own Server and
        // Port are left out (libpq refuses both) and its Port field would
        // cut a list of ports. The hosts hold no blank, quote or brace.
        cs += "pqopt={" + pg_host_options(s.hosts) + "};";
      } else {
        if (!append_attr(&cs, "Server", host, true, badKeyword)) return false;
        if (!port.empty() && !append_attr(&cs, "Port", port, true, badKeyword)) return false;
      }
      if (!append_attr(&cs, "Database", s.database, true, badKeyword)) return false;
      if (!s.integrated) {
        if (!append_attr(&cs, "Uid", s.user, true, badKeyword)) return false;
        if (!append_attr(&cs, "Pwd", s.password, true, badKeyword)) return false;
      }
      // Statements are prepared once per connection and run many times:
      // server-side prepare makes the server parse and plan each once
      // (named statements, then bind and execute per run). Results are read
      // whole, no cursor (UseDeclareFetch=0), so a closed statement
      // (SQLFreeStmt SQL_CLOSE) has nothing left on the server.
      cs += "UseServerSidePrepare=1;UseDeclareFetch=0;";
      break;
    case Dialect::kSqlServer: {
      std::string server = port.empty() ? host : host + "," + port;
      // An availability group: its listener, and every address of it tried
      // at once (the listener names one address per subnet).
      if (!s.hosts.empty()) {
        server = std::string(s.hosts[0].host) + "," + std::to_string(s.hosts[0].port);
        cs += "MultiSubnetFailover=Yes;";
      }
      if (!append_attr(&cs, "Server", server, true, badKeyword)) return false;
      if (!append_attr(&cs, "Database", s.database, true, badKeyword)) return false;
      if (s.integrated) {
        cs += "Trusted_Connection=yes;";
      } else {
        if (!append_attr(&cs, "Uid", s.user, true, badKeyword)) return false;
        if (!append_attr(&cs, "Pwd", s.password, true, badKeyword)) return false;
      }
      // A prepared statement is run again only after SQLFreeStmt(SQL_CLOSE)
      // has discarded the rest of its results (the driver's default
      // forward-only cursor), and statements of one connection never
      // overlap: nothing to set beyond the defaults.
      break;
    }
  }
  *out = cs;
  return true;
}

long open_connection(Diagnostics &diag, OdbcConnection &conn, const std::string &connectionString,
                     const std::string &password) {
  diag.clear();
  if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &conn.env) != SQL_SUCCESS) {
    conn.env = SQL_NULL_HENV;
    diag.add("HY001", "No se pudo crear el entorno ODBC");
    return kStatusGenericFailure;
  }
  SQLSetEnvAttr(conn.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (SQLAllocHandle(SQL_HANDLE_DBC, conn.env, &conn.dbc) != SQL_SUCCESS) {
    conn.dbc = SQL_NULL_HDBC;
    return failed(diag, SQL_HANDLE_ENV, conn.env, "HY001", "No se pudo crear la conexion ODBC");
  }
  // psqlODBC hands this to libpq as connect_timeout, which bounds each host
  // of a DBHosts list on its own.
  SQLSetConnectAttr(conn.dbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(conn.loginTimeoutSec)), 0);
  std::vector<SQLWCHAR> wide = to_wide(connectionString);
  SQLWCHAR outText[1024];
  SQLSMALLINT outLen = 0;
  SQLRETURN r = SQLDriverConnectW(conn.dbc, nullptr, wide.data(), SQL_NTS, outText,
                                  static_cast<SQLSMALLINT>(sizeof outText / sizeof outText[0]),
                                  &outLen, SQL_DRIVER_NOPROMPT);
  // The connection string holds the password: wipe our copy.
  for (SQLWCHAR &c : wide) c = 0;
  for (SQLWCHAR &c : outText) c = 0;
  if (!ok(r)) {
    return failed(diag, SQL_HANDLE_DBC, conn.dbc, "08001",
                  "No se pudo abrir la conexion con la Base de Datos", password);
  }
  conn.open = true;
  return 0;
}

long open_connection(OdbcConnection &conn, const std::string &connectionString,
                     const std::string &password) {
  Diagnostics unread;
  return open_connection(unread, conn, connectionString, password);
}

namespace {

long fail_stmt(Diagnostics &diag, SQLHSTMT h, const char *what) {
  return failed(diag, SQL_HANDLE_STMT, h, "HY000", what);
}

// A statement handle for one run: the prepared one of its slot, or one of
// its own. done() keeps a good prepared statement for the next run (its
// cursor closed, its parameters unbound) and frees any other.
class StatementUse {
 public:
  StatementUse(Diagnostics &diag, OdbcConnection &conn, int slot)
      : diag_(diag), conn_(conn), slot_(slot) {
    if (slot_ < 0 || slot_ >= OdbcConnection::kSlots) slot_ = -1;
  }
  ~StatementUse() { done(false); }
  StatementUse(const StatementUse &) = delete;
  StatementUse &operator=(const StatementUse &) = delete;

  // The handle, prepared with sql; 0 or the failure status.
  long get(const char *sql) {
    if (slot_ >= 0 && conn_.prepared[slot_] != SQL_NULL_HSTMT) {
      if (conn_.preparedText[slot_] == sql || std::strcmp(conn_.preparedText[slot_], sql) == 0) {
        h = conn_.prepared[slot_];
        conn_.prepared[slot_] = SQL_NULL_HSTMT;
        return 0;
      }
      SQLFreeHandle(SQL_HANDLE_STMT, conn_.prepared[slot_]);
      conn_.prepared[slot_] = SQL_NULL_HSTMT;
    }
    if (!ok(SQLAllocHandle(SQL_HANDLE_STMT, conn_.dbc, &h))) {
      h = SQL_NULL_HSTMT;
      return failed(diag_, SQL_HANDLE_DBC, conn_.dbc, "HY001", "No se pudo crear la sentencia");
    }
    // A server that stops answering ends the statement instead of hanging it.
    SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(30), 0);
    std::vector<SQLWCHAR> wsql = to_wide(sql);
    if (!ok(SQLPrepareW(h, wsql.data(), SQL_NTS))) return fail_stmt(diag_, h, "SQLPrepare");
    text_ = sql;
    return 0;
  }

  // Ends the run: good keeps a prepared statement for its slot.
  void done(bool good) {
    if (h == SQL_NULL_HSTMT) return;
    SQLFreeStmt(h, SQL_CLOSE);
    if (good && slot_ >= 0) {
      SQLFreeStmt(h, SQL_RESET_PARAMS);
      conn_.prepared[slot_] = h;
      if (text_) conn_.preparedText[slot_] = text_;
    } else {
      SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
    h = SQL_NULL_HSTMT;
  }

  SQLHSTMT h = SQL_NULL_HSTMT;

 private:
  Diagnostics &diag_;
  OdbcConnection &conn_;
  int slot_;
  const char *text_ = nullptr;  // set when prepared by this run
};

// True when the failure collected is SQLite's "database is locked"
// (another connection holds the write lock): the statement did nothing and
// may run again.
bool database_locked(const Diagnostics &diag) {
  for (const DiagRecord &d : diag.records()) {
    if ((d.native & 0xFF) == 5) return true;  // SQLITE_BUSY and its extended codes
  }
  return false;
}

long lock_wait_expired(Diagnostics &diag) {
  diag.clear();
  diag.add("HYT00",
           "Tiempo de espera agotado: la Base de datos SQLite sigue bloqueada por otra conexion");
  return kStatusGenericFailure;
}

// The parameters of one run, bound in place: the storage must not move
// once bound.
struct BoundParams {
  std::vector<std::vector<SQLWCHAR>> texts;
  std::vector<SQLINTEGER> ints;
  std::vector<SQLLEN> inds;
};

long bind_params(Diagnostics &diag, SQLHSTMT h, const std::vector<Param> &params, BoundParams *b) {
  b->texts.assign(params.size(), {});
  b->ints.assign(params.size(), 0);
  b->inds.assign(params.size(), 0);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param &p = params[i];
    SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN r;
    if (p.isInt) {
      b->ints[i] = p.number;
      b->inds[i] = 0;
      r = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &b->ints[i], 0,
                           &b->inds[i]);
    } else {
      std::vector<SQLWCHAR> &text = b->texts[i];
      text = to_wide(p.text);
      std::size_t units = text.size() - 1;
      b->inds[i] = static_cast<SQLLEN>(units * sizeof(SQLWCHAR));
      r = SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, units == 0 ? 1 : units,
                           0, text.data(), static_cast<SQLLEN>(text.size() * sizeof(SQLWCHAR)),
                           &b->inds[i]);
    }
    if (!ok(r)) return fail_stmt(diag, h, "SQLBindParameter");
  }
  return 0;
}

// Executes the bound statement; *r is what the last SQLExecute returned. A
// locked SQLite database: the driver has waited one attempt, and the
// statement is tried again while its deadline allows.
long execute(Diagnostics &diag, SQLHSTMT h, bool sqlite, Clock::time_point deadline, SQLRETURN *r) {
  for (;;) {
    *r = SQLExecute(h);
    if (ok(*r) || *r == SQL_NO_DATA) return 0;
    long status = fail_stmt(diag, h, "SQLExecute");
    if (!sqlite || !database_locked(diag)) return status;
    if (Clock::now() >= deadline) return status;
    SQLFreeStmt(h, SQL_CLOSE);
    diag.clear();
    platform::sleep_ms(1);  // never a busy loop, whatever the driver waited
  }
}

// Reads column c (1-based n) of the fetched row into *value. 0 with *full
// false (and *stop filled) for a NULL or cut value, which ends the scan;
// the failure status when the driver fails.
long read_column(Diagnostics &diag, SQLHSTMT h, SQLUSMALLINT n, const ColumnSpec &column,
                 std::vector<SQLWCHAR> *buf, ColumnValue *value, bool *full, ScanStop *stop) {
  SQLLEN ind = 0;
  SQLINTEGER v = 0;
  const std::size_t cap = static_cast<std::size_t>(column.capacity < 1 ? 1 : column.capacity);
  SQLRETURN r;
  bool cut;  // cut to fit: reported with information (a text also by its length)
  if (column.isInt) {
    r = SQLGetData(h, n, SQL_C_SLONG, &v, sizeof v, &ind);
    cut = r != SQL_SUCCESS;
  } else {
    buf->assign(cap, 0);
    r = SQLGetData(h, n, SQL_C_WCHAR, buf->data(), static_cast<SQLLEN>(cap * sizeof(SQLWCHAR)),
                   &ind);
    cut = r != SQL_SUCCESS || ind == SQL_NO_TOTAL ||
          (ind >= 0 && static_cast<std::size_t>(ind) >= cap * sizeof(SQLWCHAR));
  }
  if (r == SQL_ERROR || r == SQL_INVALID_HANDLE) return fail_stmt(diag, h, "SQLGetData");
  *full = !cut && ind != SQL_NULL_DATA;
  if (!*full) {
    if (stop) {
      stop->badColumn = static_cast<int>(n);
      stop->isNull = ind == SQL_NULL_DATA;
    }
  } else if (column.isInt) {
    value->number = static_cast<int>(v);
  } else {
    std::size_t units = static_cast<std::size_t>(ind) / sizeof(SQLWCHAR);
    if (units > cap - 1) units = cap - 1;
    value->text = from_wide(buf->data(), units);
  }
  return 0;
}

// Fetches rows one at a time: each row read in full goes to onRow (false
// stops); the first that is not ends the scan. 0 or the failure status.
long fetch_rows(Diagnostics &diag, SQLHSTMT h, const std::vector<ColumnSpec> &columns,
                const std::function<bool(const std::vector<ColumnValue> &)> &onRow,
                ScanStop *stop) {
  std::vector<ColumnValue> row(columns.size());
  std::vector<SQLWCHAR> buf;
  for (;;) {
    SQLRETURN r = SQLFetch(h);
    if (r == SQL_NO_DATA) return 0;
    if (r == SQL_ERROR || r == SQL_INVALID_HANDLE) return fail_stmt(diag, h, "SQLFetch");
    if (r != SQL_SUCCESS) {
      if (stop) stop->badColumn = 0;
      return 0;
    }
    bool full = true;
    for (std::size_t c = 0; c < columns.size() && full; ++c) {
      if (long status = read_column(diag, h, static_cast<SQLUSMALLINT>(c + 1), columns[c], &buf,
                                    &row[c], &full, stop))
        return status;
    }
    if (!full || !onRow(row)) return 0;
  }
}

// The rows a statement without columns changed (SQL_NO_DATA: a searched
// UPDATE or DELETE that matched none). 0 or the failure status.
long rows_affected(Diagnostics &diag, SQLHSTMT h, SQLRETURN executed, long *affected) {
  SQLLEN n = 0;
  if (executed != SQL_NO_DATA && !ok(SQLRowCount(h, &n))) return fail_stmt(diag, h, "SQLRowCount");
  *affected = static_cast<long>(n);
  return 0;
}

// Takes the connection's statement lock. SQLite: another statement of this
// connection holds it while it waits for the database, and that wait counts
// against this statement's bound too.
bool lock_statements(OdbcConnection &conn, Clock::time_point deadline) {
  if (conn.dialect != Dialect::kSqlite) {
    conn.statementLock.lock();
    return true;
  }
  return conn.statementLock.lock_until(deadline);
}

}  // namespace

long run_statement(OdbcConnection &conn, const char *sql, const std::vector<Param> &params,
                   const std::vector<ColumnSpec> &columns,
                   const std::function<bool(const std::vector<ColumnValue> &)> &onRow,
                   ScanStop *stop, long *affected) {
  RunOptions o;
  o.affected = affected;
  Diagnostics unread;
  return run_statement(unread, conn, sql, params, columns, onRow, stop, o);
}

long run_statement(OdbcConnection &conn, const char *sql, const std::vector<Param> &params,
                   const std::vector<ColumnSpec> &columns,
                   const std::function<bool(const std::vector<ColumnValue> &)> &onRow,
                   ScanStop *stop, const RunOptions &options) {
  Diagnostics unread;
  return run_statement(unread, conn, sql, params, columns, onRow, stop, options);
}

long run_statement(Diagnostics &diag, OdbcConnection &conn, const char *sql,
                   const std::vector<Param> &params, const std::vector<ColumnSpec> &columns,
                   const std::function<bool(const std::vector<ColumnValue> &)> &onRow,
                   ScanStop *stop, const RunOptions &options) {
  Clock::time_point deadline = options.deadline;
  if (deadline == Clock::time_point{})
    deadline = Clock::now() + std::chrono::milliseconds(kSqliteLockWaitMs);
  if (stop) *stop = ScanStop{};
  if (!lock_statements(conn, deadline)) return lock_wait_expired(diag);
  std::lock_guard<StatementLock> guard(conn.statementLock, std::adopt_lock);
  diag.clear();
  if (!conn.open) {
    diag.add("08003", "La conexion con la Base de Datos no esta abierta");
    return kStatusGenericFailure;
  }
  StatementUse st(diag, conn, options.slot);
  if (long status = st.get(sql)) return status;
  BoundParams bound;
  if (long status = bind_params(diag, st.h, params, &bound)) return status;
  SQLRETURN executed = SQL_SUCCESS;
  const bool sqlite = conn.dialect == Dialect::kSqlite;
  if (long status = execute(diag, st.h, sqlite, deadline, &executed)) return status;
  long status = 0;
  if (!columns.empty()) {
    status = fetch_rows(diag, st.h, columns, onRow, stop);
  } else if (options.affected) {
    status = rows_affected(diag, st.h, executed, options.affected);
  }
  if (status != 0) return status;
  st.done(true);
  diag.clear();  // informational records of a successful run
  return 0;
}

std::string show_statement(const char *sql, const std::vector<Param> &params) {
  std::string out;
  std::size_t next = 0;
  bool inQuote = false;
  for (const char *p = sql; *p; ++p) {
    if (*p == '\'') inQuote = !inQuote;
    if (*p == '?' && !inQuote && next < params.size()) {
      const Param &v = params[next++];
      if (v.isInt) {
        out += std::to_string(v.number);
      } else {
        out += '\'';
        for (char c : v.text) {
          out += c;
          if (c == '\'') out += '\'';
        }
        out += '\'';
      }
      continue;
    }
    out += *p;
  }
  return out;
}

}  // namespace db
}  // namespace tolvex
