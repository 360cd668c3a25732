// session_renewal.h - [Database] DBReconnect: a session whose server went
// away (or stopped taking writes) is replaced by a new one opened the way the
// last connect opened it, which with DBHosts lands on the writable server.
#pragma once

#include <memory>
#include <string>

#include "Db/odbc_conn.h"

namespace tolvex {
namespace db {

// What a connect made its sessions from, kept with them while DBReconnect
// is set; the password is wiped with the last session.
struct SessionRecipe {
  std::string connectionString;
  std::string password;
  ~SessionRecipe();
};

// After a failed statement on conn, whose diagnostic records are in diag:
// true, and conn marked lost (logged once), when the failure
// says the session is gone (is_session_lost, or the driver reports the
// connection dead). Always false for a session without a recipe.
bool note_if_lost(const Diagnostics &diag, OdbcConnection &conn);

// Opens a new session like lost (its recipe, dialect, and the local
// address it had found for the audit rows). 0 with *fresh, or the failure
// status with the records collected into diag.
// Sessions of one recipe are renewed once for the callers that ask while a
// renewal runs: they wait for its result (at most the connect bound of
// their own session) instead of each connecting in turn.
long open_like(Diagnostics &diag, OdbcConnection &lost, std::shared_ptr<OdbcConnection> *fresh);

// How many renewals have started a connect in this process, and how many
// callers wait for one that runs.
unsigned long renewals_started();
int renewals_waiting();

}  // namespace db
}  // namespace tolvex
