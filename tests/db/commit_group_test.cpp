// Audit rows of pooled SQLite sessions committed in groups, and statements
// prepared once per session, over SQLite and (when configured) PostgreSQL.
#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Db/OleDBManager.h"
#include "backend.h"
#include "platform.h"

namespace dbtest {
namespace {

class CommitGroupTest : public DbTest {
 protected:
  void pool(int sessions) {
    tolvex::edit_config([&](TolvexConfig &c) { c.dbConnections = sessions; });
    ASSERT_EQ(b.connect(*db), 0);
  }
  void TearDown() override {
    tolvex::edit_config([](TolvexConfig &c) { c.dbConnections = 1; });
    DbTest::TearDown();
  }
  std::vector<std::string> descriptions() {
    return b.rows("SELECT LOG_DESCRIPCION FROM TP_LOG ORDER BY LOG_DESCRIPCION", 1);
  }
};

// One caller commits while the database is held by another connection; the
// rows of three more gather behind it and go into the next commit, one of
// them refused by a trigger that rolls the transaction back. The group's
// INSERT fails, its rows are committed again one by one: only the refused
// row fails (the export gives 99), the other two are kept, each once.
TEST_P(CommitGroupTest, RowRefusedByTriggerFailsOnlyItsOwnCall) {
  if (!b.sqlite()) GTEST_SKIP() << "group commit is for SQLite sessions";
  pool(4);
  ASSERT_TRUE(b.exec("CREATE TRIGGER refuse_poison BEFORE INSERT ON TP_LOG "
                     "WHEN NEW.LOG_DESCRIPCION LIKE '%poison%' "
                     "BEGIN SELECT RAISE(ROLLBACK, 'fila rechazada'); END"));
  ASSERT_TRUE(b.exec("BEGIN IMMEDIATE"));  // the side connection holds the database
  struct Call {
    std::string text;
    int rc = -100, latched = -100;
  };
  std::vector<Call> calls = {{"first"}, {"second"}, {"poison"}, {"third"}};
  auto run = [&](Call &c) {
    c.rc = db->log('I', c.text.c_str(), "auditor", "TP_LOG");
    c.latched = latched();
  };
  std::vector<std::thread> threads;
  const unsigned long before = db->auditCommits();
  threads.emplace_back(run, std::ref(calls[0]));
  // The first caller is committing (waiting for the database) before the
  // others come; they gather behind it.
  for (int i = 0; i < 2000 && db->auditCommits() == before; ++i) platform::sleep_ms(2);
  for (std::size_t i = 1; i < calls.size(); ++i) threads.emplace_back(run, std::ref(calls[i]));
  for (int i = 0; i < 2000 && db->auditRowsWaiting() < 3; ++i) platform::sleep_ms(2);
  EXPECT_EQ(db->auditRowsWaiting(), 3u);
  ASSERT_TRUE(b.exec("ROLLBACK"));
  for (auto &t : threads) t.join();

  for (const Call &c : calls) {
    const bool refused = c.text == "poison";
    EXPECT_EQ(c.rc != 0, refused) << c.text << " rc " << c.rc;
    EXPECT_EQ(c.latched, refused ? 99 : 0) << c.text;
  }
  // Two commits: the first row's, then the group of three.
  EXPECT_EQ(db->auditCommits(), before + 2);
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(db->numTx(), 0);
  // The refusal is dumped in the refused caller's name; the group goes on.
  EXPECT_NE(b.log_text().find("fila rechazada"), std::string::npos);
  EXPECT_EQ(db->log('I', "after", "auditor", "TP_LOG"), 0);
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"after", "first", "second", "third"}));
}

// Many threads, rows committed in groups: every row reported written is in
// the table, once, and with its own values.
TEST_P(CommitGroupTest, EveryRowReportedWrittenIsCommittedOnce) {
  pool(8);
  constexpr int kThreads = 16, kRows = 40;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        std::string d = "row " + std::to_string(t) + "-" + std::to_string(i);
        if (db->log(i % 2 ? 'C' : 'I', d.c_str(), "auditor", "TP_LOG") != 0) ++failed;
      }
      clearLatches();
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto rows = b.rows("SELECT LOG_ACCION, LOG_DESCRIPCION, COUNT(*) FROM TP_LOG "
                     "GROUP BY LOG_ACCION, LOG_DESCRIPCION",
                     3);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kRows));
  for (const std::string &r : rows) {
    const std::size_t dash = r.find('-');
    const int i = std::atoi(r.c_str() + dash + 1);
    EXPECT_EQ(r[0], i % 2 ? 'C' : 'I') << r;
    EXPECT_EQ(r.substr(r.size() - 2), "|1") << r;
  }
  if (b.sqlite()) {
    EXPECT_LT(db->auditCommits(), static_cast<unsigned long>(kThreads * kRows));
  }
  EXPECT_EQ(db->numTx(), 0);
}

