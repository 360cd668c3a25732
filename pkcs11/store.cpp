// store.cpp - the module's statements on the key database.
#include "store.h"

#include <map>

#include "TolvexWin32/config_file.h"
#include "keydb.h"
#include "platform.h"
#include "settings/Settings.h"

namespace p11 {
namespace {

using tolvex::db::ColumnSpec;
using tolvex::db::ColumnValue;
using tolvex::db::Dialect;
using tolvex::db::Param;

// Runs the module's SQL over one ODBC connection and turns the rows into key pairs, PIN records
// and certificates. open has to succeed before the other calls, whose statements go through run on
// the shared conn_. key_pairs joins three result sets in memory, take_attempt lets the database
// decide whether a PIN attempt is still allowed, and set_pin and set_cert update first and insert
// when no row was there. Certificates are hexadecimal in the table and bytes in KeyPair.
const char kPublicKeys[] =
    "SELECT PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_CLAVE FROM TP_PKI WHERE PKI_ESTADO='A' "
    "AND PKI_TIPO_CLAVE='P'";
const char kPrivateKeys[] =
    "SELECT PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE FROM TP_PKI WHERE PKI_ESTADO='A' AND "
    "PKI_TIPO_CLAVE='S' AND PKI_INDICE_CLAVE_HSM IS NOT NULL";
const char kCerts[] = "SELECT P11_COD_INSTITUCION, P11_NUMERO_CLAVE, P11_CERTIFICADO FROM TP_P11_CERT";
const char kPin[] = "SELECT P11_PIN, P11_FALLOS FROM TP_P11_TOKEN WHERE P11_COD_INSTITUCION=?";
// Test and increment are one statement, so two sessions cannot both use the last attempt. With a
// limit of 3 and a count of 2, the first sets 3 and the second matches no row.
const char kTakeAttempt[] =
    "UPDATE TP_P11_TOKEN SET P11_FALLOS=P11_FALLOS+1 WHERE P11_COD_INSTITUCION=? AND "
    "P11_FALLOS<?";
// A count already at 0 is not written again; the statement then simply affects no row.
const char kResetAttempts[] =
    "UPDATE TP_P11_TOKEN SET P11_FALLOS=0 WHERE P11_COD_INSTITUCION=? AND P11_FALLOS<>0";
const char kUpdatePin[] =
    "UPDATE TP_P11_TOKEN SET P11_PIN=?, P11_FALLOS=0 WHERE P11_COD_INSTITUCION=?";
const char kInsertPin[] =
    "INSERT INTO TP_P11_TOKEN (P11_COD_INSTITUCION, P11_PIN, P11_FALLOS) VALUES (?, ?, 0)";
const char kUpdateCert[] =
    "UPDATE TP_P11_CERT SET P11_CERTIFICADO=? WHERE P11_COD_INSTITUCION=? AND P11_NUMERO_CLAVE=?";
const char kInsertCert[] =
    "INSERT INTO TP_P11_CERT (P11_COD_INSTITUCION, P11_NUMERO_CLAVE, P11_CERTIFICADO) VALUES "
    "(?, ?, ?)";

// The tables, per dialect (SQL Server has no IF NOT EXISTS for tables).
const char *const kTablesSqlite[] = {
    "CREATE TABLE IF NOT EXISTS TP_P11_TOKEN (P11_COD_INSTITUCION VARCHAR(11) NOT NULL PRIMARY "
    "KEY, P11_PIN VARCHAR(200) NOT NULL, P11_FALLOS INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS TP_P11_CERT (P11_COD_INSTITUCION VARCHAR(11) NOT NULL, "
    "P11_NUMERO_CLAVE INTEGER NOT NULL, P11_CERTIFICADO TEXT NOT NULL, PRIMARY KEY "
    "(P11_COD_INSTITUCION, P11_NUMERO_CLAVE))"};
const char *const kTablesSqlServer[] = {
    "IF OBJECT_ID('TP_P11_TOKEN') IS NULL CREATE TABLE TP_P11_TOKEN (P11_COD_INSTITUCION "
    "VARCHAR(11) NOT NULL PRIMARY KEY, P11_PIN VARCHAR(200) NOT NULL, P11_FALLOS INT NOT NULL "
    "DEFAULT 0)",
    "IF OBJECT_ID('TP_P11_CERT') IS NULL CREATE TABLE TP_P11_CERT (P11_COD_INSTITUCION "
    "VARCHAR(11) NOT NULL, P11_NUMERO_CLAVE INT NOT NULL, P11_CERTIFICADO VARCHAR(MAX) NOT NULL, "
    "PRIMARY KEY (P11_COD_INSTITUCION, P11_NUMERO_CLAVE))"};

// The caps for codes and PIN records lie above their columns in the module's tables: 64 against
// VARCHAR(11), 256 against VARCHAR(200).
constexpr int kCodeCap = 64, kKeyCap = 8200, kCertCap = 20000, kPinCap = 256;

// Institution codes are map keys in key_pairs, so padding spaces in one table would keep equal
// codes apart.
std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

}  // namespace

bool Store::open(std::string *error) {
  int rc = getConfigFilePath();
  if (rc == 0) rc = initialization();
  if (rc != 0) {
    *error = "tolvex.ini could not be read (result " + std::to_string(rc) + ")";
    return false;
  }
  // s takes its settings before wipe_published_password runs, and its password is zeroed only
  // after connect_key_db has used it, so these steps have to keep their order.
  tolvex::db::ConnectSettings s = tvx::settings_from_config();
  tolvex::wipe_published_password();
  if (auto conn = tvx::connect_key_db(s, error)) conn_ = std::move(conn);
  if (!s.password.empty()) platform::secure_zero(&s.password[0], s.password.size());
  return conn_ != nullptr;
}

// Queries pass rows and a null affected, updates pass affected and null rows, and table creation
// passes null for both.
bool Store::run(const char *sql, const std::vector<Param> &params,
                const std::vector<ColumnSpec> &columns,
                std::vector<std::vector<ColumnValue>> *rows, long *affected, std::string *error) {
  return tvx::run_rows(conn_.get(), sql, params, columns, rows, affected, error);
}

bool Store::key_pairs(std::vector<KeyPair> *out, std::vector<std::string> *skipped,
                      std::string *error) {
  std::vector<std::vector<ColumnValue>> pub, priv, certs;
  if (!run(kPublicKeys, {}, {ColumnSpec::Text(kCodeCap), ColumnSpec::Int(), ColumnSpec::Text(kKeyCap)},
           &pub, nullptr, error) ||
      !run(kPrivateKeys, {}, {ColumnSpec::Text(kCodeCap), ColumnSpec::Int()}, &priv, nullptr,
           error))
    return false;
  // A database made before the module's tables has no certificates.
  std::string certError;
  // The failure text goes to certError, so *error is not touched and the keys are still listed,
  // without certificates.
  if (!run(kCerts, {}, {ColumnSpec::Text(kCodeCap), ColumnSpec::Int(), ColumnSpec::Text(kCertCap)},
           &certs, nullptr, &certError))
    certs.clear();
  std::map<std::string, std::map<int, std::string>> publics;
  // If a key number occurs twice for an institution, the later row wins.
  for (const auto &r : pub) publics[trim(r[0].text)][r[1].number] = r[2].text;
  std::map<std::pair<std::string, int>, std::string> certOf;
  for (const auto &r : certs) certOf[{trim(r[0].text), r[1].number}] = r[2].text;
  // *out is rebuilt on each call, whereas *skipped is only appended to.
  out->clear();
  for (const auto &r : priv) {
    KeyPair k;
    k.institution = trim(r[0].text);
    k.privateNumber = r[1].number;
    // operator[] adds an empty map for an institution without public keys; chosen then becomes
    // end() and the key is skipped.
    const auto &mine = publics[k.institution];
    auto below = mine.find(k.privateNumber - 1);
    // Private key 8 takes public key 7. Without a 7, a sole public key is taken whatever its
    // number; with several, such as 1 and 3, none is chosen, as nothing tells which one belongs to
    // it.
    auto chosen = below != mine.end() ? below : mine.size() == 1 ? mine.begin() : mine.end();
    // end() is tested first because chosen->second cannot be read there.
    if (chosen == mine.end() || !hex_to_bytes(chosen->second, &k.publicDer)) {
      skipped->push_back(k.institution + " key " + std::to_string(k.privateNumber));
      continue;
    }
    k.publicNumber = chosen->first;
    auto c = certOf.find({k.institution, k.privateNumber});
    // A certificate that does not decode costs only itself: make_objects leaves out an empty
    // certDer and still builds the keys.
    if (c != certOf.end() && !hex_to_bytes(c->second, &k.certDer)) k.certDer.clear();
    out->push_back(k);
  }
  return true;
}

bool Store::pin(const std::string &institution, PinRecord *out, std::string *error) {
  std::vector<std::vector<ColumnValue>> rows;
  *out = PinRecord();
  if (!run(kPin, {Param::Text(institution)}, {ColumnSpec::Text(kPinCap), ColumnSpec::Int()},
           &rows, nullptr, error))
    return false;
  // No row is a success with present false, so a token without a PIN differs from a database
  // error.
  if (!rows.empty()) {
    out->present = true;
    out->record = rows[0][0].text;
    out->failures = rows[0][1].number;
  }
  return true;
}

// An institution without a TP_P11_TOKEN row also gives *taken false, as no row is updated; the
// return value tells only whether the statement ran.
bool Store::take_attempt(const std::string &institution, int max, bool *taken,
                         std::string *error) {
  long n = 0;
  if (!run(kTakeAttempt, {Param::Text(institution), Param::Int(max)}, {}, nullptr, &n, error))
    return false;
  *taken = n == 1;
  return true;
}

bool Store::reset_attempts(const std::string &institution, std::string *error) {
  long n = 0;
  return run(kResetAttempts, {Param::Text(institution)}, {}, nullptr, &n, error);
}

bool Store::ensure_tables(std::string *error) {
  const bool server = dialect() == Dialect::kSqlServer;
  // Both arrays need the same number of entries: with different bounds the conditional would yield
  // a pointer, which a range-for cannot walk.
  for (const char *sql : server ? kTablesSqlServer : kTablesSqlite)
    if (!run(sql, {}, {}, nullptr, nullptr, error)) return false;
  return true;
}

bool Store::set_pin(const std::string &institution, const std::string &record,
                    std::string *error) {
  long n = 0;
  if (!run(kUpdatePin, {Param::Text(record), Param::Text(institution)}, {}, nullptr, &n, error))
    return false;
  // No row updated means the institution has no PIN record yet. The insert binds the institution
  // first, the update binds it last.
  return n > 0 || run(kInsertPin, {Param::Text(institution), Param::Text(record)}, {}, nullptr,
                      &n, error);
}

bool Store::set_cert(const std::string &institution, int number, const std::string &der,
                     std::string *error) {
  long n = 0;
  const std::string text = bytes_to_hex(der);
  if (!run(kUpdateCert, {Param::Text(text), Param::Text(institution), Param::Int(number)}, {},
           nullptr, &n, error))
    return false;
  // The parameter order follows each statement's own placeholders: the certificate text comes
  // first in the update and last in the insert.
  return n > 0 || run(kInsertCert, {Param::Text(institution), Param::Int(number), Param::Text(text)},
                      {}, nullptr, &n, error);
}

}  // namespace p11
