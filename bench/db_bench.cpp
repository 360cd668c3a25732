// db_bench - a DEK lookup with its audit row through OleDBManager, next to
// the same two statements run by a minimal raw ODBC loop, on a SQLite file
// (always) and on the PostgreSQL server named by TOLVEX_TEST_PG_* (when
// set). The log level is E, as in production.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Db/OleDBManager.h"
#include "Db/dialect.h"
#include "Db/odbc_conn.h"
#include "common/log.h"
#include "odbc.h"
#include "settings/Settings.h"

namespace {

using tolvex::db::Dialect;

// ok stays false until the seed row is in place; the lookups check it and skip with an error
// instead of running.
struct Target {
  Dialect dialect;
  std::string driver, server, database, user, password;
  bool ok = false;
};

// An unset variable reads as an empty string, since a std::string cannot be built from a null
// pointer.
std::string env(const char *n) {
  const char *v = std::getenv(n);
  return v ? v : "";
}

const char kSeedDek[] =
    "INSERT INTO TP_DEK (DEK_BIN, DEK_ESTADO, DEK_TAG_DEK, DEK_KEY_1, DEK_KEY_2, DEK_KEY_3, "
    "DEK_CHK_VAL1, DEK_CHK_VAL2, DEK_CHK_VAL3) VALUES (?, 'A', 'T', ?, ?, ?, ?, ?, ?)";

bool connection_string(const Target &t, std::string *cs) {
  tolvex::db::ConnectSettings s;
  s.dialect = t.dialect;
  s.driver = t.driver;
  s.server = t.server;
  s.database = t.database;
  s.user = t.user;
  s.password = t.password;
  std::string bad;
  return tolvex::db::build_connection_string(s, cs, &bad);
}

// Puts in the one DEK row that both lookups read. Only the result of the INSERT decides success;
// that of the DELETE is ignored.
bool seed(const Target &t) {
  std::string cs;
  if (!connection_string(t, &cs)) return false;
  OdbcConnection c;
  if (tolvex::db::open_connection(c, cs, t.password) != 0) return false;
  using tolvex::db::Param;
  // The lookups ask for this same value. Deleting it first keeps a database that outlives the run
  // from gathering a further row each time.
  const Param bin = Param::Text("4567");
  tolvex::db::run_statement(c, "DELETE FROM TP_DEK WHERE DEK_BIN = ?", {bin}, {}, nullptr,
                            nullptr);
  return tolvex::db::run_statement(
             c, kSeedDek,
             {bin, Param::Text("0123456789ABCDEF"), Param::Text("FEDCBA9876543210"),
              Param::Text("00112233445566FF"), Param::Text("AAAAAAAAAAAAAAAA"),
              Param::Text("BBBBBBBBBBBBBBBB"), Param::Text("CCCCCCCCCCCCCCCC")},
             {}, nullptr, nullptr) == 0;
}

// The static is built once, on the first call, and shared by both SQLite benchmarks. Every early
// return leaves ok false.
Target &sqlite_target() {
  static Target t = [] {
    Target x;
    x.dialect = Dialect::kSqlite;
    x.driver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
    // Static because the exit handler reads it long after this function has returned.
    static char tmpl[] = "/tmp/tvbXXXXXX";
    if (!mkdtemp(tmpl)) return x;
    // The scratch directory goes when the program ends.
    std::atexit([] {
      // Clean-up at exit: nothing to do if the removal fails.
      if (std::system((std::string("rm -rf '") + tmpl + "'").c_str()) != 0) return;
    });
    x.server = "localhost";
    x.database = std::string(tmpl) + "/k.db";
    std::string cmd = std::string(TOLVEX_SOURCE_DIR) + "/scripts/mkdb.sh " + x.database +
                      " >/dev/null 2>&1";
    // The script has to succeed before seed, which expects the TP_DEK table to exist.
    if (std::system(cmd.c_str()) != 0) return x;
    x.ok = seed(x);
    return x;
  }();
  return t;
}

Target &pg_target() {
  static Target t = [] {
    Target x;
    x.dialect = Dialect::kPostgreSql;
    // Without a host no connection is tried, and the PostgreSQL benchmarks report the database as
    // not available.
    if (env("TOLVEX_TEST_PG_HOST").empty()) return x;
    x.driver = env("TOLVEX_TEST_PG_DRIVER");
    x.server = env("TOLVEX_TEST_PG_HOST") + ":" + env("TOLVEX_TEST_PG_PORT");
    x.database = env("TOLVEX_TEST_PG_DB");
    x.user = env("TOLVEX_TEST_PG_USER");
    x.password = env("TOLVEX_TEST_PG_PASSWORD");
    x.ok = seed(x);
    return x;
  }();
  return t;
}

void quiet_log() {
  log_set_work_dir("/tmp");
  log_set_level('E');
}

// Times getDEKKey alone: configuration, connecting and disconnecting stay outside the loop.
void manager_lookup(benchmark::State &state, Target &t) {
  if (!t.ok) {
    state.SkipWithError("database not available");
    return;
  }
  quiet_log();
  // Done before the manager connects, so that the driver and dialect of this target are in force;
  // the previous benchmark may have left those of the other database.
  tolvex::edit_config([&](TolvexConfig &c) {
    std::snprintf(c.dbDriver, sizeof c.dbDriver, "%s", t.driver.c_str());
    std::snprintf(c.dbDialect, sizeof c.dbDialect, "%s",
                  tolvex::db::dialect_name(t.dialect));
    std::snprintf(c.dbUser, sizeof c.dbUser, "bench");
    c.connectionType = 0;
  });
  OleDBManager db;
  if (db.connect(t.server.c_str(), t.database.c_str(), t.user.c_str(), t.password.c_str()) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  char key[50], check[49];
  for (auto _ : state) {
    if (db.getDEKKey("4567", nullptr, key, check) != 0) {
      // SkipWithError does not leave the loop by itself, so the break is needed.
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(key);
  }
  db.disconnect();
}

// The same statements with nothing around them: one connection, and per
// iteration a prepared SELECT with its row read and a prepared INSERT.
struct Raw {
  // Null handles let the destructor run after a failure at any step. The connection is
  // disconnected before it is freed, and the environment goes last because the connection belongs
  // to it.
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  ~Raw() {
    if (dbc) {
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    if (env) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

// Widens byte by byte without decoding, which suits ASCII text only. The closing zero counts in
// size(): "4567" gives 5 elements.
std::vector<SQLWCHAR> wide(const std::string &s) {
  std::vector<SQLWCHAR> w(s.begin(), s.end());
  w.push_back(0);
  return w;
}

// Binds without the closing zero. With a 2-byte SQLWCHAR, "4567" has a column size of 4, an
// indicator of 8 bytes and a buffer of 10.
bool bind_text(SQLHSTMT h, SQLUSMALLINT n, std::vector<SQLWCHAR> &v, SQLLEN *ind) {
  *ind = static_cast<SQLLEN>((v.size() - 1) * sizeof(SQLWCHAR));
  // ODBC keeps the pointers and reads them at SQLExecute, so v and ind must still be alive and
  // unchanged then.
  return SQL_SUCCEEDED(SQLBindParameter(h, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                                        v.size() - 1, 0, v.data(),
                                        static_cast<SQLLEN>(v.size() * sizeof(SQLWCHAR)), ind));
}

void raw_lookup(benchmark::State &state, Target &t) {
  if (!t.ok) {
    state.SkipWithError("database not available");
    return;
  }
  std::string cs;
  connection_string(t, &cs);
  Raw r;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &r.env);
  // The version has to be set before a connection handle can be allocated from the environment.
  SQLSetEnvAttr(r.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, r.env, &r.dbc);
  std::vector<SQLWCHAR> wcs = wide(cs);
  if (!SQL_SUCCEEDED(SQLDriverConnectW(r.dbc, nullptr, wcs.data(), SQL_NTS, nullptr, 0, nullptr,
                                       SQL_DRIVER_NOPROMPT))) {
    state.SkipWithError("connect failed");
    return;
  }
  // Both texts come from the library's own statement table, so the two benchmarks run the same SQL
  // for the dialect.
  std::vector<SQLWCHAR> select = wide(tolvex::db::statement(t.dialect, tolvex::db::Stmt::kDekKey));
  std::vector<SQLWCHAR> insert =
      wide(tolvex::db::statement(t.dialect, tolvex::db::Stmt::kInsertLog));
  std::vector<SQLWCHAR> bin = wide("4567");
  // In the order of the INSERT's markers, as the loop below binds them by position.
  std::vector<SQLWCHAR> vals[6] = {wide("C"),      wide("Se obtuvo la clave DEK para el Bin [4567]"),
                                   wide("bench"),  wide("TP_DEK"),
                                   wide("127.0.0.1"), wide("benchhost")};
  // Slot 0 serves the SELECT's parameter and slots 1 to 6 the INSERT's.
  SQLLEN inds[7];
  for (auto _ : state) {
    SQLHSTMT h;
    SQLAllocHandle(SQL_HANDLE_STMT, r.dbc, &h);
    // Prepared anew in each iteration, so the cost of preparing is part of the figure.
    SQLPrepareW(h, select.data(), SQL_NTS);
    bind_text(h, 1, bin, &inds[0]);
    if (!SQL_SUCCEEDED(SQLExecute(h))) {
      state.SkipWithError("select failed");
      SQLFreeHandle(SQL_HANDLE_STMT, h);
      break;
    }
    // Seven columns of up to 16 characters and a closing zero, enough for the 16-digit values that
    // seed stores.
    SQLWCHAR cols[7][17];
    while (SQLFetch(h) == SQL_SUCCESS) {
      for (SQLUSMALLINT c = 0; c < 7; ++c) {
        SQLLEN ind;
        // ODBC numbers columns from 1, and reading them in ascending order works with any driver.
        SQLGetData(h, c + 1, SQL_C_WCHAR, cols[c], sizeof cols[c], &ind);
      }
    }
    benchmark::DoNotOptimize(cols);
    // Freeing the statement also closes its cursor, so the SELECT is finished before the INSERT
    // runs on the same connection.
    SQLFreeHandle(SQL_HANDLE_STMT, h);

    SQLAllocHandle(SQL_HANDLE_STMT, r.dbc, &h);
    SQLPrepareW(h, insert.data(), SQL_NTS);
    for (SQLUSMALLINT i = 0; i < 6; ++i) bind_text(h, i + 1, vals[i], &inds[i + 1]);
    // The connection is left in ODBC's default autocommit mode, so each INSERT is its own
    // transaction and the commit is in the measured time.
    if (!SQL_SUCCEEDED(SQLExecute(h))) {
      state.SkipWithError("insert failed");
      SQLFreeHandle(SQL_HANDLE_STMT, h);
      break;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
}

void BM_Manager_Sqlite(benchmark::State &s) { manager_lookup(s, sqlite_target()); }
void BM_Raw_Sqlite(benchmark::State &s) { raw_lookup(s, sqlite_target()); }
void BM_Manager_PostgreSql(benchmark::State &s) { manager_lookup(s, pg_target()); }
void BM_Raw_PostgreSql(benchmark::State &s) { raw_lookup(s, pg_target()); }

// Wall-clock time is used because waiting for the disk or the server takes no CPU time in this
// process and would otherwise be missed.
BENCHMARK(BM_Raw_Sqlite)->UseRealTime();
BENCHMARK(BM_Manager_Sqlite)->UseRealTime();
BENCHMARK(BM_Raw_PostgreSql)->UseRealTime();
BENCHMARK(BM_Manager_PostgreSql)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
