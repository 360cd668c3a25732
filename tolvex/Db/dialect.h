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

// The most audit rows one INSERT of a commit group carries.
constexpr int kMaxGroupRows = 32;
// The dialect's audit INSERT with rows (2 to kMaxGroupRows) rows of
// values, their markers in row order; and the statement slot it is
// prepared in.
const char *multi_row_insert(Dialect dialect, int rows);
inline int multi_row_slot(int rows) { return static_cast<int>(Stmt::kCount) + rows - 2; }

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
