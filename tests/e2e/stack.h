// stack.h - a whole tolvex setup for end-to-end tests and benchmarks: the
// HSM simulator on a loopback port, a key database (SQLite file made by
// scripts/mkdb.sh, or the PostgreSQL server named by TOLVEX_TEST_PG_*), a
// tolvex.ini with an enciphered password and its key file in a temporary
// directory (TOLVEX_DIR), and the keys provisioned through the library's own
// exports, their rows written by the provisioning's writer with every value
// a bound parameter.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Db/odbc_conn.h"
#include "TolvexWin32/db_password.h"
#include "keydb.h"
#include "support/sys.h"
#include "tolvex.h"

namespace e2e {

// Runs a command of the host's shell; its standard output, and its exit
// status in *status.
inline std::string sh(const std::string &cmd, int *status = nullptr) {
  std::string out;
  testsys::run_host(cmd, &out, status);
  return out;
}

inline std::string quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// The lines "export NAME=VALUE" that a start script prints, by name.
inline std::map<std::string, std::string> exports_of(const std::string &out) {
  std::map<std::string, std::string> v;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    std::size_t eq = line.find('=');
    if (line.compare(0, 7, "export ") == 0 && eq != std::string::npos)
      v[line.substr(7, eq - 7)] = line.substr(eq + 1);
  }
  return v;
}

// The TOLVEX_TEST_PG_* settings (name, value) that name the primary of
// scripts/pg-pair.sh, from the exports it printed.
inline std::vector<std::pair<std::string, std::string>> pg_settings_of_pair(
    const std::map<std::string, std::string> &pair) {
  auto at = [&](const char *name) {
    auto it = pair.find(name);
    return it == pair.end() ? std::string() : it->second;
  };
  return {{"TOLVEX_TEST_PG_HOST", "127.0.0.1"},
          {"TOLVEX_TEST_PG_PORT", at("TOLVEX_PAIR_PRIMARY_PORT")},
          {"TOLVEX_TEST_PG_DB", at("TOLVEX_PAIR_DB")},
          {"TOLVEX_TEST_PG_USER", at("TOLVEX_PAIR_USER")},
          {"TOLVEX_TEST_PG_PASSWORD", at("TOLVEX_PAIR_PASSWORD")},
          {"TOLVEX_TEST_PG_DRIVER", at("TOLVEX_PAIR_DRIVER")}};
}

inline std::string trim_nl(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A loopback port below 32768 (the configuration keeps the HSM port in 16
// signed bits) that nothing listens on.
// A signature (hash method 1) over data with private key 2 of bank; sig
// gets its hexadecimal text when the call succeeds.
inline int sign_with_key2(const std::string &bank, const std::string &data, std::string *sig) {
  char out[1024];
  int len = 0;
  int rc = tolvex_generate_rsa_signature(1, static_cast<int>(data.size()), data.data(),
                                         bank.c_str(), 2, &len, out);
  if (rc == 0) sig->assign(out, static_cast<std::size_t>(len));
  return rc;
}

inline int closed_port() {
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 100; ++i) {
    int p = 20000 + static_cast<int>(rng() % 12000);
    if (testsys::port_free(p)) return p;
  }
  return 1;
}

struct Simulator {
  testsys::Child child;
  int port = 0;
  std::vector<std::string> extraArgs;  // more options of the simulator
  // Its state file is NAME.state of the directory; the LMK file hsm.lmk is
  // shared, so simulators of one directory form one set.
  std::string name = "hsm";

  // Starts the simulator on a free loopback port below 32768; it prints the
  // port it listens on once it is ready. dir is a host path.
  bool start(const std::string &exe, const std::string &dir) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (start_on(exe, dir, closed_port())) return true;
    }
    return false;
  }
  // Starts it on the given port (a restart keeps the port and the state
  // file); false when it did not come up there.
  bool start_on(const std::string &exe, const std::string &dir, int want) {
    std::string listen = "127.0.0.1:" + std::to_string(want);
    std::string lmk = dir + "/hsm.lmk", state = dir + "/" + name + ".state";
    std::vector<std::string> args = {exe, "--listen", listen, "--lmk", lmk,
                                     "--state", state, "--log-level", "E"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::string line;
    if (child.start(args, &line, 30000) && std::atoi(line.c_str()) == want) {
      port = want;
      return true;
    }
    stop();
    return false;
  }
  // Ends the simulator with signal sig (15: SIGTERM) and waits for it.
  void stop(int sig = 15) { child.stop(sig); }
};

