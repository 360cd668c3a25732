// db_status.h - the operator's view of the key database servers of
// tolvex.ini ([Database] DBHosts, or DBServer).
#pragma once

#include <cstdio>

namespace tvx {

// tolvexctl db-status: connects to each configured server on its own and
// prints one line per server: up or down (with the driver's error), its
// role (PostgreSQL: primary, or standby while pg_is_in_recovery()), and for
// the primary one line per standby it streams to (pg_stat_replication:
// state, sync state, lag in bytes and seconds). 0 when exactly one server
// is the primary (or, for SQLite and SQL Server, the database answers),
// else 1.
int db_status(std::FILE *out);

}  // namespace tvx
