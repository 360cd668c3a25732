// Connection, reconnection, audit rows and error dump of the key database
// manager, over SQLite and (when configured) PostgreSQL.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

#include "Db/db_hosts.h"
#include "Db/session_renewal.h"
#include "backend.h"
#include "platform.h"

namespace dbtest {
namespace {

// The four markers take the four values in order, so the row has DEK_BIN 4567, state 'A' and key
// text 0123456789ABCDEF. Lookups of "4567" in this file depend on this row, and they expect the
// key text back without the "U" stored beside it.
Seed dbtest_dek() {
  return {"INSERT INTO TP_DEK (DEK_BIN, DEK_ESTADO, DEK_TAG_DEK, DEK_KEY_1, DEK_CHK_VAL1) VALUES "
          "(?, 'A', ?, ?, ?)",
          {text("4567"), text("U"), text("0123456789ABCDEF"), text("AAAAAAAAAAAAAAAA")}};
}

// Adds nothing to the fixture. The separate name lets the suite be instantiated once per backend
// near the end of the tests.
class ManagerTest : public DbTest {};

TEST_P(ManagerTest, AuditRowCarriesItsValues) {
  // The quote, the semicolon and the comment dashes would break or end a statement built by
  // joining strings, so the row can match only if the values reach the database intact. The text
  // has no '|', because the row check below uses that character as the column separator.
  const char *desc = "GENFIR - it's; DROP TABLE TP_LOG; -- [x]";
  EXPECT_EQ(db->log('I', desc, "op'user", "TP_LOG"), 0);
  auto r = b.rows("SELECT LOG_ACCION, LOG_DESCRIPCION, LOG_USUARIO, LOG_TABLA, LOG_IP, LOG_PC, "
                  "LOG_FECHA FROM TP_LOG",
                  7);
  ASSERT_EQ(r.size(), 1u);
  std::string want = std::string("I|") + desc + "|op'user|TP_LOG|";
  // rfind with position 0 is a starts-with test. The columns after this prefix vary by machine and
  // time, so they are checked by shape instead of value.
  EXPECT_EQ(r[0].rfind(want, 0), 0u) << r[0];
  // Address, host name and the server's time are filled in.
  std::string rest = r[0].substr(want.size());
  EXPECT_GE(std::count(rest.begin(), rest.end(), '|'), 2);
  // Three columns are left, joined by two bars. An empty host name would give two adjacent bars,
  // and an empty date would leave a bar at the end.
  EXPECT_EQ(rest.find("||"), std::string::npos) << rest;
  EXPECT_NE(rest.back(), '|');
  std::string log = b.log_text();
  EXPECT_NE(log.find("Sentencia: [INSERT INTO TP_LOG"), std::string::npos);
  EXPECT_NE(log.find("1 Row inserted in table TP_LOG"), std::string::npos);
  EXPECT_EQ(db->numTx(), 0);
}

// Every operation while disconnected: 122, nothing latched, no audit row.
TEST_P(ManagerTest, DisconnectedOperationsGive122AndWriteNothing) {
  // The second call finds nothing to close and must still give 0, so disconnecting twice is
  // allowed.
  EXPECT_EQ(db->disconnect(), 0);
  EXPECT_EQ(db->disconnect(), 0);
  EXPECT_FALSE(db->isConnected());
  char text[2049], check[64];
  char type;
  int n = 0, o = 0, l = 0;
  unsigned char bytes[64];
  const char *d = "20240101000000";
  // A braced list is evaluated from left to right, so the calls run one after another on the same
  // buffers. The lookups that accept a null date are called both with null and with a date, to
  // cover both forms.
  int results[] = {
      db->log('I', "x", "u", "TP_LOG"),
      db->getHSMIndexKey("BANK", 1),
      db->getErrorMessage(0, text, &o, &l),
      db->getPKIKey("BANK", 1, &type, text, &n),
      db->getPKIKeyFromTh("BANK", 1, d, &type, text, &n),
      db->getDEKKey("4567", nullptr, text, check),
      db->getDEKKey("4567", d, text, check),
      db->getDEKKeyFromTh("4567", d, text, check),
      db->getDEKKeyAndLength("4567", nullptr, text, &n, check),
      db->getAuthenticationData("SRC", nullptr, text),
      db->getAuthenticationData("SRC", d, text),
      db->getAuthenticationDataFromTh("SRC", d, text),
      db->updateHsmPrivateKeyIndex("BANK", 2, 1),
  };
  for (int r : results) EXPECT_EQ(r, 122);
  // Kept out of the list because it reports the missing connection as -1, not 122.
  EXPECT_EQ(db->getPKIKeyBin("BANK", 1, nullptr, bytes, &n), -1);
  // Being disconnected does not count as a database failure here. A failing statement, by
  // contrast, sets the latch to 99.
  EXPECT_EQ(latched(), 0);
  EXPECT_EQ(db->numTx(), 0);
  // The count still works while the manager is disconnected, because it goes through the backend
  // helper and not through db.
  EXPECT_EQ(b.count("TP_LOG"), 0);
  EXPECT_NE(b.log_text().find("Error, no existe una conexion con la Base de Datos"),
            std::string::npos);
  // A fresh connect brings it back.
  ASSERT_EQ(b.connect(*db), 0);
  EXPECT_EQ(db->getErrorMessage(0, text, &o, &l), 0);
}

TEST_P(ManagerTest, ReconnectWithoutLiveOperationsDoesNotWait) {
  // Connecting an already connected manager is a full reconnect: it reports the live count,
  // disconnects and connects again. With a count of 0 the wait line is still logged, as NumTx [0].
  ASSERT_EQ(b.connect(*db), 0);
  EXPECT_TRUE(db->isConnected());
  std::string log = b.log_text();
  EXPECT_NE(log.find("Esperando que conexiones vivas terminen. NumTx [0].."), std::string::npos);
  EXPECT_NE(log.find("Desconectando de la Base de datos.."), std::string::npos);
  EXPECT_NE(log.find("Actualizando conexion a la Base de datos.."), std::string::npos);
  EXPECT_NE(log.find("Conexion a la Base de datos Exitosa.."), std::string::npos);
}

// A live operation that never ends: the reconnect goes ahead after its wait
// and forces the count to 0; the operation's late end leaves it there.
// Operations started during the reconnect wait for it and then run on the
// new connection.
TEST_P(ManagerTest, ReconnectWaitsForLiveOperationThenGoesAhead) {
  // Raises the live count by hand without running a statement, which imitates an operation that is
  // stuck.
  db->beginOperation();
  ASSERT_EQ(db->numTx(), 1);
  // -100 is none of the results expected from connect, so a thread that never stored its result
  // would not pass for a success.
  std::atomic<int> reconnectRc{-100};
  // connect blocks while it waits for the live count, so it needs its own thread while the test
  // goes on.
  std::thread reconnect([&] { reconnectRc = b.connect(*db); });
  // Wait (without timing anything) until the reconnect has started waiting.
  for (int i = 0; i < 2000 && b.log_text().find("NumTx [1]") == std::string::npos; ++i)
    platform::sleep_ms(5);
  // The loop polls up to 2000 times at 5 ms, about ten seconds plus the time to read the log. The
  // lookup must not start before this line is logged, or it could run ahead of the reconnect.
  ASSERT_NE(b.log_text().find("Esperando que conexiones vivas terminen. NumTx [1].."),
            std::string::npos);
  // The lookup keeps its buffers inside the thread and hands back only its result, which is read
  // after the join.
  std::atomic<int> lookupRc{-100};
  std::thread lookup([&] {
    char text[300];
    int o, l;
    lookupRc = db->getErrorMessage(0, text, &o, &l);
  });
  reconnect.join();
  lookup.join();
  EXPECT_EQ(reconnectRc.load(), 0);
  EXPECT_EQ(lookupRc.load(), 0);
  EXPECT_TRUE(db->isConnected());
  EXPECT_EQ(db->numTx(), 0);
  // The count went from 1 to 0 by force, so this end has no matching begin left. Going down to -1
  // would spoil the count for later operations.
  db->endOperation();
  EXPECT_EQ(db->numTx(), 0);
  // The lookup started during the reconnect ran after it.
  std::string log = b.log_text();
  // Positions in the log text stand for time: a smaller offset means an earlier line.
  EXPECT_LT(log.find("Conexion a la Base de datos Exitosa.."),
            log.find("Se obtuvo la descripcion"));
  // The one audit row belongs to the lookup. Neither the reconnect nor the hand-made operation
  // adds one.
  EXPECT_EQ(b.count("TP_LOG"), 1);
}

// An operation that ends during the wait lets the reconnect go on.
TEST_P(ManagerTest, ReconnectGoesOnWhenLiveOperationEnds) {
  db->beginOperation();
  std::atomic<int> reconnectRc{-100};
  std::thread reconnect([&] { reconnectRc = b.connect(*db); });
  // Ending the operation before the reconnect has seen it would leave nothing to wait for, so the
  // log is polled until it shows a count of 1.
  for (int i = 0; i < 2000 && b.log_text().find("NumTx [1]") == std::string::npos; ++i)
    platform::sleep_ms(5);
  // Takes the count from 1 to 0 while the reconnect waits. No forced reset is needed in this case.
  db->endOperation();
  reconnect.join();
  EXPECT_EQ(reconnectRc.load(), 0);
  EXPECT_EQ(db->numTx(), 0);
  EXPECT_TRUE(db->isConnected());
}

// A reconnect that fails (wrong password; for SQLite a missing file) gives
// 121 and leaves the manager disconnected; the password is in no log line.
TEST_P(ManagerTest, FailedReconnectLeavesManagerDisconnected) {
  // An unusual string, so that finding it in the log can only mean that the password was written
  // there.
  const std::string wrong = "Wr0ng-S3cret-Pa55";
  int rc;
  // A SQLite file does not check a password, so the failure has to come from the path. The wrong
  // password is passed all the same, which lets the log checks below hold for both backends.
  if (b.sqlite()) {
    std::string none = testsys::driver_path(testsys::join(b.dir, "none.db"));
    rc = db->connect(b.server.c_str(), none.c_str(), b.user.c_str(), wrong.c_str());
  } else {
    rc = b.connect(*db, wrong);
  }
  EXPECT_EQ(rc, 121);
  EXPECT_FALSE(db->isConnected());
  EXPECT_EQ(db->numTx(), 0);
  char text[300];
  int o, l;
  // The failed connect leaves the same state as a disconnect: lookups give 122 and do not try to
  // connect by themselves.
  EXPECT_EQ(db->getErrorMessage(0, text, &o, &l), 122);
  std::string log = b.log_text();
  EXPECT_NE(log.find("OLE DB Error Record dump for hr = 0x80004005"), std::string::npos);
  EXPECT_NE(log.find("Row #:    0 Source: \""), std::string::npos);
  EXPECT_NE(log.find("OLE DB Error Record dump end"), std::string::npos);
  EXPECT_NE(log.find("Password[****]"), std::string::npos);
  // Both passwords are searched for: the one just refused and the good one used by earlier and
  // later connects.
  EXPECT_EQ(log.find(wrong), std::string::npos);
  EXPECT_EQ(log.find(b.password), std::string::npos);
  // Good values connect again at once.
  EXPECT_EQ(b.connect(*db), 0);
  EXPECT_EQ(db->getErrorMessage(0, text, &o, &l), 0);
}

// A failing statement: -1 or 98, the database latch set, the records dumped.
TEST_P(ManagerTest, StatementFailureIsLatchedAndDumped) {
  // With the table renamed the lookup fails in the database while the connection stays up. The
  // name is put back right after the call, before the checks, so a failed check does not leave the
  // table missing.
  ASSERT_TRUE(b.exec("ALTER TABLE TP_DEK RENAME TO TP_DEK_AWAY"));
  char key[50] = "keep", check[49] = "keep";
  int rc = db->getDEKKey("4567", nullptr, key, check);
  ASSERT_TRUE(b.exec("ALTER TABLE TP_DEK_AWAY RENAME TO TP_DEK"));
  // The result depends on the state that the driver reports. A missing table gives 98 when
  // reported as 42S02 or 42P01, and -1 when reported as the general HY000.
  EXPECT_TRUE(rc == -1 || rc == 98) << rc;
  // Output buffers are not written on failure, so the caller's earlier text survives.
  EXPECT_STREQ(key, "keep");
  EXPECT_EQ(latched(), 99);
  EXPECT_EQ(db->numTx(), 0);
  EXPECT_EQ(b.count("TP_LOG"), 0);
  std::string log = b.log_text();
  EXPECT_NE(log.find("OLE DB Error Record dump for hr = 0x"), std::string::npos);
  EXPECT_NE(log.find("Help File: \"(null)\""), std::string::npos);
  EXPECT_NE(log.find("GUID: {00000000-0000-0000-0000-000000000000}"), std::string::npos);
  EXPECT_NE(log.find("OLE DB Error Record dump end"), std::string::npos);
  // The connection is still good.
  ASSERT_TRUE(b.exec(dbtest_dek()));
  // The same lookup now works without a reconnect, so a failed statement does not cost the
  // connection.
  EXPECT_EQ(db->getDEKKey("4567", nullptr, key, check), 0);
}

// The server ends the session under the manager: the next lookup fails
// with -1 or 98 and the dump, the export would end with 99, and a connect
// brings the database back.
TEST_P(ManagerTest, SessionEndedByTheServer) {
  if (b.sqlite()) GTEST_SKIP() << "a SQLite file has no server session";
  ASSERT_TRUE(b.exec(dbtest_dek()));
  char key[50] = "keep", check[49] = "keep";
  ASSERT_EQ(db->getDEKKey("4567", nullptr, key, check), 0);
  // Ends the other sessions on this database, the manager's among them. The helper's own session
  // is excluded by its pid, otherwise the query would cut itself off before returning its rows.
  auto killed = b.rows("SELECT CAST(pg_terminate_backend(pid) AS text) FROM pg_stat_activity "
                       "WHERE datname = current_database() AND pid <> pg_backend_pid()",
                       1);
  ASSERT_FALSE(killed.empty());
  // The first lookup filled the buffer with the key, so the marker is set again to show that the
  // failing call leaves it alone.
  std::strcpy(key, "keep");
  int rc = db->getDEKKey("4567", nullptr, key, check);
  EXPECT_TRUE(rc == -1 || rc == 98) << rc;
  EXPECT_STREQ(key, "keep");
  EXPECT_EQ(latched(), 99);
  EXPECT_EQ(db->numTx(), 0);
  EXPECT_NE(b.log_text().find("OLE DB Error Record dump end"), std::string::npos);
  ASSERT_EQ(b.connect(*db), 0);
  EXPECT_EQ(db->getDEKKey("4567", nullptr, key, check), 0);
  EXPECT_STREQ(key, "0123456789ABCDEF");
}

// DBReconnect=1: a session ended by the server is renewed. A lookup that
// meets the loss runs once more on a new session within the same call; an
// audit row is never run again (its commit may have happened unseen): it
// fails, and the next one goes to a new session. With one session and with
// several.
TEST_P(ManagerTest, SessionEndedByTheServerIsRenewedWithDBReconnect) {
  if (b.sqlite()) GTEST_SKIP() << "a SQLite file has no server session";
  ASSERT_TRUE(b.exec(dbtest_dek()));
  struct Restore {
    ~Restore() {
      tolvex::edit_config([](TolvexConfig &c) {
        c.dbReconnect = 0;
        c.dbConnections = 1;
      });
    }
  } restore;
  // Ends the client sessions that began since `since` (the server's clock):
  // the manager's. A session closed just before may still be listed while
  // its backend exits, and an autovacuum worker may be on the database.
  std::string since;
  auto terminate = [&] {
    return b.rows(
        "SELECT CAST(pg_terminate_backend(pid) AS text) FROM pg_stat_activity "
        "WHERE datname = current_database() AND pid <> pg_backend_pid() "
        "AND backend_type = 'client backend' AND backend_start >= CAST('" +
            since + "' AS timestamptz)",
        1);
  };
  for (int sessions : {1, 3}) {
    SCOPED_TRACE(sessions);
    tolvex::edit_config([&](TolvexConfig &c) {
      c.dbReconnect = 1;
      c.dbConnections = sessions;
    });
    db->disconnect();
    const std::vector<std::string> now = b.rows("SELECT CAST(clock_timestamp() AS text)", 1);
    ASSERT_EQ(now.size(), 1u);
    since = now[0];
    ASSERT_EQ(b.connect(*db), 0);
    const int rowsBefore = b.count("TP_LOG");
    char key[50] = "", check[49] = "";
    ASSERT_EQ(db->getDEKKey("4567", nullptr, key, check), 0);
    ASSERT_EQ(terminate().size(), static_cast<std::size_t>(sessions));
    // Every session is gone: each lookup renews the one it takes.
    for (int i = 0; i < sessions; ++i) {
      std::strcpy(key, "keep");
      EXPECT_EQ(db->getDEKKey("4567", nullptr, key, check), 0);
      EXPECT_STREQ(key, "0123456789ABCDEF");
      EXPECT_EQ(latched(), 0);
    }
    EXPECT_EQ(b.count("TP_LOG"), rowsBefore + 1 + sessions);

    ASSERT_FALSE(terminate().empty());
    int rc = 0;
    for (int i = 0; i < sessions && rc == 0; ++i) rc = db->log('I', "in doubt", "op", "TP_LOG");
    EXPECT_TRUE(rc == -1 || rc == 98) << rc;
    EXPECT_EQ(latched(), 99);
    EXPECT_EQ(db->log('I', "after", "op", "TP_LOG"), 0);
    EXPECT_EQ(db->numTx(), 0);
  }
  const std::string log = b.log_text();
  EXPECT_NE(log.find("Sesion con la Base de datos perdida"), std::string::npos);
  EXPECT_NE(log.find("Sesion con la Base de datos renovada"), std::string::npos);
}

// Lookups from many threads on the one connection.
TEST_P(ManagerTest, ConcurrentLookupsOnOneConnection) {
  ASSERT_TRUE(b.exec(dbtest_dek()));
  // The threads count their failures here and the main thread checks the total after the joins.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        char key[50] = "", check[49] = "", text[300];
        int o, l;
        if (db->getDEKKey("4567", nullptr, key, check) != 0 || std::string(key) != "0123456789ABCDEF")
          ++bad;
        if (db->getErrorMessage(0, text, &o, &l) != 0) ++bad;
      }
      clearLatches();
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(db->numTx(), 0);
  // Each successful lookup writes one audit row: 6 threads with 20 rounds of 2 lookups give 240. A
  // smaller count would mean that rows were lost between threads.
  EXPECT_EQ(b.count("TP_LOG"), 6 * 20 * 2);
}

INSTANTIATE_TEST_SUITE_P(Db, ManagerTest, ::testing::ValuesIn(backends()), backend_name);

TEST(ConvertToDateTime126, Cases) {
  // Fourteen characters are needed and are copied by position, without a check that they are
  // digits. Anything after them is ignored and the milliseconds are fixed at .000. Thirteen
  // characters give 98 and leave the output as it was.
  struct Case {
    const char *in;
    int rc;
    const char *out;
  } cases[] = {
      {"20240630235959", 0, "2024-06-30 23:59:59.000"},
      {"20240630235959123XYZ", 0, "2024-06-30 23:59:59.000"},
      {"abcdefghijklmn", 0, "abcd-ef-gh ij:kl:mn.000"},
      {"2024063023595", 98, "untouched"},
      {"", 98, "untouched"},
  };
  for (const Case &c : cases) {
    // The result has 23 characters and a terminating zero, which fills the 24 bytes exactly.
    char out[24] = "untouched";
    EXPECT_EQ(OleDBManager::convertToDateTime126(c.in, out), c.rc) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

TEST(OdbcStatus, StatesMapToGenericOrOtherFailure) {
  using namespace tolvex::db;
  // The first two characters of a state do not decide the result: HY000 and HYT00 give -1, but
  // HY024 gives 98. Lost connections, timeouts and serialization failures are among the -1 states,
  // while a missing table or a broken constraint gives 98.
  struct Case {
    const char *state;
    int result;
  } cases[] = {{"HY000", -1}, {"08S01", -1}, {"08001", -1}, {"HYT00", -1}, {"40001", -1},
               {"IM002", -1}, {"57P01", -1}, {"42S02", 98}, {"42P01", 98}, {"22001", 98},
               {"23000", 98}, {"HY024", 98}, {"07002", 98}};
  for (const Case &c : cases)
    EXPECT_EQ(result_for_status(status_for_sqlstate(c.state)), c.result) << c.state;
}

TEST(OdbcConnectionString, ValuesAreQuotedOrRefused) {
  using namespace tolvex::db;
  ConnectSettings s;
  s.dialect = Dialect::kPostgreSql;
  s.driver = "PostgreSQL Unicode";
  s.server = "db.example:5433";
  s.database = "keys";
  s.user = "tolvex";
  s.password = "a;b}c";
  std::string cs, bad;
  ASSERT_TRUE(build_connection_string(s, &cs, &bad));
  EXPECT_EQ(cs, "DRIVER=PostgreSQL Unicode;Server=db.example;Port=5433;Database=keys;Uid=tolvex;"
                "Pwd={a;b}}c};UseServerSidePrepare=1;UseDeclareFetch=0;");
  EXPECT_EQ(scrub(cs, ""), "DRIVER=PostgreSQL Unicode;Server=db.example;Port=5433;Database=keys;"
                           "Uid=tolvex;Pwd=****;UseServerSidePrepare=1;UseDeclareFetch=0;");
  s.dialect = Dialect::kSqlServer;
  s.server = "sql1,1433";
  s.integrated = true;
  ASSERT_TRUE(build_connection_string(s, &cs, &bad));
  EXPECT_EQ(cs, "DRIVER=PostgreSQL Unicode;Server=sql1,1433;Database=keys;Trusted_Connection=yes;");
  s.dialect = Dialect::kSqlite;
  s.database = "/data/k;1.db";
  EXPECT_FALSE(build_connection_string(s, &cs, &bad));
  EXPECT_EQ(bad, "Database");
  EXPECT_EQ(scrub("login failed for S3cret (S3cret)", "S3cret"), "login failed for **** (****)");
}

TEST(OdbcText, Latin1RoundTrip) {
  using namespace tolvex::db;
  // The literal is split after \xF3 because the d of "digo" is a hex digit and would be read as
  // part of the escape.
  std::string text = "C\xF3" "digo \x80 \xE1\xE9\xED\xF3\xFA\xF1 \x9F";
  std::vector<SQLWCHAR> w = to_wide(text);
  EXPECT_EQ(static_cast<unsigned>(w[1]), 0xF3u);
  // Byte 0x80 becomes U+20AC, the euro sign, as in Windows-1252; plain Latin-1 would keep it as
  // 0x80.
  EXPECT_EQ(static_cast<unsigned>(w[7]), 0x20ACu);
  // The wide text ends with a zero, which is left out of the length.
  EXPECT_EQ(from_wide(w.data(), w.size() - 1), text);
  // A character with no single-byte form comes back as a question mark, and the text after it is
  // kept.
  SQLWCHAR other[] = {0x4E2D, 'a', 0};
  EXPECT_EQ(from_wide(other, 2), "?a");
}

}  // namespace
}  // namespace dbtest

namespace dbtest {
namespace {

// The three statement tables agree: every statement of every dialect takes
// the same parameters in the same number.
TEST(Dialects, SameParameterMarkersInEveryDialect) {
  using namespace tolvex::db;
  // Indexed by the Stmt value, so the order must follow the enum. Adding a statement without a
  // number here stops the build at the assertion below.
  const int expected[] = {6, 2, 1, 2, 3, 1, 2, 1, 2, 3};
  static_assert(sizeof expected / sizeof expected[0] == static_cast<int>(Stmt::kCount), "");
  for (int i = 0; i < static_cast<int>(Stmt::kCount); ++i) {
    for (Dialect d : {Dialect::kSqlServer, Dialect::kPostgreSql, Dialect::kSqlite}) {
      std::string sql = statement(d, static_cast<Stmt>(i));
      bool quoted = false;
      int marks = 0;
      for (char c : sql) {
        // A question mark inside quotes is plain text and not a parameter. A doubled quote flips
        // the flag twice, so the scan stays inside the literal.
        if (c == '\'') quoted = !quoted;
        if (c == '?' && !quoted) ++marks;
      }
      EXPECT_EQ(marks, expected[i]) << dialect_name(d) << ": " << sql;
    }
  }
}

// Sessions of one server (one recipe, reached through port on the loopback
// address), each lost, renewed by a thread each; the first caller starts
// alone and the others once its connect has reached the server.
struct LostSessions {
  static constexpr int kCallers = 4;
  std::shared_ptr<tolvex::db::SessionRecipe> recipe = std::make_shared<tolvex::db::SessionRecipe>();
  std::vector<OdbcConnection> lost{kCallers};
  std::vector<long> status = std::vector<long>(kCallers, -1);
  std::vector<std::shared_ptr<OdbcConnection>> fresh{kCallers};
  std::vector<std::thread> callers;