// The key database behind the library, and a way to write and read its rows
// from outside it: writes and parameterised reads over a connection of the
// test's own through the library's ODBC layer, fixed queries through the
// sqlite3 and psql command-line clients.
struct Database {
  std::string dialect;  // "sqlite" or "postgresql"
  std::string file;     // SQLite file (host path)
  std::string pgHost, pgPort, pgDb, pgUser, pgPassword, pgDriver;
  std::string user;     // DBUser of tolvex.ini (SQLite does not check it)

  static bool postgres_configured() { return std::getenv("TOLVEX_TEST_PG_HOST") != nullptr; }

  tolvex::db::Dialect kind() const {
    return dialect == "sqlite" ? tolvex::db::Dialect::kSqlite : tolvex::db::Dialect::kPostgreSql;
  }

  // A connection of its own with the settings tolvex.ini gives the library;
  // null with *why on failure.
  std::unique_ptr<OdbcConnection> connect(std::string *why) const {
    tolvex::db::ConnectSettings s;
    s.dialect = kind();
    if (dialect == "sqlite") {
      s.driver = testsys::sqlite_driver();
      s.server = "localhost";
      s.database = file;
      s.user = user;
    } else {
      s.driver = pgDriver;
      s.server = pgHost + ":" + pgPort;
      s.database = pgDb;
      s.user = pgUser;
      s.password = pgPassword;
    }
    std::string cs, bad;
    if (!tolvex::db::build_connection_string(s, &cs, &bad)) {
      if (why) *why = "connection string: " + bad;
      return nullptr;
    }
    auto conn = std::unique_ptr<OdbcConnection>(new OdbcConnection);
    conn->dialect = s.dialect;
    tolvex::db::Diagnostics diag;
    if (tolvex::db::open_connection(diag, *conn, cs, s.password) != 0) {
      if (why) *why = "side connection: " + tvx::take_diagnostics(diag);
      return nullptr;
    }
    return conn;
  }

  // One statement and the values bound to its markers.
  struct Statement {
    std::string sql;
    std::vector<tolvex::db::Param> params;
  };
  // Runs the statements in order on one connection, stopping at the first
  // failure; true on success, else false with *why.
  bool write(const std::vector<Statement> &statements, std::string *why = nullptr) const {
    std::string reason;
    auto conn = connect(&reason);
    if (conn) {
      for (const auto &st : statements) {
        tolvex::db::Diagnostics diag;
        if (tolvex::db::run_statement(diag, *conn, st.sql.c_str(), st.params, {}, nullptr, nullptr,
                                      tolvex::db::RunOptions()) != 0) {
          reason = st.sql + ": " + tvx::take_diagnostics(diag);
          conn.reset();
          break;
        }
      }
    }
    if (!conn && why) *why = reason;
    return conn != nullptr;
  }
  bool write(const std::string &sql, const std::vector<tolvex::db::Param> &params) const {
    return write({{sql, params}});
  }
  // The text of the first column of the first row (empty when there is no
  // row or it is NULL).
  std::string value(const std::string &sql, const std::vector<tolvex::db::Param> &params) const {
    std::string out;
    auto conn = connect(nullptr);
    if (!conn) return out;
    tolvex::db::run_statement(
        *conn, sql.c_str(), params, {tolvex::db::ColumnSpec::Text(4001)},
        [&](const std::vector<tolvex::db::ColumnValue> &row) {
          out = row[0].text;
          return false;
        },
        nullptr);
    return out;
  }

