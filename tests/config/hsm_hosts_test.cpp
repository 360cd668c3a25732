// [HSM] HSMHosts, HSMBalance and HSMRetryAfter: the list replacing
// HSMHost/HSMPort, its refusals with code 111 and the entry named in the
// log, the defaults, and a set no environment variable narrows.
#include <gtest/gtest.h>

#include <string>

#include "TolvexWin32/config_file.h"
#include "codes.h"
#include "config/ini_env.h"
#include "settings/hsm_hosts.h"

namespace {

using testenv::Ini;

class HsmHosts : public testenv::IniEnv {
 protected:
  int load(const Ini &ini) {
    write_ini("cwd", ini);
    EXPECT_EQ(getConfigFilePath(), 0);
    return initialization();
  }
  static Ini with_hosts(const char *hosts) {
    Ini ini = testenv::valid_ini();
    testenv::set_key(ini, "HSM", "HSMHosts", hosts);
    return ini;
  }
  std::string endpoint(int i) const {
    const HsmEndpoint &e = tolvex::published_config()->hsmHosts[i];
    return std::string(e.host) + ":" + std::to_string(e.port);
  }
};

// A valid list replaces HSMHost/HSMPort, which need not be present then.
TEST_F(HsmHosts, ListReplacesHostAndPort) {
  Ini ini = with_hosts(" hsm-a:1500 , 10.0.0.2:65535,[::1]:1501 ");
  testenv::set_key(ini, "HSM", "HSMHost", "", true);
  testenv::set_key(ini, "HSM", "HSMPort", "", true);
  ASSERT_EQ(load(ini), 0);
  auto cfg = tolvex::published_config();
  ASSERT_EQ(cfg->hsmHostCount, 3);
  EXPECT_EQ(endpoint(0), "hsm-a:1500");
  EXPECT_EQ(endpoint(1), "10.0.0.2:65535");
  EXPECT_EQ(endpoint(2), "::1:1501");
  HsmEndpoint eps[TolvexConfig::kMaxHsmHosts];
  EXPECT_EQ(tolvex::hsm_endpoints(*cfg, eps), 3);
  EXPECT_EQ(cfg->hsmBalance, kHsmFailover);
  EXPECT_EQ(cfg->hsmRetryAfterSec, 5);

  // HSMHost/HSMPort show the first member, its port read unsigned as the
  // endpoints read it, also above 32767.
  ASSERT_EQ(load(with_hosts("hsm-a:40000,hsm-b:1500")), 0);
  cfg = tolvex::published_config();
  EXPECT_STREQ(cfg->hsmHost, "hsm-a");
  EXPECT_EQ(static_cast<std::uint16_t>(cfg->hsmPort), 40000);

  // Without the list the set is the one HSMHost/HSMPort, as always.
  ASSERT_EQ(load(testenv::valid_ini()), 0);
  cfg = tolvex::published_config();
  EXPECT_EQ(cfg->hsmHostCount, 0);
  ASSERT_EQ(tolvex::hsm_endpoints(*cfg, eps), 1);
  EXPECT_STREQ(eps[0].host, "127.0.0.1");
  EXPECT_EQ(eps[0].port, 1500);
}

TEST_F(HsmHosts, BadListsGive111AndNameTheEntry) {
  struct Case {
    const char *hosts;
    const char *logged;  // the entry and reason of the log line
  };
  const Case cases[] = {
      {"", "entrada [] del parametro [HSMHosts] no es valida: lista vacia"},
      {" , ", "entrada [] del parametro [HSMHosts] no es valida: entrada vacia"},
      {"a:1,b:2,c:3,d:4,e:5,f:6,g:7,h:8,i:9",
       "entrada [i:9] del parametro [HSMHosts] no es valida: mas de 8 entradas"},
      {"a:1500,b:0", "entrada [b:0] del parametro [HSMHosts] no es valida: puerto incorrecto"},
      {"a:65536", "entrada [a:65536] del parametro [HSMHosts] no es valida: puerto incorrecto"},
      {"a:15x", "entrada [a:15x] del parametro [HSMHosts] no es valida: puerto incorrecto"},
      {"a:", "entrada [a:] del parametro [HSMHosts] no es valida: falta el puerto"},
      {"hsm-a", "entrada [hsm-a] del parametro [HSMHosts] no es valida: falta el puerto"},
      {":1500", "entrada [:1500] del parametro [HSMHosts] no es valida: falta el host"},
      {"::1:1500", "no es valida: una direccion IPv6 va entre corchetes"},
      {"a:1500,,b:1501", "entrada [] del parametro [HSMHosts] no es valida: entrada vacia"},
      {"hsm-a:1500, HSM-A:1500",
       "entrada [HSM-A:1500] del parametro [HSMHosts] no es valida: entrada repetida"},
      {"h o:1500", "entrada [h o:1500] del parametro [HSMHosts] no es valida"},
      // Other separators are named before any reason about the parts.
      {"a:1; b:2", "entrada [a:1; b:2] del parametro [HSMHosts] no es valida: las entradas se "
                   "separan con comas"},
      {"a:1 b:2", "no es valida: las entradas se separan con comas"},
      {"a:1;b:2", "no es valida: las entradas se separan con comas"},
      {"[127.0.0.1]:20001", "no es valida: solo una direccion IPv6 va entre corchetes"},
      {"[hsm-a]:20001", "no es valida: solo una direccion IPv6 va entre corchetes"},
      {"a234567890123456789012345678901234567890123456789012345678901234:1",
       "no es valida: el host excede 63 caracteres"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hosts);
    EXPECT_EQ(load(with_hosts(c.hosts)), tolvex::kCfgHsmHosts);
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    EXPECT_EQ(tolvex::published_config()->hsmHostCount, 0);
  }
  // Eight entries, and one host on two ports, are a valid set.
  EXPECT_EQ(load(with_hosts("a:1,b:2,c:3,d:4,e:5,f:6,g:7,h:8")), 0);
  EXPECT_EQ(load(with_hosts("a:1500,a:1501")), 0);
}

TEST_F(HsmHosts, BalanceAndRetryAfter) {
  struct Case {
    const char *balance, *retry;  // nullptr: key left out
    int wantBalance, wantRetry;
  };
  const Case cases[] = {
      {nullptr, nullptr, kHsmFailover, 5}, {"spread", "1", kHsmSpread, 1},
      {"SPREAD", "86400", kHsmSpread, 86400}, {"failover", "30", kHsmFailover, 30},
      {"round-robin", "0", kHsmFailover, 5}, {"spreadx", "abc", kHsmFailover, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.balance ? c.balance : "<none>");
    Ini ini = with_hosts("a:1500,b:1500");
    if (c.balance) testenv::set_key(ini, "HSM", "HSMBalance", c.balance);
    if (c.retry) testenv::set_key(ini, "HSM", "HSMRetryAfter", c.retry);
    ASSERT_EQ(load(ini), 0);
    EXPECT_EQ(tolvex::published_config()->hsmBalance, c.wantBalance);
    EXPECT_EQ(tolvex::published_config()->hsmRetryAfterSec, c.wantRetry);
  }
  EXPECT_NE(log_text().find("parametro [HSMBalance] no tiene un valor correcto. Se asume [failover]"),
            std::string::npos);
  EXPECT_NE(log_text().find("parametro [HSMRetryAfter] no tiene un valor correcto. Se asume [5]"),
            std::string::npos);
}

// The set is what tolvex.ini names, whatever the environment: the operator
// tool reloads one HSM over its own connection, so no variable an
// application inherits can narrow the set of its signatures.
TEST_F(HsmHosts, NoVariableNarrowsTheSet) {
  struct Unset {
    ~Unset() { testsys::set_env("TOLVEX_HSM_ONLY", ""); }
  } unset;
  testsys::set_env("TOLVEX_HSM_ONLY", "b:1501");
  ASSERT_EQ(load(with_hosts("a:1500,b:1501")), 0);
  EXPECT_EQ(tolvex::published_config()->hsmHostCount, 2);
  testsys::set_env("TOLVEX_HSM_ONLY", "127.0.0.1:1600");
  EXPECT_EQ(load(testenv::valid_ini()), 0);
}

}  // namespace
