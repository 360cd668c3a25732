// db_status.cpp - tolvexctl db-status: each database server of the
// settings, whether it answers, its role and what it replicates to.
#include "db_status.h"

#include <string>
#include <vector>

#include "keydb.h"
#include "settings/Settings.h"

namespace tvx {

namespace {

using tolvex::db::ColumnSpec;
using tolvex::db::ColumnValue;

// The answer is one of two fixed words, and db_status compares it with "primary" to decide whether
// to ask for replication.
const char kRole[] = "SELECT CASE WHEN pg_is_in_recovery() THEN 'standby' ELSE 'primary' END";
// Lag: WAL the standby has not replayed yet, and the time it took to
// replay the last WAL (0 when idle).
const char kReplication[] =
    "SELECT COALESCE(application_name, ''), COALESCE(host(client_addr), 'local'), "
    "COALESCE(state, ''), COALESCE(sync_state, ''), "
    "COALESCE(pg_wal_lsn_diff(pg_current_wal_lsn(), replay_lsn), 0)::bigint::text, "
    "COALESCE(round(EXTRACT(EPOCH FROM replay_lag)::numeric, 3), 0)::text "
    "FROM pg_stat_replication ORDER BY application_name";

// Driver messages may span several lines; blanking the breaks keeps each server's report on one
// row. A CR LF pair becomes two spaces.
std::string one_line(std::string s) {
  for (char &c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

// Tries the servers one after another, each on its own connection. A server that is down or cannot
// be queried gets its line and the loop goes on, so one failure does not hide the rest.
int db_status(std::FILE *out) {
  tolvex::db::ConnectSettings base = settings_from_config();
  tolvex::ConfigPtr cfg = tolvex::published_config();
  std::vector<std::string> servers;
  for (int i = 0; i < cfg->dbHostCount; ++i) {
    const HsmEndpoint &h = cfg->dbHosts[i];
    // An IPv6 address contains colons itself, so it is bracketed to keep the port apart: ::1 with
    // port 5432 becomes [::1]:5432.
    const bool v6 = std::string(h.host).find(':') != std::string::npos;
    servers.push_back((v6 ? "[" + std::string(h.host) + "]" : std::string(h.host)) + ":" +
                      std::to_string(h.port));
  }
  if (servers.empty()) servers.push_back(base.server);
  // An SQLite database has no server, so its file replaces whatever the host list gave.
  if (base.dialect == tolvex::db::Dialect::kSqlite) servers = {base.database};

  int primaries = 0, up = 0;
  for (const std::string &server : servers) {
    tolvex::db::ConnectSettings s = base;
    if (base.dialect != tolvex::db::Dialect::kSqlite) {
      // Each server on its own: a standby answers too. The driver's split
      // of host and port takes "[v6]:port" without its brackets.
      s.server = server;
      if (server.size() > 2 && server[0] == '[') {
        // For "[::1]:5432" close is 4, so the address is "::1", the port starts at position 6, and
        // the result is "::1,5432".
        std::size_t close = server.find(']');
        s.server = server.substr(1, close - 1) + "," + server.substr(close + 2);
      }
    }
    KeyDb db;
    std::string error;
    if (!db.open(s, &error)) {
      std::fprintf(out, "%-24s down     %s\n", server.c_str(), one_line(error).c_str());
      continue;
    }
    ++up;
    if (base.dialect != tolvex::db::Dialect::kPostgreSql) {
      std::fprintf(out, "%-24s up\n", server.c_str());
      continue;
    }
    std::vector<std::vector<ColumnValue>> rows;
    if (!db.rows(kRole, {}, {ColumnSpec::Text(16)}, &rows, &error) || rows.empty()) {
      std::fprintf(out, "%-24s up       role unknown: %s\n", server.c_str(), one_line(error).c_str());
      continue;
    }
    const std::string role = rows[0][0].text;
    std::fprintf(out, "%-24s up       %s\n", server.c_str(), role.c_str());
    if (role != "primary") continue;
    ++primaries;
    // rows still holds the one-column role answer, while the loop below reads six columns of each
    // row.
    rows.clear();
    if (!db.rows(kReplication, {}, std::vector<ColumnSpec>(6, ColumnSpec::Text(128)), &rows,
                 &error)) {
      std::fprintf(out, "%-24s          replication unknown: %s\n", "", one_line(error).c_str());
      // The primary is already counted, so an unreadable replication view does not change the exit
      // status.
      continue;
    }
    if (rows.empty()) std::fprintf(out, "%-24s          replication: no standby connected\n", "");
    for (const auto &r : rows) {
      std::fprintf(out, "%-24s          replica %s (%s): %s, %s, lag %s bytes, %s s\n", "",
                   r[0].text.c_str(), r[1].text.c_str(), r[2].text.c_str(), r[3].text.c_str(),
                   r[4].text.c_str(), r[5].text.c_str());
    }
  }
  // PostgreSQL needs exactly one primary: none or two gives 1, while a standby that is down still
  // gives 0. For the other dialects every server must be up.
  if (base.dialect == tolvex::db::Dialect::kPostgreSql) return primaries == 1 ? 0 : 1;
  return up == static_cast<int>(servers.size()) ? 0 : 1;
}

}  // namespace tvx
