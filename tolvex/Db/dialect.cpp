// dialect.cpp - statement tables of the three dialects.
#include "Db/dialect.h"

#include <cctype>
#include <cstring>
#include <string>

namespace tolvex {
namespace db {
namespace {

// Statements every dialect runs as they are.
const char kHsmIndex[] =
    "SELECT PKI_INDICE_CLAVE_HSM FROM TP_PKI WHERE PKI_COD_INSTITUCION=? AND "
    "PKI_NUMERO_CLAVE=? AND PKI_ESTADO='A'";
const char kErrorText[] =
    "SELECT ERR_DESCRIPCION, ERR_ORIGEN, ERR_NIVEL FROM TP_ERROR WHERE ERR_COD=?";
// The column order is a contract with put_pki in lookups.cpp, which reads by position: 0 the type,
// 1 the stored length, 2 the key text. The TH_PKI statements keep the same order, since both share
// kPkiColumns.
const char kPkiKey[] =
    "SELECT PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE FROM TP_PKI WHERE "
    "PKI_COD_INSTITUCION=? AND PKI_NUMERO_CLAVE=? AND PKI_ESTADO='A'";
// put_dek reads this by position: 0 the tag, 1 to 3 the key parts, 4 to 6 the check values. The
// TH_DEK statements select the same seven in the same order.
const char kDekKey[] =
    "SELECT DEK_TAG_DEK, DEK_KEY_1, DEK_KEY_2, DEK_KEY_3, DEK_CHK_VAL1, DEK_CHK_VAL2, "
    "DEK_CHK_VAL3 FROM TP_DEK WHERE DEK_BIN=? AND DEK_ESTADO='A'";
const char kAuthData[] =
    "SELECT DATO_AUTENTICACION FROM TP_INSTITUCION WHERE COD_INSTITUCION=? AND ESTADO='A'";
// The new index is the first marker, ahead of the two that pick the row, so the parameters have to
// be bound in that order.
const char kUpdateHsmIndex[] =
    "UPDATE TP_PKI SET PKI_INDICE_CLAVE_HSM=? WHERE PKI_COD_INSTITUCION=? AND "
    "PKI_NUMERO_CLAVE=?";

// SQL Server: the statements word for word as the system has always run
// them (style 126 instants, the server's GETDATE()).
const char *const kSqlServer[] = {
    "INSERT INTO TP_LOG (LOG_ACCION, LOG_DESCRIPCION, LOG_USUARIO, LOG_FECHA, LOG_TABLA, LOG_IP, "
    "LOG_PC) VALUES (?, ?, ?, GETDATE(), ?, ?, ?)",
    kHsmIndex, kErrorText, kPkiKey,
    "SELECT PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE FROM TH_PKI WHERE "
    "PKI_COD_INSTITUCION=? AND PKI_NUMERO_CLAVE=? AND CONVERT(datetime, ?, 126) BETWEEN "
    "PKI_FECHA_INI AND PKI_FECHA_FIN",
    kDekKey,
    "SELECT DEK_TAG_DEK, DEK_KEY_1, DEK_KEY_2, DEK_KEY_3, DEK_CHK_VAL1, DEK_CHK_VAL2, "
    "DEK_CHK_VAL3 FROM TH_DEK WHERE DEK_BIN=? AND CONVERT(datetime, ?, 126) BETWEEN "
    "DEK_FECHA_INI AND DEK_FECHA_FIN",
    kAuthData,
    "SELECT DATO_AUTENTICACION FROM TH_INSTITUCION WHERE COD_INSTITUCION=? AND "
    "CONVERT(datetime, ?, 126) BETWEEN FECHA_INI AND FECHA_FIN",
    kUpdateHsmIndex,
};

// PostgreSQL: the instant is cast to a timestamp; LOCALTIMESTAMP is the
// server's local date and time, as GETDATE() is.
const char *const kPostgreSql[] = {
    "INSERT INTO TP_LOG (LOG_ACCION, LOG_DESCRIPCION, LOG_USUARIO, LOG_FECHA, LOG_TABLA, LOG_IP, "
    "LOG_PC) VALUES (?, ?, ?, LOCALTIMESTAMP, ?, ?, ?)",
    kHsmIndex, kErrorText, kPkiKey,
    "SELECT PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE FROM TH_PKI WHERE "
    "PKI_COD_INSTITUCION=? AND PKI_NUMERO_CLAVE=? AND CAST(? AS timestamp) BETWEEN "
    "PKI_FECHA_INI AND PKI_FECHA_FIN",
    kDekKey,
    "SELECT DEK_TAG_DEK, DEK_KEY_1, DEK_KEY_2, DEK_KEY_3, DEK_CHK_VAL1, DEK_CHK_VAL2, "
    "DEK_CHK_VAL3 FROM TH_DEK WHERE DEK_BIN=? AND CAST(? AS timestamp) BETWEEN "
    "DEK_FECHA_INI AND DEK_FECHA_FIN",
    kAuthData,
    "SELECT DATO_AUTENTICACION FROM TH_INSTITUCION WHERE COD_INSTITUCION=? AND "
    "CAST(? AS timestamp) BETWEEN FECHA_INI AND FECHA_FIN",
    kUpdateHsmIndex,
};

// SQLite keeps instants as text. strftime('%Y-%m-%d %H:%M:%f', x) writes
// every instant with exactly three fraction digits, so '... 10:00:00',
// '... 10:00:00.000' and '...T10:00:00' compare equal and both ends of a
// range are included whatever fraction they were stored with.
#define TLX_INSTANT(x) "strftime('%Y-%m-%d %H:%M:%f', " x ")"
// As in the other two tables, the entries stand in the order of Stmt, because statement() uses the
// enum value as the index: kDekKeyTh is 6 and so the seventh entry.
const char *const kSqlite[] = {
    "INSERT INTO TP_LOG (LOG_ACCION, LOG_DESCRIPCION, LOG_USUARIO, LOG_FECHA, LOG_TABLA, LOG_IP, "
    "LOG_PC) VALUES (?, ?, ?, strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime'), ?, ?, ?)",
    kHsmIndex, kErrorText, kPkiKey,
    "SELECT PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE FROM TH_PKI WHERE "
    "PKI_COD_INSTITUCION=? AND PKI_NUMERO_CLAVE=? AND " TLX_INSTANT("?") " BETWEEN "
    TLX_INSTANT("PKI_FECHA_INI") " AND " TLX_INSTANT("PKI_FECHA_FIN"),
    kDekKey,
    "SELECT DEK_TAG_DEK, DEK_KEY_1, DEK_KEY_2, DEK_KEY_3, DEK_CHK_VAL1, DEK_CHK_VAL2, "
    "DEK_CHK_VAL3 FROM TH_DEK WHERE DEK_BIN=? AND " TLX_INSTANT("?") " BETWEEN "
    TLX_INSTANT("DEK_FECHA_INI") " AND " TLX_INSTANT("DEK_FECHA_FIN"),
    kAuthData,
    "SELECT DATO_AUTENTICACION FROM TH_INSTITUCION WHERE COD_INSTITUCION=? AND "
    TLX_INSTANT("?") " BETWEEN " TLX_INSTANT("FECHA_INI") " AND " TLX_INSTANT("FECHA_FIN"),
    kUpdateHsmIndex,
};
#undef TLX_INSTANT

// These checks only count entries; two swapped statements would pass them. A new Stmt needs its
// text at the same place in all three tables.
static_assert(sizeof(kSqlServer) / sizeof(kSqlServer[0]) == static_cast<int>(Stmt::kCount),
              "one SQL Server statement per kind");
static_assert(sizeof(kPostgreSql) / sizeof(kPostgreSql[0]) == static_cast<int>(Stmt::kCount),
              "one PostgreSQL statement per kind");
static_assert(sizeof(kSqlite) / sizeof(kSqlite[0]) == static_cast<int>(Stmt::kCount),
              "one SQLite statement per kind");

std::string lower(const char *text) {
  std::string s = text ? text : "";
  // tolower is undefined for a negative char, hence the cast through unsigned char.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each dialect's setting name, default driver and statements. The first
// stands for any other value.
struct DialectInfo {
  Dialect dialect;
  const char *name;    // as the DBDialect setting spells it
  const char *driver;  // when DBDriver is empty
  const char *const *statements;
};
const DialectInfo kDialects[] = {
    {Dialect::kSqlServer, "sqlserver", "ODBC Driver 18 for SQL Server", kSqlServer},
    {Dialect::kPostgreSql, "postgresql", "PostgreSQL Unicode", kPostgreSql},
    {Dialect::kSqlite, "sqlite", "SQLite3", kSqlite},
};

const DialectInfo &info(Dialect dialect) {
  for (const DialectInfo &d : kDialects) {
    if (d.dialect == dialect) return d;
  }
  return kDialects[0];
}

}  // namespace

const char *statement(Dialect dialect, Stmt stmt) {
  const int i = static_cast<int>(stmt);
  // kCount and the slots of audit_insert_slot, which begin at kCount, have no text in these
  // tables; they get an empty string instead of a read past the end.
  if (i < 0 || i >= static_cast<int>(Stmt::kCount)) return "";
  return info(dialect).statements[i];
}

const char *audit_insert(Dialect dialect, int rows) {
  // Built once per dialect: the VALUES tuple of the single-row statement
  // with its server's now moved back by a parameter, repeated.
  struct Texts {
    // Indexed by the enum value of the dialect and by the row count itself, so column 0 stays
    // empty.
    std::string text[3][kMaxGroupRows + 1];
    Texts() {
      // The marker takes the row's age in microseconds and each dialect turns it into its own
      // unit. For 2500000, SQL Server goes back 2500 milliseconds, PostgreSQL 2500000 times one
      // microsecond, and SQLite 2500000 / 86400000000.0 of a day, where the decimal point keeps
      // the division from being an integer one.
      const struct {
        Dialect dialect;
        const char *instant;
      } kInstants[] = {
          {Dialect::kSqlServer, "DATEADD(millisecond, -(? / 1000), GETDATE())"},
          {Dialect::kPostgreSql, "LOCALTIMESTAMP - ? * INTERVAL '1 microsecond'"},
          {Dialect::kSqlite,
           "strftime('%Y-%m-%d %H:%M:%f', julianday('now') - ? / 86400000000.0, 'localtime')"},
      };
      for (const auto &d : kInstants) {
        const std::string one = statement(d.dialect, Stmt::kInsertLog);
        // The 8 is the length of " VALUES ", so at is the opening parenthesis of the tuple; what
        // stands before it, the table and its column list, is kept for every row count.
        const std::size_t at = one.find(" VALUES ") + 8;
        // Seven markers per row, the age being the fourth: a statement of 2 rows takes 14
        // parameters, one of 32 takes 224.
        const std::string tuple = "(?, ?, ?, " + std::string(d.instant) + ", ?, ?, ?)";
        std::string all = one.substr(0, at) + tuple;
        // all grows by one tuple each turn and is stored each time, so entry n holds exactly n
        // tuples.
        for (int n = 1; n <= kMaxGroupRows; ++n) {
          if (n > 1) all += ", " + tuple;
          text[static_cast<int>(d.dialect)][n] = all;
        }
      }
    }
  };
  // Initialised once even when several threads arrive together, and not changed afterwards, so the
  // pointers returned stay valid while the process runs.
  static const Texts texts;
  if (rows < 1 || rows > kMaxGroupRows) return "";
  return texts.text[static_cast<int>(dialect)][rows].c_str();
}

bool parse_dialect(const char *text, Dialect *out) {
  const std::string s = lower(text);
  for (const DialectInfo &d : kDialects) {
    // The whole word must match and blanks are not trimmed, so "sqlite " is refused. On false *out
    // keeps its value.
    if (s == d.name) {
      *out = d.dialect;
      return true;
    }
  }
  return false;
}

Dialect dialect_from_driver(const char *driver) {
  // A substring search, so a library path works too: "/usr/lib/psqlodbcw.so" holds "psql" and
  // gives PostgreSQL. Null, empty or unrecognised text ends as SQL Server.
  const std::string s = lower(driver);
  if (s.find("sqlite") != std::string::npos) return Dialect::kSqlite;
  if (s.find("postgres") != std::string::npos || s.find("psql") != std::string::npos)
    return Dialect::kPostgreSql;
  return Dialect::kSqlServer;
}

const char *default_driver(Dialect dialect) { return info(dialect).driver; }

const char *dialect_name(Dialect dialect) { return info(dialect).name; }

}  // namespace db
}  // namespace tolvex
