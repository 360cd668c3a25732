// [Database] DBHosts and DBReconnect: the list, its refusals with code 112
// and the entry named in the log, the dialects that cannot take it, and the
// connection options the PostgreSQL and SQL Server drivers get from it.
#include <gtest/gtest.h>

#include <string>

#include "Db/odbc_conn.h"
#include "TolvexWin32/config_file.h"
#include "codes.h"
#include "config/ini_env.h"

namespace {

using testenv::Ini;

class DbHosts : public testenv::IniEnv {
 protected:
  int load(const Ini &ini) {
    write_ini("cwd", ini);
    EXPECT_EQ(getConfigFilePath(), 0);
    return initialization();
  }
  static Ini with_hosts(const char *hosts, const char *dialect = "postgresql") {
    Ini ini = testenv::valid_ini();
    testenv::set_key(ini, "Database", "DBDialect", dialect);
    testenv::set_key(ini, "Database", "DBHosts", hosts);
    return ini;
  }
};

// A valid list; DBServer may be left out then. DBReconnect is off unless
// set to 1.
TEST_F(DbHosts, ListAndReconnectLoad) {
  Ini ini = with_hosts(" db-a:5432 , 10.0.0.2:5433,[::1]:5434 ");
  testenv::set_key(ini, "Database", "DBServer", "", true);
  testenv::set_key(ini, "Database", "DBReconnect", "1");
  ASSERT_EQ(load(ini), 0);
  auto cfg = tolvex::published_config();
  ASSERT_EQ(cfg->dbHostCount, 3);
  EXPECT_STREQ(cfg->dbHosts[2].host, "::1");
  EXPECT_EQ(cfg->dbHosts[2].port, 5434);
  EXPECT_EQ(cfg->dbReconnect, 1);

  ASSERT_EQ(load(testenv::valid_ini()), 0);
  EXPECT_EQ(tolvex::published_config()->dbHostCount, 0);
  EXPECT_EQ(tolvex::published_config()->dbReconnect, 0);
  // Without DBHosts, DBServer is required as always.
  Ini noServer = testenv::valid_ini();
  testenv::set_key(noServer, "Database", "DBServer", "", true);
  EXPECT_EQ(load(noServer), tolvex::kCfgDbServer);
}

TEST_F(DbHosts, BadListsGive112AndNameTheEntry) {
  struct Case {
    const char *hosts, *dialect, *logged;
  };
  const Case cases[] = {
      {"", "postgresql", "entrada [] del parametro [DBHosts] no es valida: lista vacia"},
      {"a:1,b:2,c:3,d:4,e:5,f:6,g:7,h:8,i:9", "postgresql", "entrada [i:9] del parametro [DBHosts] no es valida: mas de 8 entradas"},
      {"a:5432,b:0", "postgresql", "entrada [b:0] del parametro [DBHosts] no es valida: puerto incorrecto"},
      {"db-a", "postgresql", "entrada [db-a] del parametro [DBHosts] no es valida: falta el puerto"},
      {"a:5432,A:5432", "postgresql", "entrada [A:5432] del parametro [DBHosts] no es valida: entrada repetida"},
      // Characters that would change the driver's options are refused.
      {"a:5432,b}x:5432", "postgresql", "entrada [b}x:5432] del parametro [DBHosts] no es valida: caracter invalido"},
      {"a=1:5432", "postgresql", "entrada [a=1:5432] del parametro [DBHosts] no es valida: caracter invalido"},
      {"a':5432", "postgresql", "no es valida: caracter invalido en el host"},
      {"a:5432", "sqlite", "el parametro [DBHosts] no se aplica a SQLite"},
      {"l1:1433,l2:1433", "sqlserver", "SQL Server admite un solo listener"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hosts);
    EXPECT_EQ(load(with_hosts(c.hosts, c.dialect)), tolvex::kCfgDbHosts);
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    EXPECT_EQ(tolvex::published_config()->dbHostCount, 0);
  }
  EXPECT_EQ(load(with_hosts("listener:1433", "sqlserver")), 0);
}

// The PostgreSQL driver gets the list through pqopt (its Port field would
// cut a list of ports) with libpq's read-write target; SQL Server the listener with MultiSubnetFailover.
TEST(DbHostsConnectionString, PassesTheListToTheDriver) {
  tolvex::db::ConnectSettings s;
  s.dialect = tolvex::db::Dialect::kPostgreSql;
  s.server = "ignored:1";
  s.database = "keys";
  s.user = "u";
  s.password = "p";
  HsmEndpoint a{}, b{};
  std::snprintf(a.host, sizeof a.host, "%s", "10.0.0.1");
  a.port = 5432;
  std::snprintf(b.host, sizeof b.host, "%s", "::1");
  b.port = 5433;
  s.hosts = {a, b};
  std::string cs, bad;
  ASSERT_TRUE(tolvex::db::build_connection_string(s, &cs, &bad));
  EXPECT_NE(cs.find("pqopt={host=10.0.0.1,::1 port=5432,5433 target_session_attrs=read-write};"),
            std::string::npos)
      << cs;
  EXPECT_EQ(cs.find("Server="), std::string::npos) << cs;
  EXPECT_EQ(cs.find("Port="), std::string::npos) << cs;

  s.dialect = tolvex::db::Dialect::kSqlServer;
  s.hosts = {a};
  ASSERT_TRUE(tolvex::db::build_connection_string(s, &cs, &bad));
  EXPECT_NE(cs.find("Server=10.0.0.1,5432;"), std::string::npos) << cs;
  EXPECT_NE(cs.find("MultiSubnetFailover=Yes;"), std::string::npos) << cs;
}

}  // namespace
