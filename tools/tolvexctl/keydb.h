// keydb.h - the provisioning side of the key database: a connection of its
// own (the library's ODBC layer, settings read from tolvex.ini as the
// library reads them), the row-writing statements as one table per dialect
// with every value a bound parameter, and transactions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Db/dialect.h"
#include "Db/odbc_conn.h"

namespace tvx {

// Statements the provisioning runs; the text of each per dialect in
// keydb.cpp.
enum class Write {
  kCountActivePki,          // inst, number, number
  kRetirePki,               // inst, number
  kInsertPki,               // inst, number, type, length, key
  kInsertPkiTh,             // inst, number, from, to, type, length, key
  kCountActiveDek,          // bin
  kRetireDek,               // bin
  kInsertDek,               // bin, tag, key1, key2, key3, check
  kInsertDekTh,             // bin, from, to, tag, key1, key2, key3, check
  kCountActiveInstitution,  // inst
  kRetireInstitution,       // inst
  kInsertInstitution,       // inst, data
  kInsertInstitutionTh,     // inst, from, to, data
  kPkiHsmIndex,             // inst, number: HSM index of the active key
  kJournalMode,             // SQLite only: the journal mode in force
  kCount
};

const char *write_statement(tolvex::db::Dialect dialect, Write w);

// The [Database] settings of the tolvex.ini as published (after
// getConfigFilePath and initialization), password deciphered.
tolvex::db::ConnectSettings settings_from_config();

class KeyDb {
 public:
  KeyDb() = default;
  KeyDb(const KeyDb &) = delete;
  KeyDb &operator=(const KeyDb &) = delete;

  // Connects; false with *error (the driver's diagnostics, password masked).
  bool open(const tolvex::db::ConnectSettings &settings, std::string *error);
  tolvex::db::Dialect dialect() const { return dialect_; }

  // Runs one statement; rows of a one-integer-column query go to *number.
  bool run(Write w, const std::vector<tolvex::db::Param> &params, std::string *error,
           int *number = nullptr);
  // Runs a query and keeps every row (columns as columns describes them);
  // a NULL or over-long value is an error.
  bool rows(const char *sql, const std::vector<tolvex::db::Param> &params,
            const std::vector<tolvex::db::ColumnSpec> &columns,
            std::vector<std::vector<tolvex::db::ColumnValue>> *out, std::string *error);
  // Runs statement text (a schema script's statements); text columns of the
  // first row into *firstRow when given.
  bool run_text(const std::string &sql, std::string *error, std::string *firstRow = nullptr);

  // One audit row in TP_LOG as the library writes it (action, description,
  // user, table, this host's address and name).
  bool audit(char action, const std::string &description, const std::string &user,
             const std::string &table, std::string *error);

  // Explicit transactions: the statements between begin and commit are
  // written together or not at all.
  bool begin(std::string *error);
  bool commit(std::string *error);
  void rollback();

 private:
  bool end_transaction(bool commit, std::string *error);
  std::shared_ptr<OdbcConnection> conn_;
  tolvex::db::Dialect dialect_ = tolvex::db::Dialect::kSqlite;
};

// The diagnostic records of the last failure (taken out of diag) as one
// line.
std::string take_diagnostics(tolvex::db::Diagnostics &diag);

// A connection to the key database of settings, or nullptr with *error
// (the driver's diagnostics, password masked). The connection string is
// wiped once used.
std::shared_ptr<OdbcConnection> connect_key_db(const tolvex::db::ConnectSettings &settings,
                                               std::string *error);

// Runs a statement on conn, each row into *rows when given (columns as
// columns describes them), the rows written into *affected when given; a
// NULL or over-long value is an error, as is no connection.
bool run_rows(OdbcConnection *conn, const char *sql, const std::vector<tolvex::db::Param> &params,
              const std::vector<tolvex::db::ColumnSpec> &columns,
              std::vector<std::vector<tolvex::db::ColumnValue>> *rows, long *affected,
              std::string *error);

}  // namespace tvx