  std::string client() const {
    if (dialect == "sqlite") return "sqlite3 -batch -separator '|' " + quote(file) + " ";
    return "PGPASSWORD=" + quote(pgPassword) + " psql -X -q -A -t -F '|' -v ON_ERROR_STOP=1 -h " +
           quote(pgHost) + " -p " + quote(pgPort) + " -U " + quote(pgUser) + " -d " + quote(pgDb) +
           " -c ";
  }
  // Runs fixed statements (schema changes of a test); true on success.
  bool exec(const std::string &sql) const {
    int st = 0;
    sh(client() + quote(sql) + " 2>&1", &st);
    return st == 0;
  }
  // The rows of a fixed query, columns joined with '|'.
  std::string query(const std::string &sql) const { return trim_nl(sh(client() + quote(sql))); }
};

// Institutions, keys and dates the provisioning creates. With PostgreSQL the
// codes carry the process id, so that runs sharing the server do not meet.
struct Names {
  std::string bank = "BANK";    // RSA pair: 1 public, 2 private (loaded in the HSM)
  std::string source = "SRC";   // authentication text under dek
  std::string dek = "DEK01";
  std::string user = "tolvex_e2e";
};
constexpr int kHsmIndex = 5;
constexpr const char *kDate = "20250615120000";    // inside every TH_ range
constexpr const char *kNoDate = "20350101000000";  // outside them
constexpr const char *kAuthText = "AUTH-TEXT-SRC-01";

struct Provisioned {
  std::string pub, priv;  // hexadecimal, as stored in TP_PKI
  std::string dekKey, dekCheck;
  std::string authEnc;    // authentication text enciphered under the DEK
};

struct Stack {
  std::string dir;      // the library's side (a Windows path under Wine)
  std::string hostDir;  // the same directory for programs of the host
  Simulator hsm;
  Database db;
  Names names;
  std::string password = "e2e-Pa55word";
  std::string keyHex;       // the password key file's content
  std::string encPassword;  // DBPassword of tolvex.ini
  std::string logLevel = "DEB";
  int hsmTimeout = 10;  // HSMTimeout of tolvex.ini
  std::string logDir;   // Directorio of tolvex.ini; empty: dir
  // [HSM] HSMConnections and [Database] DBConnections; -1 leaves the key out.
  // By default from TOLVEX_E2E_HSM_CONNECTIONS and TOLVEX_E2E_DB_CONNECTIONS,
  // so that the same tests run with the settings on.
  int hsmConnections = env_int("TOLVEX_E2E_HSM_CONNECTIONS");
  int dbConnections = env_int("TOLVEX_E2E_DB_CONNECTIONS");
  // [HSM] HSMHosts, HSMBalance and HSMRetryAfter; empty or -1 leaves the key out.
  std::string hsmHosts, hsmBalance;
  std::string dbExtra;  // more lines of [Database] (each ending in a newline)
  int hsmRetryAfter = -1;
  Provisioned keys;

  static int env_int(const char *name) {
    const char *v = std::getenv(name);
    return v && *v ? std::atoi(v) : -1;
  }

  // Everything up to a running library; false with *why on failure.
  bool start(const std::string &src, const std::string &hsmsim, const std::string &dialect,
             std::string *why) {
    dir = testsys::make_temp_dir("tvx");
    if (dir.empty()) return (*why = "no temporary directory"), false;
    hostDir = testsys::host_path(dir);
    if (!hsm.start(hsmsim, hostDir)) return (*why = "hsmsim did not start: " + hsmsim), false;
    db.dialect = dialect;
    if (dialect == "sqlite") {
      db.file = hostDir + "/keys.db";
      int st = 0;
      sh(quote(src + "/scripts/mkdb.sh") + " " + quote(db.file) + " 2>&1", &st);
      if (st != 0) return (*why = "mkdb.sh failed"), false;
    } else {
      auto env = [](const char *n) {
        const char *v = std::getenv(n);
        return std::string(v ? v : "");
      };
      db.pgHost = env("TOLVEX_TEST_PG_HOST");
      db.pgPort = env("TOLVEX_TEST_PG_PORT");
      db.pgDb = env("TOLVEX_TEST_PG_DB");
      db.pgUser = env("TOLVEX_TEST_PG_USER");
      db.pgPassword = env("TOLVEX_TEST_PG_PASSWORD");
      db.pgDriver = env("TOLVEX_TEST_PG_DRIVER");
      password = db.pgPassword;
      std::string id = std::to_string(testsys::pid() % 10000000);
      names.bank = "B" + id;
      names.source = "S" + id;
      names.dek = "D" + id;
      names.user = db.pgUser;
    }
    db.user = names.user;
    if (!write_key_and_password(why)) return false;
    write_ini(hsm.port);
    testsys::set_env("TOLVEX_DIR", dir.c_str());
    int rc = tolvex_init();
    if (rc != 0) return (*why = "tolvex_init returned " + std::to_string(rc)), false;
    return true;
  }

