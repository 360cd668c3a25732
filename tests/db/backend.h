// backend.h - a real key database for the manager tests: a fresh SQLite
// file made by scripts/mkdb.sh, or the PostgreSQL server named by the
// TOLVEX_TEST_PG_* variables (scripts/pg-test-server.sh), with a side
// connection of its own to seed rows and read the audit table.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Db/OleDBManager.h"
#include "Db/odbc_conn.h"
#include "Racal/varios.h"
#include "common/log.h"
#include "settings/Settings.h"
#include "support/sys.h"

namespace dbtest {

inline const char *const kSqliteDriver = testsys::sqlite_driver();

inline std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

inline bool postgres_configured() { return !env("TOLVEX_TEST_PG_HOST").empty(); }

// The backends every database test runs over. PostgreSQL is always listed
// (test discovery may run without the server) and skipped at run time when
// TOLVEX_TEST_PG_* is not set (so under Wine, where scripts/test-wine.sh
// leaves them out: the fixture seeds the server with the host's psql).
inline std::vector<std::string> backends() { return {"sqlite", "postgresql"}; }

inline std::string run(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[1024];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Every log file of the library in dir, one after the other.
inline std::string logs_in(const std::string &dir) {
  std::string all;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().compare(0, 7, "tolvsec") != 0) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  return all;
}

// A statement that seeds rows, and the values bound to its markers.
struct Seed {
  std::string sql;
  std::vector<tolvex::db::Param> params;
};

inline tolvex::db::Param text(const std::string &t) { return tolvex::db::Param::Text(t); }
inline tolvex::db::Param num(int n) { return tolvex::db::Param::Int(n); }

struct Backend {
  std::string dialect;
  std::string dir;  // temporary: log files and the SQLite file
  std::string server, database, user, password, driver;
  std::shared_ptr<OdbcConnection> side;
  std::string privateDb, sharedDb;  // PostgreSQL: this test's own database

  bool sqlite() const { return dialect == "sqlite"; }

  // Prepares the database and the side connection; empty on success, else
  // the reason.
  std::string open(const std::string &which) {
    dialect = which;
    dir = testsys::make_temp_dir("tvdb");
    if (dir.empty()) return "no temporary directory";
    if (sqlite()) {
      driver = kSqliteDriver;
      server = "localhost";
      std::string file = testsys::join(dir, "k.db");
      database = testsys::driver_path(file);
      user = "tester";
      password = "unused-Pa55";
      if (!testsys::make_key_db(file)) return "no key database (scripts/mkdb.sh)";
    } else {
      driver = env("TOLVEX_TEST_PG_DRIVER");
      server = env("TOLVEX_TEST_PG_HOST") + ":" + env("TOLVEX_TEST_PG_PORT");
      database = env("TOLVEX_TEST_PG_DB");
      user = env("TOLVEX_TEST_PG_USER");
      password = env("TOLVEX_TEST_PG_PASSWORD");
      make_private_database();
    }
    tolvex::db::ConnectSettings s;
    tolvex::db::parse_dialect(dialect.c_str(), &s.dialect);
    s.driver = driver;
    s.server = server;
    s.database = database;
    s.user = user;
    s.password = password;
    std::string cs, bad;
    if (!tolvex::db::build_connection_string(s, &cs, &bad)) return "connection string: " + bad;
    side = std::make_shared<OdbcConnection>();
    side->dialect = s.dialect;
    tolvex::db::Diagnostics diag;
    if (tolvex::db::open_connection(diag, *side, cs, password) != 0) {
      // The driver's records say why (they carry no password).
      std::string why = "side connection failed";
      for (const auto &d : diag.take()) why += " [" + d.state + "] " + d.message;
      return why;
    }
    if (!sqlite() && privateDb.empty()) {
      // The shared database: start from empty tables.
      for (const char *t : {"TP_PKI", "TH_PKI", "TP_DEK", "TH_DEK", "TP_INSTITUCION",
                            "TH_INSTITUCION", "TP_LOG"}) {
        if (!exec(std::string("DELETE FROM ") + t)) return std::string("clean ") + t;
      }
      if (!exec("DELETE FROM TP_ERROR WHERE ERR_COD >= 9000")) return "clean TP_ERROR";
    }
    return "";
  }

  // psql against the test server as the test role; its exit status.
  int psql(const std::string &dbName, const std::string &args) const {
    int st = 0;
    run("PGPASSWORD='" + password + "' psql -X -q -v ON_ERROR_STOP=1 -h '" +
            env("TOLVEX_TEST_PG_HOST") + "' -p '" + env("TOLVEX_TEST_PG_PORT") + "' -U '" + user +
            "' -d '" + dbName + "' " + args + " >/dev/null 2>&1",
        &st);
    return st;
  }