  bool make(int port, std::string *why) {
    tolvex::db::ConnectSettings cs;
    cs.dialect = tolvex::db::Dialect::kPostgreSql;
    cs.driver = env("TOLVEX_TEST_PG_DRIVER");
    cs.server = "127.0.0.1:" + std::to_string(port);
    cs.database = postgres_configured() ? env("TOLVEX_TEST_PG_DB") : "tolvex";
    cs.user = postgres_configured() ? env("TOLVEX_TEST_PG_USER") : "tolvex";
    cs.password = postgres_configured() ? env("TOLVEX_TEST_PG_PASSWORD") : "unused-Pa55";
    if (!tolvex::db::build_connection_string(cs, &recipe->connectionString, why)) return false;
    recipe->password = cs.password;
    for (auto &c : lost) {
      c.dialect = cs.dialect;
      c.recipe = recipe;
      c.loginTimeoutSec = tolvex::db::kDbHostConnectSec;
    }
    return true;
  }
  void renew(int i) {
    tolvex::db::Diagnostics diag;
    status[i] = tolvex::db::open_like(diag, lost[i], &fresh[i]);
  }
  // Starts the first caller; true once accepted counts its connection.
  bool start_first(const std::atomic<int> &accepted) {
    callers.emplace_back(&LostSessions::renew, this, 0);
    for (int waited = 0; accepted == 0 && waited < 30000; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return accepted == 1;
  }
  void start_others() {
    for (int i = 1; i < kCallers; ++i) callers.emplace_back(&LostSessions::renew, this, i);
  }
  void join() {
    for (auto &t : callers) t.join();
    callers.clear();
  }
};

// A server on the loopback address that takes connections and keeps them:
// silent, or passing them on to the port `to` once `pass` is set (the
// connections taken before then wait).
class HeldServer {
 public:
  explicit HeldServer(int to = 0) : to_(to) {
    listener_ = testsys::listen_loopback(false, &port_);
    if (listener_ != testsys::kNoSock) thread_ = std::thread([this] { serve(); });
  }
  ~HeldServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto &t : pumps_) t.join();
    testsys::close_sock(listener_);
  }
  int port() const { return listener_ == testsys::kNoSock ? 0 : port_; }
  std::atomic<int> accepted{0};
  std::atomic<bool> pass{false};

