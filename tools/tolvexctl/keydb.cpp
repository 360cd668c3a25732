// keydb.cpp - provisioning statements of the three dialects and the
// connection that runs them.
#include "keydb.h"

#include "Tcp/tcp_racal.h"
#include "odbc.h"
#include "platform.h"
#include "settings/Settings.h"

namespace tvx {
namespace {

using tolvex::db::Dialect;

// Statements every dialect runs as they are.
const char kCountActivePki[] =
    "SELECT COUNT(*) FROM TP_PKI WHERE PKI_COD_INSTITUCION=? AND PKI_NUMERO_CLAVE IN (?, ?) AND "
    "PKI_ESTADO='A'";
// The status condition leaves rows that are already inactive alone. This has to run before
// kInsertPki for the same institution and number, or it would retire the new row as well.
const char kRetirePki[] =
    "UPDATE TP_PKI SET PKI_ESTADO='I' WHERE PKI_COD_INSTITUCION=? AND PKI_NUMERO_CLAVE=? AND "
    "PKI_ESTADO='A'";
// The status is fixed text, so five values are bound: institution, number, type, length and key.
// The HSM index is not among the columns, so a new row gets whatever default the table gives it.
const char kInsertPki[] =
    "INSERT INTO TP_PKI (PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_ESTADO, PKI_TIPO_CLAVE, "
    "PKI_LONGITUD_CLAVE, PKI_CLAVE) VALUES (?, ?, 'A', ?, ?, ?)";
// Reads the active row alone. Unlike the COUNT queries it can return no row, which KeyDb::run
// reports as an error when the caller asked for a number.
const char kPkiHsmIndex[] =
    "SELECT PKI_INDICE_CLAVE_HSM FROM TP_PKI WHERE PKI_COD_INSTITUCION=? AND PKI_NUMERO_CLAVE=? "
    "AND PKI_ESTADO='A'";
// COUNT gives a row even when nothing matches, so a BIN without an active key arrives as 0 and not
// as a missing row.
const char kCountActiveDek[] = "SELECT COUNT(*) FROM TP_DEK WHERE DEK_BIN=? AND DEK_ESTADO='A'";
const char kRetireDek[] = "UPDATE TP_DEK SET DEK_ESTADO='I' WHERE DEK_BIN=? AND DEK_ESTADO='A'";
const char kInsertDek[] =
    "INSERT INTO TP_DEK (DEK_BIN, DEK_ESTADO, DEK_TAG_DEK, DEK_KEY_1, DEK_KEY_2, DEK_KEY_3, "
    "DEK_CHK_VAL1) VALUES (?, 'A', ?, ?, ?, ?, ?)";
const char kCountActiveInstitution[] =
    "SELECT COUNT(*) FROM TP_INSTITUCION WHERE COD_INSTITUCION=? AND ESTADO='A'";
// As with the other two tables, the old row is kept and marked I, and it must be retired before
// the new active row is inserted.
const char kRetireInstitution[] =
    "UPDATE TP_INSTITUCION SET ESTADO='I' WHERE COD_INSTITUCION=? AND ESTADO='A'";
const char kInsertInstitution[] =
    "INSERT INTO TP_INSTITUCION (COD_INSTITUCION, ESTADO, DATO_AUTENTICACION) VALUES (?, 'A', ?)";

// The historic rows: dates are bound as text "yyyy-mm-dd hh:mm:ss" and
// each dialect turns them into its instant type.
#define TLX_TH_PKI(from, to)                                                                \
  "INSERT INTO TH_PKI (PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_FECHA_INI, PKI_FECHA_FIN, " \
  "PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE) VALUES (?, ?, " from ", " to ", ?, ?, ?)"
// from and to are string literals joined to the text by the preprocessor; they say how a
// placeholder is read, and the date itself remains a bound value. With "?" for both, the list
// begins (?, ?, ?, and the binding order is the same in each dialect.
#define TLX_TH_DEK(from, to)                                                                  \
  "INSERT INTO TH_DEK (DEK_BIN, DEK_FECHA_INI, DEK_FECHA_FIN, DEK_TAG_DEK, DEK_KEY_1, "        \
  "DEK_KEY_2, DEK_KEY_3, DEK_CHK_VAL1) VALUES (?, " from ", " to ", ?, ?, ?, ?, ?)"
#define TLX_TH_INS(from, to)                                                                  \
  "INSERT INTO TH_INSTITUCION (COD_INSTITUCION, FECHA_INI, FECHA_FIN, DATO_AUTENTICACION) "   \
  "VALUES (?, " from ", " to ", ?)"

// One statement per kind of write, in the order of Write: at is how the
// dialect reads a date bound as text, last its journal statement ("" when
// none).
#define TLX_WRITES(at, last)                                                            \
  {kCountActivePki,         kRetirePki,         kInsertPki,         TLX_TH_PKI(at, at), \
   kCountActiveDek,         kRetireDek,         kInsertDek,         TLX_TH_DEK(at, at), \
   kCountActiveInstitution, kRetireInstitution, kInsertInstitution, TLX_TH_INS(at, at), \
   kPkiHsmIndex,            last}

// SQL Server: style 120 reads "yyyy-mm-dd hh:mi:ss".
const char *const kSqlServer[] = TLX_WRITES("CONVERT(datetime, ?, 120)", "");
// The cast gives the text parameter the column's timestamp type. The empty last entry fills the
// place of kJournalMode, so positions still agree with the enum.
const char *const kPostgreSql[] = TLX_WRITES("CAST(? AS timestamp)", "");
// SQLite keeps instants as the text itself.
const char *const kSqlite[] = TLX_WRITES("?", "PRAGMA journal_mode");
#undef TLX_WRITES
#undef TLX_TH_PKI
#undef TLX_TH_DEK
#undef TLX_TH_INS

// Statements are found by position, so a kind added to Write without a table entry stops the build
// here. The assertion checks the number of entries, not their order; two entries that changed
// places would pass it.
static_assert(sizeof(kSqlServer) / sizeof(kSqlServer[0]) == static_cast<int>(Write::kCount),
              "one SQL Server statement per kind");
static_assert(sizeof(kPostgreSql) / sizeof(kPostgreSql[0]) == static_cast<int>(Write::kCount),
              "one PostgreSQL statement per kind");
static_assert(sizeof(kSqlite) / sizeof(kSqlite[0]) == static_cast<int>(Write::kCount),
              "one SQLite statement per kind");

// The dialect as the library's manager chooses it: DBDialect, else the
// driver's name, else SQL Server.
Dialect configured_dialect(const TolvexConfig &c) {
  // d is used only after parse_dialect has accepted the text. A DBDialect it does not recognise is
  // treated like an empty one, and the choice falls to the driver name.
  Dialect d;
  if (c.dbDialect[0] != '\0' && tolvex::db::parse_dialect(c.dbDialect, &d))
    return d;
  if (c.dbDriver[0] != '\0') return tolvex::db::dialect_from_driver(c.dbDriver);
  return Dialect::kSqlServer;
}

}  // namespace

// A value outside the enum's statements, kCount included, gives "" and not a read past the table.
// "" is also the entry of kJournalMode outside SQLite, so callers should ask for that statement
// with SQLite alone.
const char *write_statement(Dialect dialect, Write w) {
  const int i = static_cast<int>(w);
  if (i < 0 || i >= static_cast<int>(Write::kCount)) return "";
  switch (dialect) {
    case Dialect::kSqlServer: return kSqlServer[i];
    case Dialect::kPostgreSql: return kPostgreSql[i];
    case Dialect::kSqlite: return kSqlite[i];
  }
  return "";
}

tolvex::db::ConnectSettings settings_from_config() {
  // The snapshot is held in a variable because c refers into it. Reading every field through the
  // one snapshot keeps server, user and password from the same published settings.
  tolvex::ConfigPtr snapshot = tolvex::published_config();
  const TolvexConfig &c = *snapshot;
  tolvex::db::ConnectSettings s;
  s.dialect = configured_dialect(c);
  s.driver = c.dbDriver;
  s.server = c.dbServer;
  s.database = c.dbName;
  s.user = c.dbUser;
  s.password = c.dbPassword;
  // Any connection type other than 0 selects integrated login.
  s.integrated = c.connectionType != 0;
  return s;
}

// Joins the records as state and message with "; " between them. Reading empties diag, so a second
// call on the same object gives the fallback text; call it once and keep the result.
std::string take_diagnostics(tolvex::db::Diagnostics &diag) {
  std::string text;
  for (const auto &d : diag.take()) {
    if (!text.empty()) text += "; ";
    text += d.state + " " + d.message;
  }
  // Driver messages may carry line ends: the report is one line.
  for (char &c : text) {
    // Each line end becomes a blank, so a message ending in CR LF leaves two; the loop below
    // removes those at the end of the text.
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "no diagnostic from the driver" : text;
}

std::shared_ptr<OdbcConnection> connect_key_db(const tolvex::db::ConnectSettings &settings,
                                               std::string *error) {
  std::string cs, bad;
  std::shared_ptr<OdbcConnection> conn;
  // bad receives the name of the setting that cannot be written, and the message shows that name
  // without its value. No connection object exists on this path, so the function returns nullptr.
  if (!tolvex::db::build_connection_string(settings, &cs, &bad)) {
    *error = "the value of " + bad + " cannot be written into the connection string";
  } else {
    conn = std::make_shared<OdbcConnection>();
    // The dialect is set before opening, so the connection already carries it when open_connection
    // works on it.
    conn->dialect = settings.dialect;
    tolvex::db::Diagnostics diag;
    if (tolvex::db::open_connection(diag, *conn, cs, settings.password) != 0) {
      *error = "cannot connect to the key database: " + take_diagnostics(diag);
      conn.reset();
    }
  }
  // This stands after both branches so that the string, which is built from the login settings, is
  // wiped after success, a failed connection or a failed build alike. The size test avoids taking
  // the address of a character in an empty string.
  if (!cs.empty()) platform::secure_zero(&cs[0], cs.size());
  return conn;
}

bool run_rows(OdbcConnection *conn, const char *sql, const std::vector<tolvex::db::Param> &params,
              const std::vector<tolvex::db::ColumnSpec> &columns,
              std::vector<std::vector<tolvex::db::ColumnValue>> *rows, long *affected,
              std::string *error) {
  // Rows are appended to *rows, and nothing here clears it. A caller that reuses a vector has to
  // empty it first, as KeyDb::rows does.
  if (!conn) {
    *error = "no connection to the key database";
    return false;
  }
  tolvex::db::ScanStop stop;
  tolvex::db::Diagnostics diag;
  tolvex::db::RunOptions o;
  o.affected = affected;
  const long st = tolvex::db::run_statement(
      diag, *conn, sql, params, columns,
      [&](const std::vector<tolvex::db::ColumnValue> &row) {
        // Returning true asks for the next row, so the whole result is read, also when the caller
        // does not keep rows.
        if (rows) rows->push_back(row);
        return true;
      },
      &stop, o);
  if (st != 0) {
    *error = take_diagnostics(diag);
    return false;
  }
  // A statement can succeed and still have its scan stopped by a value that does not fit its
  // column description. That is reported with the column number; rows read before it have already
  // been added to *rows, so they are not a full result when this returns false.
  if (stop.badColumn != 0) {
    *error = "column " + std::to_string(stop.badColumn) + " of a row is " +
             (stop.isNull ? "NULL" : "longer than expected");
    return false;
  }
  return true;
}

bool KeyDb::open(const tolvex::db::ConnectSettings &settings, std::string *error) {
  auto conn = connect_key_db(settings, error);
  if (!conn) return false;
  // The members change only after the new connection is open. A failed open leaves the previous
  // connection and its dialect in use.
  conn_ = std::move(conn);
  dialect_ = settings.dialect;
  return true;
}

bool KeyDb::run(Write w, const std::vector<tolvex::db::Param> &params, std::string *error,
                int *number) {
  if (!conn_) {
    *error = "no connection to the key database";
    return false;
  }
  const char *sql = write_statement(dialect_, w);
  std::vector<tolvex::db::ColumnSpec> columns;
  // The column is requested only when the caller wants a number; writes pass none and describe no
  // columns. The handler below takes the first row and returns false because one row is enough.
  if (number) columns.push_back(tolvex::db::ColumnSpec::Int());
  bool gotRow = false;
  tolvex::db::Diagnostics diag;
  long st = tolvex::db::run_statement(
      diag, *conn_, sql, params, columns,
      [&](const std::vector<tolvex::db::ColumnValue> &row) {
        *number = row[0].number;
        gotRow = true;
        return false;
      },
      nullptr, tolvex::db::RunOptions());
  if (st != 0) {
    *error = take_diagnostics(diag);
    return false;
  }
  // Success of the statement does not mean that *number was set. Without this test a query with no
  // matching row would leave the caller's old value looking like an answer.
  if (number && !gotRow) {
    *error = "the query gave no row";
    return false;
  }
  return true;
}

bool KeyDb::rows(const char *sql, const std::vector<tolvex::db::Param> &params,
                 const std::vector<tolvex::db::ColumnSpec> &columns,
                 std::vector<std::vector<tolvex::db::ColumnValue>> *out, std::string *error) {
  // The old rows are dropped only when there is a connection. Without one, run_rows reports the
  // error and *out keeps its content.
  if (conn_) out->clear();
  return run_rows(conn_.get(), sql, params, columns, out, nullptr, error);
}

bool KeyDb::run_text(const std::string &sql, std::string *error, std::string *firstRow) {
  if (!conn_) {
    *error = "no connection to the key database";
    return false;
  }
  std::vector<tolvex::db::ColumnSpec> columns;
  // The first column is read as text of up to 256. In contrast to run, a statement that yields no
  // row still succeeds here and leaves *firstRow as it was, so callers should set it beforehand.
  if (firstRow) columns.push_back(tolvex::db::ColumnSpec::Text(256));
  tolvex::db::Diagnostics diag;
  long st = tolvex::db::run_statement(
      diag, *conn_, sql.c_str(), {}, columns,
      [&](const std::vector<tolvex::db::ColumnValue> &row) {
        *firstRow = row[0].text;
        return false;
      },
      nullptr, tolvex::db::RunOptions());
  if (st != 0) {
    *error = take_diagnostics(diag);
    return false;
  }
  return true;
}

bool KeyDb::audit(char action, const std::string &description, const std::string &user,
                  const std::string &table, std::string *error) {
  if (!conn_) {
    *error = "no connection to the key database";
    return false;
  }
  char address[64] = {0}, host[96] = {0};
  // The address and name are part of the audit row, so they are looked up first, and a failure
  // writes no row at all. Called between begin and commit, the row belongs to that transaction and
  // disappears with a rollback.
  if (getLocalIP(address, host) != 0) {
    *error = "the address and name of this host are not known";
    return false;
  }
  using tolvex::db::Param;
  tolvex::db::Diagnostics diag;
  long st = tolvex::db::run_statement(
      diag, *conn_, tolvex::db::statement(dialect_, tolvex::db::Stmt::kInsertLog),
      {Param::Text(std::string(1, action)), Param::Text(description), Param::Text(user),
       Param::Text(table), Param::Text(address), Param::Text(host)},
      {}, nullptr, nullptr, tolvex::db::RunOptions());
  if (st != 0) {
    *error = take_diagnostics(diag);
    return false;
  }
  return true;
}

bool KeyDb::begin(std::string *error) {
  if (!conn_) {
    *error = "no connection to the key database";
    return false;
  }
  // The statement lock keeps the change of mode from falling between the steps of a statement on
  // the same connection. Switching autocommit off is what begins the transaction: ODBC opens it
  // with the next statement, and it lasts until end_transaction.
  std::lock_guard<StatementLock> guard(conn_->statementLock);
  SQLRETURN r = SQLSetConnectAttr(conn_->dbc, SQL_ATTR_AUTOCOMMIT,
                                  reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
    tolvex::db::Diagnostics diag;
    tolvex::db::diag_collect(diag, SQL_HANDLE_DBC, conn_->dbc);
    *error = "cannot start a transaction: " + take_diagnostics(diag);
    return false;
  }
  return true;
}

bool KeyDb::end_transaction(bool commit, std::string *error) {
  if (!conn_) return false;
  std::lock_guard<StatementLock> guard(conn_->statementLock);
  // The transaction must be ended before autocommit is switched on again, because ODBC commits
  // open work on that switch; the other order would turn a rollback into a commit.
  SQLRETURN r = SQLEndTran(SQL_HANDLE_DBC, conn_->dbc, commit ? SQL_COMMIT : SQL_ROLLBACK);
  bool ok = r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO;
  if (!ok && error) {
    tolvex::db::Diagnostics diag;
    // The diagnostics are collected before the next call on the connection handle, since each ODBC
    // call replaces the records left by the one before. rollback passes no error string and skips
    // this step.
    tolvex::db::diag_collect(diag, SQL_HANDLE_DBC, conn_->dbc);
    *error = std::string(commit ? "commit" : "rollback") + " failed: " + take_diagnostics(diag);
  }
  SQLSetConnectAttr(conn_->dbc, SQL_ATTR_AUTOCOMMIT,
                    reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  return ok;
}

bool KeyDb::commit(std::string *error) { return end_transaction(true, error); }

void KeyDb::rollback() { end_transaction(false, nullptr); }

}  // namespace tvx