  // A random password key file and the DBPassword text enciphered with it.
  bool write_key_and_password(std::string *why) {
    unsigned char key[16];
    std::random_device rd;
    for (auto &b : key) b = static_cast<unsigned char>(rd());
    static const char kHex[] = "0123456789ABCDEF";
    keyHex.clear();
    for (unsigned char b : key) {
      keyHex += kHex[b >> 4];
      keyHex += kHex[b & 15];
    }
    std::string path = file("tolvex.key");
    {
      std::ofstream kf(path);
      kf << keyHex << "\n";
    }
    testsys::restrict_to_owner(path);
    char enc[1024];
    if (encipher_db_password(password.c_str(), key, enc, sizeof enc) != 0)
      return (*why = "encipher_db_password"), false;
    encPassword = enc;
    return true;
  }

  void write_ini(int port) {
    std::ofstream ini(file("tolvex.ini"));
    ini << "[General]\nDirectorio=" << (logDir.empty() ? dir : logDir) << "\nNivelLog=" << logLevel
        << "\n";
    ini << "[HSM]\nHSMHost=127.0.0.1\nHSMPort=" << port << "\nHSMTimeout=" << hsmTimeout << "\n";
    if (hsmConnections >= 0) ini << "HSMConnections=" << hsmConnections << "\n";
    if (!hsmHosts.empty()) ini << "HSMHosts=" << hsmHosts << "\n";
    if (!hsmBalance.empty()) ini << "HSMBalance=" << hsmBalance << "\n";
    if (hsmRetryAfter >= 0) ini << "HSMRetryAfter=" << hsmRetryAfter << "\n";
    ini << "[Database]\nDBConnectAtStartUp=1\nDBConnectionType=0\n";
    if (db.dialect == "sqlite") {
      ini << "DBServer=localhost\nDBName=" << db.file << "\nDBUser=" << names.user << "\n"
          << "DBDriver=" << testsys::sqlite_driver() << "\nDBDialect=sqlite\n";
    } else {
      ini << "DBServer=" << db.pgHost << ":" << db.pgPort << "\nDBName=" << db.pgDb
          << "\nDBUser=" << db.pgUser << "\nDBDriver=" << db.pgDriver
          << "\nDBDialect=postgresql\n";
    }
    if (dbConnections >= 0) ini << "DBConnections=" << dbConnections << "\n";
    ini << dbExtra;
    ini << "DBPassword=" << encPassword << "\nDBPasswordKeyFile=" << file("tolvex.key") << "\n";
    ini << "[Operacion]\nUseExplicitLMK=0\n";
  }

  // Restarts the library against another HSM port (a closed one makes the
  // HSM unreachable); port 0 goes back to the simulator.
  int restart_with_port(int port) {
    write_ini(port ? port : hsm.port);
    return tolvex_init();
  }

  void stop() {
    tolvex_stop();
    hsm.stop();
    if (!dir.empty() && std::getenv("TOLVEX_E2E_KEEP") == nullptr) testsys::remove_tree(dir);
    dir.clear();
  }

  // A file of the directory, for the library and the test itself; the same
  // file for programs of the host.
  std::string file(const std::string &name) const { return testsys::join(dir, name); }
  std::string host_file(const std::string &name) const { return hostDir + "/" + name; }

  // Every log file the library wrote in the work directory.
  std::string log_text() const { return sh("cat " + quote(hostDir) + "/tolvsec*.log 2>/dev/null"); }

