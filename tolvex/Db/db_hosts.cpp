// db_hosts.cpp - the DBHosts list and what a lost session looks like.
#include "Db/db_hosts.h"

#include <cstdio>
#include <cstring>

#include "codes.h"
#include "settings/hsm_hosts.h"

namespace tolvex {
namespace db {

namespace {

// pg_host_options joins the hosts with commas inside a blank-separated option string, so a comma,
// blank, quote or equals sign in a name would be read there as syntax. The colon is let through
// for IPv6 addresses and '%' for their zone.
bool host_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
}

}  // namespace

int parse_db_hosts(const char *text, HsmEndpoint *out, int *count, char *bad, std::size_t badCap,
                   const char **why) {
  int rc = parse_hsm_hosts(text, out, count, bad, badCap, why);
  if (rc != 0) return kCfgDbHosts;
  // One bad host refuses the whole list: count goes back to 0, so that the entries already parsed
  // are not used.
  for (int i = 0; i < *count; ++i) {
    for (const char *c = out[i].host; *c; ++c) {
      if (!host_char_ok(*c)) {
        if (badCap) std::snprintf(bad, badCap, "%s:%d", out[i].host, out[i].port);
        *why = "caracter invalido en el host";
        *count = 0;
        return kCfgDbHosts;
      }
    }
  }
  return 0;
}

const char *db_hosts_refused(Dialect dialect, int count) {
  if (dialect == Dialect::kSqlite) return "no se aplica a SQLite";
  if (dialect == Dialect::kSqlServer && count > 1)
    return "SQL Server admite un solo listener del grupo de disponibilidad";
  return nullptr;
}

std::string pg_host_options(const std::vector<HsmEndpoint> &hosts) {
  std::string h, p;
  // Hosts and ports pair by position: a:5432 and b:5433 give host=a,b port=5432,5433.
  for (const HsmEndpoint &e : hosts) {
    if (!h.empty()) {
      h += ',';
      p += ',';
    }
    h += e.host;
    p += std::to_string(e.port);
  }
  return "host=" + h + " port=" + p + " target_session_attrs=read-write";
}

bool is_session_lost(const std::string &state) {
  // compare clips to the length of the text, so an empty or one-character state is simply unequal.
  if (state.compare(0, 2, "08") == 0) return true;
  return state == "57P01" || state == "57P02" || state == "57P03" || state == "25006";
}

}  // namespace db
}  // namespace tolvex