// The statements prepared on a session give the same answers after a
// reconnect (new sessions, prepared anew) and, on PostgreSQL, after the
// server ended every session: the calls on the dead sessions fail, the
// reconnect brings them back with the same results.
TEST_P(CommitGroupTest, PreparedStatementsSurviveReconnectAndEndedSessions) {
  for (int sessions : {1, 3}) {
    SCOPED_TRACE("DBConnections=" + std::to_string(sessions));
    ASSERT_TRUE(b.exec("DELETE FROM TP_DEK"));
    ASSERT_TRUE(b.exec("DELETE FROM TP_PKI"));
    ASSERT_TRUE(b.exec({"INSERT INTO TP_DEK (DEK_BIN, DEK_ESTADO, DEK_TAG_DEK, DEK_KEY_1, "
                        "DEK_CHK_VAL1) VALUES (?, 'A', 'U', ?, ?)",
                        {text("4567"), text("0123456789ABCDEF"), text("AAAAAAAAAAAAAAAA")}}));
    ASSERT_TRUE(b.exec("INSERT INTO TP_PKI (PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_ESTADO, "
                       "PKI_INDICE_CLAVE_HSM, PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE) "
                       "VALUES ('BANK', 2, 'A', 7, 'R', 4, 'ABCD')"));
    pool(sessions);
    // Every kind of statement, twice per session and more: the answers of
    // the first round are the reference.
    auto round = [&](int newIndex) {
      std::string out;
      for (int i = 0; i < 2 * sessions + 1; ++i) {
        char key[50] = "", check[49] = "", textBuf[300] = "";
        int o = 0, l = 0;
        out += std::to_string(db->getHSMIndexKey("BANK", 2)) + ";";
        out += std::to_string(db->getDEKKey("4567", nullptr, key, check)) + key + check + ";";
        out += std::to_string(db->getErrorMessage(0, textBuf, &o, &l)) + textBuf + ";";
        out += std::to_string(db->getDEKKey("9999", nullptr, key, check)) + ";";  // no row
        out += std::to_string(db->log('I', "ronda", "auditor", "TP_LOG")) + "|";
        clearLatches();
      }
      EXPECT_EQ(db->updateHsmPrivateKeyIndex("BANK", 2, newIndex), 0);
      return out;
    };
    const std::string first = round(7);
    EXPECT_EQ(first.find("122"), std::string::npos) << first;
    ASSERT_EQ(b.connect(*db), 0);  // tolvex_db_connect
    EXPECT_EQ(round(7), first);
    if (!b.sqlite()) {
      auto killed = b.rows("SELECT CAST(pg_terminate_backend(pid) AS text) FROM "
                           "pg_stat_activity WHERE datname = current_database() AND "
                           "pid <> pg_backend_pid()",
                           1);
      ASSERT_FALSE(killed.empty());
      char key[50] = "keep", check[49] = "keep";
      int rc = db->getDEKKey("4567", nullptr, key, check);
      EXPECT_TRUE(rc == -1 || rc == 98) << rc;
      EXPECT_STREQ(key, "keep");
      EXPECT_EQ(latched(), 99);
      ASSERT_EQ(b.connect(*db), 0);
      EXPECT_EQ(round(7), first);
    }
    EXPECT_EQ(db->numTx(), 0);
  }
}