  // Provisions through the exports: an RSA pair in TP_PKI (key 1 public, 2
  // private under the LMK) loaded into the HSM at kHsmIndex, a DEK in
  // TP_DEK, the source's authentication text enciphered under it in
  // TP_INSTITUCION, and the same rows in the TH_ tables valid from 2020 to
  // 2030. Empty *why on success.
  bool provision(int bits, std::string *why) {
    Provisioned &p = keys;
    static char pub[4096], priv[4096];
    int pubLen = 0, privLen = 0;
    int rc = tolvex_generate_rsa_key(bits, 17, 65537, &pubLen, pub, &privLen, priv);
    if (rc) return (*why = "tolvex_generate_rsa_key " + std::to_string(rc)), false;
    p.pub.assign(pub, static_cast<std::size_t>(pubLen));
    p.priv.assign(priv, static_cast<std::size_t>(privLen));
    using tolvex::db::Param;
    using tvx::Write;
    const auto stmt = [&](Write w) { return std::string(tvx::write_statement(db.kind(), w)); };
    const std::string from = "2020-01-01 00:00:00", to = "2030-12-31 23:59:59";
    const std::string &bank = names.bank;
    if (!db.write({{stmt(Write::kInsertPki),
                    {Param::Text(bank), Param::Int(1), Param::Text("P"), Param::Int(pubLen),
                     Param::Text(p.pub)}},
                   {stmt(Write::kInsertPki),
                    {Param::Text(bank), Param::Int(2), Param::Text("S"), Param::Int(privLen),
                     Param::Text(p.priv)}},
                   {stmt(Write::kInsertPkiTh),
                    {Param::Text(bank), Param::Int(1), Param::Text(from), Param::Text(to),
                     Param::Text("P"), Param::Int(pubLen), Param::Text(p.pub)}},
                   {stmt(Write::kInsertPkiTh),
                    {Param::Text(bank), Param::Int(2), Param::Text(from), Param::Text(to),
                     Param::Text("S"), Param::Int(privLen), Param::Text(p.priv)}}},
                  why))
      return (*why = "insert TP_PKI: " + *why), false;
    rc = tolvex_load_rsa_priv_key(bank.c_str(), 2, kHsmIndex);
    if (rc) return (*why = "tolvex_load_rsa_priv_key " + std::to_string(rc)), false;

    char key[64] = {0}, check[17] = {0};
    int keyLen = 0;
    rc = tolvex_generate_random_key_3des(2, 2, &keyLen, key, check);
    if (rc || keyLen != 49)
      return (*why = "tolvex_generate_random_key_3des " + std::to_string(rc)), false;
    p.dekKey.assign(key, static_cast<std::size_t>(keyLen));
    p.dekCheck.assign(check, 16);
    std::string k1 = p.dekKey.substr(1, 16), k2 = p.dekKey.substr(17, 16),
                k3 = p.dekKey.substr(33, 16);
    const std::string &dek = names.dek;
    if (!db.write({{stmt(Write::kInsertDek),
                    {Param::Text(dek), Param::Text("T"), Param::Text(k1), Param::Text(k2),
                     Param::Text(k3), Param::Text(p.dekCheck)}},
                   {stmt(Write::kInsertDekTh),
                    {Param::Text(dek), Param::Text(from), Param::Text(to), Param::Text("T"),
                     Param::Text(k1), Param::Text(k2), Param::Text(k3), Param::Text(p.dekCheck)}}},
                  why))
      return (*why = "insert TP_DEK: " + *why), false;

    char enc[256];
    int encLen = 0;
    rc = tolvex_encrypt_message_3des(dek.c_str(), static_cast<int>(std::strlen(kAuthText)),
                                     kAuthText, &encLen, enc);
    if (rc) return (*why = "tolvex_encrypt_message_3des " + std::to_string(rc)), false;
    p.authEnc.assign(enc, static_cast<std::size_t>(encLen));
    if (!db.write({{stmt(Write::kInsertInstitution),
                    {Param::Text(names.source), Param::Text(p.authEnc)}},
                   {stmt(Write::kInsertInstitutionTh),
                    {Param::Text(names.source), Param::Text(from), Param::Text(to),
                     Param::Text(p.authEnc)}}},
                  why))
      return (*why = "insert TP_INSTITUCION: " + *why), false;
    return true;
  }
};

}  // namespace e2e
