// db_hosts.h - several database servers ([Database] DBHosts) and the
// renewal of a session lost with its server ([Database] DBReconnect).
#pragma once

#include <string>
#include <vector>

#include "Db/dialect.h"
#include "settings/Settings.h"

namespace tolvex {
namespace db {

// How long the driver tries each host of DBHosts before the next one (the
// login time-out of their sessions).
constexpr int kDbHostConnectSec = 5;

// Reads the DBHosts list "host:port, host:port" (an IPv6 address in
// brackets) into out, with the checks of HSMHosts and, since the hosts go
// into the driver's connection options, letters, digits and ".-_:%" only in
// a host. 0 with *count set, or kCfgDbHosts with *bad the entry (cut to
// badCap) and *why the reason.
int parse_db_hosts(const char *text, HsmEndpoint *out, int *count, char *bad,
                   std::size_t badCap, const char **why);

// Whether the dialect can take the list: nullptr, or the reason it cannot
// (SQLite has no server; SQL Server reaches an availability group through
// its one listener).
const char *db_hosts_refused(Dialect dialect, int count);

// The PostgreSQL driver's pass-through of libpq options for the list:
// "host=a,b port=1,2 target_session_attrs=read-write". libpq tries the
// hosts in order and keeps the first that accepts writes; the driver sets
// libpq's connect_timeout (per host) from the login time-out.
std::string pg_host_options(const std::vector<HsmEndpoint> &hosts);

// Whether an SQLSTATE says the session itself is gone or unusable for
// writes: the connection class 08, the server's shutdown and crash
// (57P01 to 57P03), a read-only transaction after a demotion (25006).
bool is_session_lost(const std::string &state);

}  // namespace db
}  // namespace tolvex
