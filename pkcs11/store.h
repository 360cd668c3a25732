// store.h - what the module and its operator commands keep in the key
// database: the key pairs of TP_PKI a token shows, and the two tables of
// the module, TP_P11_TOKEN (a token's PIN record and its count of wrong
// PINs) and TP_P11_CERT (the certificate of a key pair, DER in hexadecimal).
// The connection is the one tolvex.ini describes, read as the library reads
// it; every value travels as a bound parameter.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Db/dialect.h"
#include "Db/odbc_conn.h"
#include "hex.h"

namespace p11 {

// One signing key of an institution: the active private key (type 'S',
// loaded at an HSM index) and the public key it pairs with.
struct KeyPair {
  std::string institution;
  int privateNumber = 0;
  int publicNumber = 0;
  std::string publicDer;  // the DER public key of TP_PKI (bytes)
  std::string certDer;    // the certificate of TP_P11_CERT, empty when none
};

struct PinRecord {
  bool present = false;
  std::string record;  // pin_hash.h form
  int failures = 0;
};

class Store {
 public:
  // open connects with the [Database] settings of tolvex.ini (the current
  // directory, TOLVEX_DIR, the system directory, as the library searches).
  bool open(std::string *error);
  tolvex::db::Dialect dialect() const { return conn_->dialect; }

  // key_pairs reads every active private key with an HSM index and pairs
  // it with the institution's public key numbered one below it, else with
  // its only public key; keys without a partner are left out (named in
  // *skipped).
  bool key_pairs(std::vector<KeyPair> *out, std::vector<std::string> *skipped,
                 std::string *error);

  bool pin(const std::string &institution, PinRecord *out, std::string *error);
  // take_attempt counts one PIN attempt before the PIN is checked, so that
  // concurrent guesses cannot pass the limit: *taken is false when the
  // token already had max failures.
  bool take_attempt(const std::string &institution, int max, bool *taken, std::string *error);
  bool reset_attempts(const std::string &institution, std::string *error);

  // For tolvexctl: the module's tables (created when missing), a PIN
  // record (the count set to 0) and a certificate.
  bool ensure_tables(std::string *error);
  bool set_pin(const std::string &institution, const std::string &record, std::string *error);
  bool set_cert(const std::string &institution, int number, const std::string &der,
                std::string *error);

 private:
  bool run(const char *sql, const std::vector<tolvex::db::Param> &params,
           const std::vector<tolvex::db::ColumnSpec> &columns,
           std::vector<std::vector<tolvex::db::ColumnValue>> *rows, long *affected,
           std::string *error);
  std::shared_ptr<OdbcConnection> conn_;
};

}  // namespace p11
