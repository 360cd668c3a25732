// The database through the exports: the start-up connection, the connect
// export and the error texts, over a SQLite file (and PostgreSQL for the
// connect export when configured).
#include <cstring>
#include <string>

#include "backend.h"
#include "config/ini_env.h"
#include "TolvexWin32/TolvexWin32.h"
#include "codes.h"
#include "tolvex.h"

namespace dbtest {
namespace {

class Facade : public testenv::IniEnv {
 protected:
  void SetUp() override {
    IniEnv::SetUp();
    // DBName holds 31 characters: the file lives in a short directory.
    short_ = testsys::make_temp_dir("tvf");
    ASSERT_FALSE(short_.empty());
    ASSERT_TRUE(testsys::make_key_db(testsys::join(short_, "k.db")));
    file_ = testsys::driver_path(testsys::join(short_, "k.db"));
    ASSERT_LT(file_.size(), sizeof(TolvexConfig{}.dbName));
  }
  void TearDown() override {
    tolvex_stop();
    clearLatches();
    testsys::remove_tree(short_);
    IniEnv::TearDown();
  }
  testenv::Ini sqlite_ini(const std::string &file, bool atStartUp) {
    testenv::Ini ini = testenv::valid_ini();
    testenv::set_key(ini, "Database", "DBConnectAtStartUp", atStartUp ? "1" : "0");
    testenv::set_key(ini, "Database", "DBName", file);
    testenv::set_key(ini, "Database", "DBDriver", kSqliteDriver);
    testenv::set_key(ini, "Database", "DBDialect", "sqlite");
    return ini;
  }
  static std::string error_text(int code, int *rc) {
    char text[1024];
    std::memset(text, 'u', sizeof text);
    text[sizeof text - 1] = '\0';
    int origin = -1, level = -1;
    *rc = tolvex_get_error_message(code, &origin, &level, text);
    return text;
  }
  // A database file that does not exist, as the driver names it.
  std::string none_db() const { return testsys::driver_path(testsys::join(short_, "none.db")); }
  std::string short_, file_;
};

TEST_F(Facade, StartUpConnectsAndErrorTextsComeFromTheDatabase) {
  // The driver by its registered name; the dialect follows from it.
  testenv::Ini ini = sqlite_ini(file_, true);
  testenv::set_key(ini, "Database", "DBDriver", "SQLite3");
  testenv::set_key(ini, "Database", "DBDialect", "", true);
  write_ini("cwd", ini);
  ASSERT_EQ(tolvex_init(), 0);
  int rc = -1;
  EXPECT_EQ(error_text(0, &rc), "Operacion realizada con exito");
  EXPECT_EQ(rc, 0);
  std::string text122 = error_text(122, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(text122.empty());
  EXPECT_NE(text122[0], 'u');
  // A code with no text: the lookup's code reaches the caller.
  std::string untouched = error_text(4242, &rc);
  EXPECT_EQ(rc, 137);
  EXPECT_EQ(untouched[0], 'u');
  std::string log = log_text();
  EXPECT_NE(log.find("Conectando a la Base de datos.."), std::string::npos);
  EXPECT_NE(log.find("Conexion a la Base de datos Exitosa.."), std::string::npos);
  EXPECT_NE(log.find("Mensaje de error [Operacion realizada con exito]"), std::string::npos);
}

TEST_F(Facade, FailedStartUpThenConnectExport) {
  write_ini("cwd", sqlite_ini(none_db(), true));
  EXPECT_EQ(tolvex_init(), 121);
  int rc = -1;
  error_text(0, &rc);
  EXPECT_EQ(rc, 122);
  char sig[4096];
  int sigLen = -1;
  EXPECT_EQ(tolvex_generate_rsa_signature(6, 4, "data", "BANK", 2, &sigLen, sig), 122);

  EXPECT_EQ(tolvex_db_connect("localhost", file_.c_str(), "operador", "x"), 0);
  EXPECT_STREQ(tolvex::published_config()->dbUser, "operador");
  EXPECT_EQ(error_text(0, &rc), "Operacion realizada con exito");
  EXPECT_EQ(rc, 0);
  // The audit rows carry the user of the connect export.
  Backend side;
  side.dialect = "sqlite";
  tolvex::db::ConnectSettings s;
  s.dialect = tolvex::db::Dialect::kSqlite;
  s.driver = kSqliteDriver;
  s.database = file_;
  std::string cs, bad;
  ASSERT_TRUE(tolvex::db::build_connection_string(s, &cs, &bad));
  side.side = std::make_shared<OdbcConnection>();
  ASSERT_EQ(tolvex::db::open_connection(*side.side, cs, ""), 0);
  auto rows = side.rows("SELECT LOG_USUARIO, LOG_TABLA FROM TP_LOG", 2);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "operador|TP_ERROR");

  // A failing connect after a good one leaves the library without database.
  EXPECT_EQ(tolvex_db_connect("localhost", none_db().c_str(), "operador", "x"),
            121);
  error_text(0, &rc);
  EXPECT_EQ(rc, 122);
  EXPECT_EQ(tolvex_generate_rsa_signature(6, 4, "data", "BANK", 2, &sigLen, sig), 122);
}

TEST_F(Facade, ConnectExportToPostgreSql) {
  if (!postgres_configured()) GTEST_SKIP() << "TOLVEX_TEST_PG_* not set";
  testenv::Ini ini = testenv::valid_ini();
  testenv::set_key(ini, "Database", "DBDriver", env("TOLVEX_TEST_PG_DRIVER"));
  write_ini("cwd", ini);
  ASSERT_EQ(tolvex_init(), 0);
  Backend pg;
  ASSERT_EQ(pg.open("postgresql"), "");
  pg.side.reset();
  const std::string server = pg.server, db = pg.database, user = pg.user, pass = pg.password;
  EXPECT_EQ(tolvex_db_connect(server.c_str(), db.c_str(), user.c_str(), "not-the-password"), 121);
  int rc = -1;
  error_text(0, &rc);
  EXPECT_EQ(rc, 122);
  EXPECT_EQ(tolvex_db_connect(server.c_str(), db.c_str(), user.c_str(), pass.c_str()), 0);
  EXPECT_EQ(error_text(0, &rc), "Operacion realizada con exito");
  EXPECT_EQ(rc, 0);
  std::string log = log_text();
  EXPECT_EQ(log.find(pass), std::string::npos);
  EXPECT_EQ(log.find("not-the-password"), std::string::npos);
  tolvex_stop();
  pg.close();
}

}  // namespace
}  // namespace dbtest