  // Tests run side by side (ctest -j): each takes a database of its own with
  // the schema and error texts loaded, when the role may create one.
  void make_private_database() {
    std::string name = "tvx_" + std::to_string(testsys::pid()) + "_" + dir.substr(dir.size() - 6);
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (psql(database, "-c 'CREATE DATABASE " + name + "'") != 0) return;
    std::string src = TOLVEX_SOURCE_DIR;
    std::string load = "-c 'SET client_min_messages = warning' -f '" + src +
                       "/db/postgresql/schema.sql' -1 -f '" + src + "/db/errors.sql'";
    if (psql(name, load) != 0) {
      psql(database, "-c 'DROP DATABASE IF EXISTS " + name + "'");
      return;
    }
    privateDb = name;
    sharedDb = database;
    database = name;
  }

  void close() {
    side.reset();
    if (!privateDb.empty()) {
      psql(sharedDb, "-c 'DROP DATABASE IF EXISTS " + privateDb + " WITH (FORCE)'");
      privateDb.clear();
    }
    if (!dir.empty() && env("TOLVEX_DB_TEST_KEEP").empty()) testsys::remove_tree(dir);
  }

  bool exec(const std::string &sql) { return exec(Seed{sql, {}}); }

  // Runs a seeding statement with its values bound. A "?ts" marker is a
  // date parameter ("yyyy-mm-dd hh:mm:ss" text) written as the dialect
  // takes it.
  bool exec(const Seed &seed) {
    std::string sql = seed.sql;
    const std::string ts = sqlite() ? "?" : "CAST(? AS timestamp)";
    for (std::size_t at; (at = sql.find("?ts")) != std::string::npos;) sql.replace(at, 3, ts);
    tolvex::db::Diagnostics diag;
    long st = tolvex::db::run_statement(diag, *side, sql.c_str(), seed.params, {}, nullptr, nullptr,
                                        tolvex::db::RunOptions());
    if (st != 0) {
      for (const auto &d : diag.take())
        ADD_FAILURE() << tolvex::db::show_statement(sql.c_str(), seed.params) << ": " << d.state
                      << " " << d.message;
      return false;
    }
    return true;
  }

  // One text column of every row, each row's columns joined with '|'.
  std::vector<std::string> rows(const std::string &sql, int columns) {
    std::vector<std::string> out;
    std::vector<tolvex::db::ColumnSpec> layout(columns, tolvex::db::ColumnSpec::Text(4001));
    tolvex::db::run_statement(
        *side, sql.c_str(), {}, layout,
        [&](const std::vector<tolvex::db::ColumnValue> &row) {
          std::string line;
          for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i].text;
          out.push_back(line);
          return true;
        },
        nullptr);
    return out;
  }

  int count(const std::string &table) {
    auto r = rows("SELECT COUNT(*) FROM " + table, 1);
    return r.empty() ? -1 : std::atoi(r[0].c_str());
  }

  // The manager's settings, as tolvex.ini would give them.
  void configure() const {
    tolvex::edit_config([&](TolvexConfig &c) {
      std::snprintf(c.dbDriver, sizeof c.dbDriver, "%s", driver.c_str());
      std::snprintf(c.dbDialect, sizeof c.dbDialect, "%s", dialect.c_str());
      std::snprintf(c.dbUser, sizeof c.dbUser, "%s", "auditor");
      c.connectionType = 0;
    });
  }

  int connect(OleDBManager &db, const std::string &pass) const {
    return db.connect(server.c_str(), database.c_str(), user.c_str(), pass.c_str());
  }
  int connect(OleDBManager &db) const { return connect(db, password); }

  // Everything the library logged in this test.
  std::string log_text() const { return logs_in(dir); }
};

// Fixture over one backend: its own manager, connected, logging at debug
// level into the test's directory.
class DbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql" && !postgres_configured()) {
      GTEST_SKIP() << "TOLVEX_TEST_PG_* not set";
    }
    std::string why = b.open(GetParam());
    if (!why.empty()) {
      GTEST_SKIP() << GetParam() << ": " << why;
    }
    log_set_work_dir(b.dir.c_str());
    log_set_level('D');
    log_reset_file();
    b.configure();
    clearLatches();
    db = std::make_unique<OleDBManager>();
    ASSERT_EQ(b.connect(*db), 0);
  }
  void TearDown() override {
    if (db) db->disconnect();
    db.reset();
    clearLatches();
    log_reset_file();
    b.close();
  }

  // The code latched by the last call (0 when none), cleared.
  static int latched() {
    int code = 0;
    if (!takeLatchedError(&code)) code = 0;
    clearLatches();
    return code;
  }

  Backend b;
  std::unique_ptr<OleDBManager> db;
};

inline std::string backend_name(const ::testing::TestParamInfo<std::string> &info) {
  return info.param;
}

}  // namespace dbtest