// One call's rows (its CallState, as every export makes): the lookup's row is
// held, dated when the lookup ran, and committed with the call's own row in
// one statement, before it in LOG_ID order; a call that ends without a row
// of its own commits the lookup's row alone when it finishes. On one
// session, and on a pool (SQLite: one entry, one commit of the group).
TEST_P(CommitGroupTest, CallCommitsItsLookupRowWithItsOwnRow) {
  ASSERT_TRUE(b.exec("INSERT INTO TP_PKI (PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_ESTADO, "
                     "PKI_INDICE_CLAVE_HSM, PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE) "
                     "VALUES ('BANK', 2, 'A', 7, 'R', 4, 'ABCD')"));
  // Milliseconds from the first row's LOG_FECHA to the second's, in LOG_ID order.
  const std::string gap =
      b.sqlite() ? "SELECT CAST(ROUND((julianday(b.LOG_FECHA) - julianday(a.LOG_FECHA)) * "
                   "86400000) AS INTEGER) FROM TP_LOG a, TP_LOG b WHERE a.LOG_ID = (SELECT "
                   "MIN(LOG_ID) FROM TP_LOG) AND b.LOG_ID = (SELECT MAX(LOG_ID) FROM TP_LOG)"
                 : "SELECT CAST(ROUND(EXTRACT(EPOCH FROM (b.LOG_FECHA - a.LOG_FECHA)) * 1000) "
                   "AS integer) FROM TP_LOG a, TP_LOG b WHERE a.LOG_ID = (SELECT MIN(LOG_ID) "
                   "FROM TP_LOG) AND b.LOG_ID = (SELECT MAX(LOG_ID) FROM TP_LOG)";
  const char kLookupRow[] =
      "C|Se obtuvo el indice [7] de la clave privada para la Institucion [BANK], Numero [2]|"
      "TP_PKI";
  for (int sessions : {1, 4}) {
    SCOPED_TRACE("DBConnections=" + std::to_string(sessions));
    ASSERT_TRUE(b.exec("DELETE FROM TP_LOG"));
    pool(sessions);
    auto rows = [&] {
      return b.rows("SELECT LOG_ACCION, LOG_DESCRIPCION, LOG_TABLA FROM TP_LOG ORDER BY LOG_ID",
                    3);
    };
    {
      tolvex::db::CallState call(threadLatches());
      EXPECT_EQ(db->getHSMIndexKey(call, "BANK", 2), 7);
      EXPECT_TRUE(rows().empty()) << "the lookup's row went alone";
      platform::sleep_ms(1200);
      const unsigned long commits = db->auditCommits();
      ASSERT_EQ(db->log(call, 'I', "GENFIR - la operacion", "auditor", "TP_LOG"), 0);
      if (b.sqlite() && sessions > 1) {
        EXPECT_EQ(db->auditCommits(), commits + 1);
      }
      EXPECT_EQ(rows(), (std::vector<std::string>{kLookupRow, "I|GENFIR - la operacion|TP_LOG"}));
      EXPECT_EQ(call.finish(), 0);
    }
    // The lookup's row keeps the moment of its lookup.
    const int ms = std::atoi(b.rows(gap, 1).at(0).c_str());
    EXPECT_GE(ms, 1100);
    EXPECT_LT(ms, 30000);

    // A call without a row of its own: the lookup's row at its end.
    ASSERT_TRUE(b.exec("DELETE FROM TP_LOG"));
    {
      tolvex::db::CallState call(threadLatches());
      EXPECT_EQ(db->getHSMIndexKey(call, "BANK", 2), 7);
      platform::sleep_ms(1200);
      EXPECT_TRUE(rows().empty());
      EXPECT_EQ(call.finish(), 0);
      EXPECT_EQ(rows(), (std::vector<std::string>{kLookupRow}));
      EXPECT_EQ(db->log(call, 'I', "despues", "auditor", "TP_LOG"), 0);
    }
    EXPECT_GE(std::atoi(b.rows(gap, 1).at(0).c_str()), 1100);
    EXPECT_EQ(latched(), 0);
    EXPECT_EQ(db->numTx(), 0);
  }
}

