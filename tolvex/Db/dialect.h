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
  // The transaction of a commit group (SQLite sessions of the pool).
  kBegin,
  kCommit,
  kRollback,
  kCount
};

// The statement text of a dialect.
const char *statement(Dialect dialect, Stmt stmt);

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