 private:
  void serve() {
    while (!stop_) {
      if (!testsys::wait_readable(listener_, 20)) continue;
      testsys::Sock c = testsys::accept_conn(listener_);
      if (c == testsys::kNoSock) continue;
      ++accepted;
      pumps_.emplace_back([this, c] { pump(c); });
    }
  }
  // Holds c until pass (or the end), then copies bytes both ways.
  void pump(testsys::Sock c) {
    while (!stop_ && !(pass && to_ != 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    testsys::Sock s = stop_ ? testsys::kNoSock : testsys::connect_loopback(to_);
    char buf[8192];
    for (bool open = s != testsys::kNoSock; open && !stop_;) {
      for (auto [from, into] : {std::pair{c, s}, std::pair{s, c}}) {
        if (!open || !testsys::wait_readable(from, 5)) continue;
        long n = testsys::recv_some(from, buf, sizeof buf);
        open = n > 0 && testsys::send_some(into, buf, static_cast<std::size_t>(n)) == n;
      }
    }
    if (s != testsys::kNoSock) testsys::close_sock(s);
    testsys::close_sock(c);
  }
  int to_, port_ = 0;
  testsys::Sock listener_ = testsys::kNoSock;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> pumps_;
};

// Sessions of one server lost together, the server now silent (it takes
// the connection and never answers): the callers renewing them share one
// connect and its failure instead of each waiting a whole connect bound in
// turn.
TEST(SessionRenewal, CallersWaitingForOneRenewalShareItsFailure) {
  if (env("TOLVEX_TEST_PG_DRIVER").empty()) GTEST_SKIP() << "TOLVEX_TEST_PG_DRIVER not set";
  HeldServer silent;
  ASSERT_NE(silent.port(), 0);
  LostSessions s;
  std::string why;
  ASSERT_TRUE(s.make(silent.port(), &why)) << why;
  const unsigned long before = tolvex::db::renewals_started();
  ASSERT_TRUE(s.start_first(silent.accepted)) << "the first renewal did not reach the server";
  s.start_others();
  s.join();
  for (int i = 0; i < LostSessions::kCallers; ++i) EXPECT_NE(s.status[i], 0) << i;
  EXPECT_EQ(tolvex::db::renewals_started() - before, 1u);
  EXPECT_EQ(silent.accepted, 1) << "each caller connected in turn";
}

// The first renewal held at the server until every other caller waits for
// it, then let through: each waiting caller opens a session of its own, one
// renewal after another.
TEST(SessionRenewal, CallersWaitingForASucceededRenewalOpenTheirOwn) {
  if (!postgres_configured()) GTEST_SKIP() << "TOLVEX_TEST_PG_* not set";
  HeldServer held(std::atoi(env("TOLVEX_TEST_PG_PORT").c_str()));
  ASSERT_NE(held.port(), 0);
  LostSessions s;
  std::string why;
  ASSERT_TRUE(s.make(held.port(), &why)) << why;
  const unsigned long before = tolvex::db::renewals_started();
  ASSERT_TRUE(s.start_first(held.accepted)) << "the first renewal did not reach the server";
  s.start_others();
  for (int waited = 0;
       tolvex::db::renewals_waiting() < LostSessions::kCallers - 1 && waited < 30000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(tolvex::db::renewals_waiting(), LostSessions::kCallers - 1);
  held.pass = true;
  s.join();
  for (int i = 0; i < LostSessions::kCallers; ++i) {
    EXPECT_EQ(s.status[i], 0) << i;
    EXPECT_NE(s.fresh[i], nullptr) << i;
  }
  EXPECT_EQ(tolvex::db::renewals_started() - before,
            static_cast<unsigned long>(LostSessions::kCallers));
  EXPECT_EQ(held.accepted, LostSessions::kCallers);
}

TEST(ErrorDump, NoRecordsAndNoStatus) {
  std::string tmpl = testsys::make_temp_dir("tvdl");
  ASSERT_FALSE(tmpl.empty());
  log_set_work_dir(tmpl.c_str());
  log_set_level('D');
  log_reset_file();
  OleDBManager db;
  db.showLastErrorMessage(0);
  log_reset_file();
  std::string log = logs_in(tmpl);
  EXPECT_EQ(log.find("OLE DB Error Record dump for hr"), std::string::npos);
  EXPECT_NE(log.find("No OLE DB Error Information found: hr = 0x80004005"), std::string::npos);
  testsys::remove_tree(tmpl);
}

}  // namespace
}  // namespace dbtest