// A call whose own row the database refuses loses its lookup's row with it
// (one transaction); a call whose held row alone is refused at its end
// reports the database failure (99 latched).
TEST_P(CommitGroupTest, RefusedCallRowTakesItsLookupRowWithIt) {
  ASSERT_TRUE(b.exec("INSERT INTO TP_PKI (PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_ESTADO, "
                     "PKI_INDICE_CLAVE_HSM, PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE) "
                     "VALUES ('BANK', 2, 'A', 7, 'R', 4, 'ABCD')"));
  ASSERT_TRUE(b.exec(b.sqlite()
                         ? "CREATE TRIGGER refuse_poison BEFORE INSERT ON TP_LOG "
                           "WHEN NEW.LOG_DESCRIPCION LIKE '%poison%' "
                           "BEGIN SELECT RAISE(ABORT, 'fila rechazada'); END"
                         : "ALTER TABLE TP_LOG ADD CONSTRAINT refuse_poison CHECK "
                           "(LOG_DESCRIPCION NOT LIKE '%poison%')"));
  for (int sessions : {1, 4}) {
    SCOPED_TRACE("DBConnections=" + std::to_string(sessions));
    ASSERT_TRUE(b.exec("DELETE FROM TP_LOG"));
    pool(sessions);
    {
      tolvex::db::CallState call(threadLatches());
      EXPECT_EQ(db->getHSMIndexKey(call, "BANK", 2), 7);
      EXPECT_NE(db->log(call, 'I', "poison", "auditor", "TP_LOG"), 0);
      EXPECT_EQ(latched(), 99);
      EXPECT_EQ(call.finish(), 0);  // nothing left held
    }
    EXPECT_EQ(b.count("TP_LOG"), 0);
    {
      tolvex::db::CallState call(threadLatches());
      ASSERT_EQ(db->logHeld(call, 'C', "poison lookup", "auditor", "TP_PKI"), 0);
      EXPECT_NE(call.finish(), 0);
      EXPECT_EQ(latched(), 99);
    }
    EXPECT_EQ(b.count("TP_LOG"), 0);
    EXPECT_EQ(db->numTx(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Db, CommitGroupTest, ::testing::ValuesIn(backends()), backend_name);

// A PostgreSQL server of this test's own (scripts/pg-test-server.sh),
// restarted under the manager: the statements prepared on the sessions of
// before are gone with them; calls fail until tolvex_db_connect, and then
// give the same answers as before the restart. The shared test server is
// not restarted: other tests use it at the same time.
TEST(PreparedStatements, SameAnswersAfterAServerRestart) {
  if (!postgres_configured()) GTEST_SKIP() << "TOLVEX_TEST_PG_* not set";
  const std::string script = std::string(TOLVEX_SOURCE_DIR) + "/scripts/pg-test-server.sh";
  int st = 0;
  const std::string exports = run(script + " start 2>/dev/null", &st);
  if (st != 0) GTEST_SKIP() << "no private PostgreSQL server";
  // The server's values, in place of the shared server's while this test runs.
  std::vector<std::pair<std::string, std::string>> saved;
  std::string dir;
  std::istringstream lines(exports);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (line.compare(0, 7, "export ") != 0 || eq == std::string::npos) continue;
    const std::string name = line.substr(7, eq - 7), value = line.substr(eq + 1);
    saved.emplace_back(name, env(name.c_str()));
    testsys::set_env(name.c_str(), value.c_str());
    if (name == "TOLVEX_TEST_PG_DIR") dir = value;
  }
  ASSERT_FALSE(dir.empty());
  // The server and the settings go back on every way out of the test.
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] {
    tolvex::edit_config([](TolvexConfig &c) { c.dbConnections = 1; });
    run(script + " stop " + dir + " 2>&1", &st);
    for (const auto &kv : saved) testsys::set_env(kv.first.c_str(), kv.second.c_str());
  }};

  Backend b;
  ASSERT_EQ(b.open("postgresql"), "");
  log_set_work_dir(b.dir.c_str());
  log_set_level('E');
  log_reset_file();
  b.configure();
  ASSERT_TRUE(b.exec({"INSERT INTO TP_DEK (DEK_BIN, DEK_ESTADO, DEK_TAG_DEK, DEK_KEY_1, "
                      "DEK_CHK_VAL1) VALUES (?, 'A', 'U', ?, ?)",
                      {text("4567"), text("0123456789ABCDEF"), text("AAAAAAAAAAAAAAAA")}}));
  b.side.reset();  // the restart ends it too
  for (int sessions : {1, 2}) {
    SCOPED_TRACE("DBConnections=" + std::to_string(sessions));
    tolvex::edit_config([&](TolvexConfig &c) { c.dbConnections = sessions; });
    OleDBManager db;
    ASSERT_EQ(b.connect(db), 0);
    auto answers = [&] {
      std::string out;
      for (int i = 0; i < 3 * sessions; ++i) {
        char key[50] = "", check[49] = "", textBuf[300] = "";
        int o = 0, l = 0;
        out += std::to_string(db.getDEKKey("4567", nullptr, key, check)) + key + check + ";";
        out += std::to_string(db.getErrorMessage(0, textBuf, &o, &l)) + textBuf + ";";
        out += std::to_string(db.log('I', "ronda", "auditor", "TP_LOG")) + "|";
        clearLatches();
      }
      return out;
    };
    const std::string before = answers();
    EXPECT_EQ(before.find("122"), std::string::npos) << before;
    ASSERT_EQ(run(script + " restart " + dir + " 2>&1", &st), "");
    ASSERT_EQ(st, 0);
    char key[50] = "keep", check[49] = "keep";
    int rc = db.getDEKKey("4567", nullptr, key, check);
    EXPECT_TRUE(rc == -1 || rc == 98) << rc;
    EXPECT_STREQ(key, "keep");
    clearLatches();
    ASSERT_EQ(b.connect(db), 0);  // tolvex_db_connect
    EXPECT_EQ(answers(), before);
    EXPECT_EQ(db.numTx(), 0);
    db.disconnect();
  }
  log_reset_file();
  b.close();
}

}  // namespace
}  // namespace dbtest
