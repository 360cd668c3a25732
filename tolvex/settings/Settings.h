// Settings.h - the settings of tolvex as one immutable value. The start-up
// builds a new value aside and publishes it in one step; every operation
// pins one snapshot for its whole run, and the layers below it (driver,
// transport, database) read that snapshot, never a value being rewritten.
#pragma once

#include <cstdint>
#include <memory>

// One HSM of the set: host name or address, TCP port.
struct HsmEndpoint {
  char host[64];
  int port;
};

// How requests are shared over the HSMs of the set ([HSM] HSMBalance).
enum HsmBalance : int {
  kHsmFailover = 0,  // the first healthy host in the listed order takes all
  kHsmSpread = 1,    // the healthy host with the fewest requests in flight
};

struct TolvexConfig {
  char configPath[1024];   // path of the tolvex.ini found
  char configDir[1024];    // directory where it was found
  char workDir[1024];
  char logLevel;
  char hsmHost[32];
  std::int16_t hsmPort;
  int hsmTimeoutSec;       // [HSM] HSMTimeout, default 60
  int hsmConnections;      // [HSM] HSMConnections: kept connections per host, 0 = one per request
  // [HSM] HSMHosts: the HSMs of the set; with hsmHostCount 0 the set is the
  // one HSMHost/HSMPort.
  static constexpr int kMaxHsmHosts = 8;
  HsmEndpoint hsmHosts[kMaxHsmHosts];
  int hsmHostCount;
  int hsmBalance;          // [HSM] HSMBalance: HsmBalance, default failover
  int hsmRetryAfterSec;    // [HSM] HSMRetryAfter: seconds a down host is skipped, default 5
  int connectAtStartUp;
  int connectionType;
  char dbServer[32];
  char dbName[32];
  char dbUser[32];
  char dbPassword[512];    // deciphered while the value is being built
  char dbDriver[512];      // [Database] DBDriver: ODBC driver name or library path
  char dbDialect[16];      // [Database] DBDialect: sqlserver, postgresql, sqlite
  char dbPasswordKeyFile[1024];  // [Database] DBPasswordKeyFile
  int dbConnections;       // [Database] DBConnections: ODBC sessions, default 1
  // [Database] DBHosts: the database servers the driver tries in order,
  // landing on the writable one; with dbHostCount 0 the server is DBServer.
  static constexpr int kMaxDbHosts = 8;
  HsmEndpoint dbHosts[kMaxDbHosts];
  int dbHostCount;
  int dbReconnect;         // [Database] DBReconnect: non-zero renews a lost session
  int useExplicitLMK;
  char lmk[3];
  // Set on a value that initTolvex read without error: the operations'
  // gate refuses a snapshot without it.
  bool complete;

  TolvexConfig();   // every text empty, every number 0, HSMTimeout 60,
                    // HSMRetryAfter 5, DBConnections 1
  ~TolvexConfig();  // wipes the password
  TolvexConfig(const TolvexConfig &other);
  TolvexConfig &operator=(const TolvexConfig &other);
};

namespace tolvex {

using ConfigPtr = std::shared_ptr<const TolvexConfig>;

// The HSM time-out used when HSMTimeout is not set.
constexpr int kDefaultHsmTimeoutSec = 60;
// Seconds a host marked down is skipped when HSMRetryAfter is not set.
constexpr int kDefaultHsmRetryAfterSec = 5;

// The HSMs of cfg in their listed order: HSMHosts, or the one
// HSMHost/HSMPort when the list is not set. Returns the count (at most
// TolvexConfig::kMaxHsmHosts) and fills out.
int hsm_endpoints(const TolvexConfig &cfg, HsmEndpoint *out);
// The whole HSM exchange (connect, send, every read) ends within this many
// times HSMTimeout; the per-wait time-out still bounds each single wait.
constexpr int kHsmDeadlineFactor = 3;

// The latest published settings; never null (all empty before the first
// start-up).
ConfigPtr published_config();
// Makes next the published settings in one step (nullptr: all empty).
// Snapshots already taken keep the value they hold.
void publish_config(ConfigPtr next);
// Drops the published value (process detach): its password is wiped and no
// allocation outlives the library.
void release_config();
// Publishes a changed copy of the published settings; concurrent edits are
// applied one after the other, none lost.
template <typename F>
void edit_config(F &&edit);
void edit_config_impl(void (*apply)(TolvexConfig &, void *), void *ctx);

// Publishes the settings with the database password wiped (tools, once
// they have used it).
void wipe_published_password();

template <typename F>
void edit_config(F &&edit) {
  edit_config_impl([](TolvexConfig &c, void *ctx) { (*static_cast<F *>(ctx))(c); },
                   static_cast<void *>(&edit));
}

}  // namespace tolvex
