// dialect.h - the SQL statements of the key database, one table per
// database dialect. Every value is a parameter marker; nothing is spliced.
#pragma once

namespace tolvex {
namespace db {

enum class Dialect { kSqlServer, kPostgreSql, kSqlite };

enum class Stmt {
  kInsertLog,
  kHsmIndex,
  kErrorText,
  kPkiKey,
  kPkiKeyTh,
  kDekKey,
  kDekKeyTh,
  kAuthData,
  kAuthDataTh,
  kUpdateHsmIndex,
  kCount
};

// The statement text of a dialect.
const char *statement(Dialect dialect, Stmt stmt);

// The most audit rows one INSERT carries (a commit group's, or one call's
// rows together).
constexpr int kMaxGroupRows = 32;
// The dialect's audit INSERT of rows (1 to kMaxGroupRows) rows whose
// instants are given: each row's markers are those of the single-row
// INSERT with one more after the user, the microseconds between the row's
// moment and the statement's run (0: the server's now, as the single-row
// INSERT writes it). And the statement slot it is prepared in.
const char *audit_insert(Dialect dialect, int rows);
inline int audit_insert_slot(int rows) { return static_cast<int>(Stmt::kCount) + rows - 1; }

// Dialect from the DBDialect setting ("sqlserver", "postgresql", "sqlite",
// any case); false when the text is none of them.
bool parse_dialect(const char *text, Dialect *out);
// Dialect guessed from an ODBC driver name or library path.
Dialect dialect_from_driver(const char *driver);
// Driver used when DBDriver is empty.
const char *default_driver(Dialect dialect);
const char *dialect_name(Dialect dialect);

}  // namespace db
}  // namespace tolvex
