// Reading every key of tolvex.ini: defaults, checks, error codes 101-110,
// values cut to their storage, optional entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "TolvexWin32/config_file.h"
#include "TolvexWin32/db_password.h"
#include "TolvexWin32/ini_entry.h"
#include "config/ini_env.h"
#include "support/log_transcript.h"

namespace {

using testenv::Ini;

// Checks what a start-up makes of tolvex.ini: each test builds an Ini from valid_ini(), changes a
// few keys, and compares the return code, published_config() and the log with what those keys
// should give. load() is the usual path: write the file into the current directory, let
// getConfigFilePath() find it, then run initialization(). That order matters, because
// initialization() takes no path and reads the file found before it. The configuration and the log
// settings are shared by the whole process, so a test that loads several times sees each load
// replace the last, and log lines pile up until clear_log().
class Initialization : public testenv::IniEnv {
 protected:
  // Writes ini into the current directory, finds and reads it.
  int load(const Ini &ini) {
    // write_ini() works on its own copy and fills an empty Directorio with the tree's log
    // directory, so the caller's Ini stays reusable and the start-up logs where log_text() looks.
    write_ini("cwd", ini);
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void; after a failed
    // lookup initialization() still runs and its code is returned.
    EXPECT_EQ(getConfigFilePath(), 0);
    return initialization();
  }
};

TEST_F(Initialization, ValidFileLoadsEveryValue) {
  Ini ini = testenv::valid_ini();
  // valid_ini() has 0 for both keys; 1 and 2 tell a value that was read from a field left at zero,
  // and the two fields from each other.
  testenv::set_key(ini, "Database", "DBConnectAtStartUp", "1");
  testenv::set_key(ini, "Database", "DBConnectionType", "2");
  ASSERT_EQ(load(ini), 0);
  EXPECT_EQ(std::string(tolvex::published_config()->workDir), dir("logs"));
  EXPECT_EQ(std::string(log_work_dir()), dir("logs"));
  EXPECT_EQ(tolvex::published_config()->logLevel, 'D');
  EXPECT_EQ(log_level(), 'D');
  EXPECT_STREQ(tolvex::published_config()->hsmHost, "127.0.0.1");
  EXPECT_EQ(tolvex::published_config()->hsmPort, 1500);
  // HSMTimeout is not in the file, so 60 is the default.
  EXPECT_EQ(tolvex::published_config()->hsmTimeoutSec, 60);
  EXPECT_EQ(tolvex::published_config()->connectAtStartUp, 1);
  EXPECT_EQ(tolvex::published_config()->connectionType, 2);
  EXPECT_STREQ(tolvex::published_config()->dbServer, "dbhost");
  EXPECT_STREQ(tolvex::published_config()->dbName, "keys");
  EXPECT_STREQ(tolvex::published_config()->dbUser, "tolvex");
  // DBPassword and DBDriver are absent too. They are optional: the load still returns 0 and the
  // fields are empty strings.
  EXPECT_STREQ(tolvex::published_config()->dbPassword, "");
  EXPECT_STREQ(tolvex::published_config()->dbDriver, "");
  // Without DBPasswordKeyFile the path is tolvex.key in the directory of the tolvex.ini that was
  // found, here cwd.
  EXPECT_EQ(std::string(tolvex::published_config()->dbPasswordKeyFile), in("cwd", "tolvex.key"));
  EXPECT_EQ(tolvex::published_config()->useExplicitLMK, 0);
  std::string log = log_text();
  EXPECT_NE(log.find("Initialization: Log[D] y Work Dir[" + dir("logs") + "] cargados"),
            std::string::npos);
  EXPECT_NE(log.find("Initialization: HSMHost[127.0.0.1] y HSMPort[1500] cargados"),
            std::string::npos);
  EXPECT_NE(log.find("Initialization: UseExplicitLMK[0] LMK[<<unused>>] cargados"),
            std::string::npos);
}

// A mandatory key that is missing or blank has its own code, and HSMPort has a second one: 102
// when there is no value, 103 when there is one that is not a port from 1 to 32767.
TEST_F(Initialization, MissingOrInvalidEntriesGiveTheirCode) {
  struct Case {
    const char *section, *key, *value;  // value nullptr: key removed
    int code;
  };
  // The large ports check that the range is tested before the number is narrowed: 65537 - 65536 =
  // 1 and 70000 - 65536 = 4464 would both pass afterwards. The 20-digit value does not fit in 64
  // bits either. 32767 is the highest port accepted.
  std::vector<Case> cases = {
      {"HSM", "HSMPort", "0", 103},
      {"HSM", "HSMPort", "abc", 103},
      {"HSM", "HSMPort", "-7", 103},
      {"HSM", "HSMPort", "40000", 103},  // stored as a signed 16-bit number
      {"HSM", "HSMPort", "65537", 103},  // must not wrap round to port 1
      {"HSM", "HSMPort", "70000", 103},  // nor to port 4464
      {"HSM", "HSMPort", "99999999999999999999", 103},
      {"HSM", "HSMPort", "32767", 0},
  };
  // Every mandatory key, removed and present but empty (blanks only read as
  // empty too).
  const Case mandatory[] = {
      {"HSM", "HSMHost", nullptr, 101},           {"HSM", "HSMPort", nullptr, 102},
      {"Database", "DBConnectAtStartUp", nullptr, 104},
      {"Database", "DBConnectionType", nullptr, 105},
      {"Database", "DBServer", nullptr, 106},     {"Database", "DBName", nullptr, 107},
      {"Database", "DBUser", nullptr, 108},       {"Operacion", "UseExplicitLMK", nullptr, 109},
  };
  // Each mandatory row becomes three cases with the same code. HSMHost, for instance, is removed,
  // then empty, then three blanks, and gives 101 each time.
  for (const Case &m : mandatory) {
    cases.push_back(m);
    cases.push_back({m.section, m.key, "", m.code});
    cases.push_back({m.section, m.key, "   ", m.code});
  }
  for (const Case &c : cases) {
    // A null value must not reach std::string, which cannot be built from a null pointer; hence
    // the substitute text here and the "" passed to set_key() below, where the erase flag makes it
    // irrelevant.
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "<none>"));
    Ini ini = testenv::valid_ini();
    testenv::set_key(ini, c.section, c.key, c.value ? c.value : "", c.value == nullptr);
    EXPECT_EQ(load(ini), c.code);
  }
  // Read once after the loop: the log is not cleared between cases, so it holds the lines of all
  // of them.
  std::string log = log_text();
  EXPECT_NE(log.find("Error leyendo archivo INI. Token [HSM/HSMHost] empty or not found"),
            std::string::npos);
  EXPECT_NE(log.find("Initialization: Error, parametro [HSMPort] no tiene un valor correcto"),
            std::string::npos);
}

TEST_F(Initialization, ValuesBeforeTheFailingKeyStayLaterOnesAreCleared) {
  Ini ini = testenv::valid_ini();
  testenv::set_key(ini, "Database", "DBName", "", true);
  ASSERT_EQ(load(testenv::valid_ini()), 0);  // a first, complete load
  // Reading stops at the missing DBName. DBServer comes before it and is stored; DBUser comes
  // after it and ends up empty although this file does contain it, so neither the file's value nor
  // the one from the first load shows.
  ASSERT_EQ(load(ini), 107);
  EXPECT_STREQ(tolvex::published_config()->dbServer, "dbhost");
  EXPECT_STREQ(tolvex::published_config()->dbName, "");
  EXPECT_STREQ(tolvex::published_config()->dbUser, "");
}

// Neither General key is mandatory: a bad or missing NivelLog falls back to ERR and a missing
// Directorio to the platform's default, both with return code 0. Level names are case-sensitive,
// so "deb" is invalid.
TEST_F(Initialization, LogLevelAndDirectoryDefaults) {
  struct Case {
    const char *value;  // nullptr: key removed
    char level;
    const char *logged;
  };
  const Case cases[] = {
      {"ERR", 'E', nullptr},
      {"DEB", 'D', nullptr},
      {"INF", 'I', nullptr},
      {"deb", 'E', "Initialization: Nivel de log invalido[deb]. Se asume [ERR]"},
      {nullptr, 'E', "Initialization: Error al leer Nivel de log. Se asume [ERR]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<none>");
    // Without this, a message logged for an earlier row could satisfy the search for this one.
    clear_log();
    Ini ini = testenv::valid_ini();
    testenv::set_key(ini, "General", "NivelLog", c.value ? c.value : "", c.value == nullptr);
    ASSERT_EQ(load(ini), 0);
    EXPECT_EQ(tolvex::published_config()->logLevel, c.level);
    EXPECT_EQ(log_level(), c.level);
    if (c.logged) {
      EXPECT_NE(log_text().find(c.logged), std::string::npos);
    }
  }

  Ini ini = testenv::valid_ini();
  // The key has to be removed, not emptied: write_ini() would replace an empty value with the
  // tree's log directory and the default would not be reached.
  testenv::set_key(ini, "General", "Directorio", "", true);
  ASSERT_EQ(load(ini), 0);
  EXPECT_STREQ(tolvex::published_config()->workDir, platform::default_work_dir());
  // The load has just pointed the log at the default directory; this brings it back into the tree.
  log_set_work_dir(dir("logs").c_str());
}

// The LMK is read as a number and must lie in 0 to 99. It is stored with two digits, so "1"
// becomes "01", while "x" counts as 0 and becomes "00". A value out of range, empty or missing
// gives 110 and leaves the field empty.
TEST_F(Initialization, ExplicitLmkIsRewrittenAsTwoDigits) {
  struct Case {
    const char *value;  // nullptr: key removed
    int code;
    const char *lmk;
  };
  const Case cases[] = {
      {"1", 0, "01"}, {"42", 0, "42"}, {"x", 0, "00"}, {"99", 0, "99"},
      {"100", 110, ""}, {"-1", 110, ""}, {nullptr, 110, ""}, {"", 110, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<none>");
    Ini ini = testenv::valid_ini();
    testenv::set_key(ini, "Operacion", "UseExplicitLMK", "1");
    // The null row leaves the entry out of the file, while the "" row writes it with nothing after
    // the equals sign; both must give 110.
    if (c.value) testenv::set_key(ini, "Operacion", "LMK", c.value);
    EXPECT_EQ(load(ini), c.code);
    EXPECT_STREQ(tolvex::published_config()->lmk, c.lmk);
  }
  EXPECT_NE(log_text().find("Se usara una LMK explicita en los comandos HSM [LMK=01]"),
            std::string::npos);

  // Without UseExplicitLMK the LMK entry is not read at all.
  Ini ini = testenv::valid_ini();
  // Had this been read, it would have been stored as "00", as "x" is above; the empty field shows
  // that it was skipped.
  testenv::set_key(ini, "Operacion", "LMK", "abc");
  EXPECT_EQ(load(ini), 0);
  EXPECT_STREQ(tolvex::published_config()->lmk, "");
}

// Cutting is not an error: the load returns 0. Of 200 characters the first 31 are kept, or 15 for
// DBDialect, and even a dialect name that means nothing does not stop the load.
TEST_F(Initialization, OverLongValuesAreCutToTheirStorageAndLogged) {
  const std::string longText(200, 'h');
  Ini ini = testenv::valid_ini();
  testenv::set_key(ini, "HSM", "HSMHost", longText);
  testenv::set_key(ini, "Database", "DBServer", longText);
  testenv::set_key(ini, "Database", "DBName", longText);
  testenv::set_key(ini, "Database", "DBUser", longText);
  testenv::set_key(ini, "Database", "DBDialect", longText);
  ASSERT_EQ(load(ini), 0);
  const std::string cut(31, 'h');
  EXPECT_EQ(std::string(tolvex::published_config()->hsmHost), cut);
  EXPECT_EQ(std::string(tolvex::published_config()->dbServer), cut);
  EXPECT_EQ(std::string(tolvex::published_config()->dbName), cut);
  EXPECT_EQ(std::string(tolvex::published_config()->dbUser), cut);
  EXPECT_EQ(std::string(tolvex::published_config()->dbDialect), std::string(15, 'h'));
  EXPECT_NE(log_text().find("El valor del parametro [HSMHost] excede 31 caracteres"),
            std::string::npos);
}

TEST_F(Initialization, DamagedOrUnreadableFilesNeverCrashStartUp) {
  std::string binary;  // every byte value, NULs and bare CRs included
  // A generator with a fixed seed, so every run tests the same bytes. The unsigned arithmetic
  // wraps at 32 bits by definition, and the top byte is used because the low bits of such a
  // generator repeat after short periods.
  std::uint32_t x = 12345;
  for (int i = 0; i < 64 * 1024; ++i) {
    x = x * 1103515245u + 12345u;
    binary += static_cast<char>(x >> 24);
  }
  write_ini("cwd", testenv::valid_ini());
  const std::string path = in("cwd", "tolvex.ini");
  std::string valid;
  {
    // The text is taken back from disk so that the cut below falls in exactly what write_ini()
    // produces. The inner block closes the stream before the file is rewritten.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    valid = ss.str();
  }
  struct Case {
    const char *name;
    // A std::string because the binary content has NUL bytes, at which a C string would end.
    std::string content;
    int code;
  };
  // The code names the first mandatory key not found. Files without any usable entry give 101 for
  // HSMHost; the file cut just before DBServer still has all the keys ahead of it, so it gives
  // 106.
  const Case cases[] = {
      {"binary", binary, 101},
      {"one line of 2 MB", std::string(2 << 20, '['), 101},
      {"cut short while written", valid.substr(0, valid.find("DBServer")), 106},
      {"empty", "", 101},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of the statement, so the whole content is on disk
    // before the lookup and the read.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    ASSERT_EQ(getConfigFilePath(), 0);
    EXPECT_EQ(initialization(), c.code);
  }

  // A file that exists but cannot be read reads as empty (root reads it, and
  // so does every Windows process: chmod only sets the read-only attribute).
  std::ofstream(path, std::ios::binary | std::ios::trunc) << valid;
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // The lookup still succeeds without read permission; only initialization() notices, by finding
  // no HSMHost.
  ASSERT_EQ(getConfigFilePath(), 0);
  EXPECT_EQ(initialization(), testsys::reads_unreadable_files() ? 0 : 101);
  ::chmod(path.c_str(), 0600);
}

TEST_F(Initialization, OptionalEntries) {
  Ini ini = testenv::valid_ini();
  testenv::set_key(ini, "HSM", "HSMTimeout", "5");
  testenv::set_key(ini, "Database", "DBDriver", "SQLite3");
  testenv::set_key(ini, "Database", "DBDialect", "sqlite");
  testenv::set_key(ini, "Database", "DBPasswordKeyFile", "keys/pw.key");
  ASSERT_EQ(load(ini), 0);
  EXPECT_EQ(tolvex::published_config()->hsmTimeoutSec, 5);
  EXPECT_STREQ(tolvex::published_config()->dbDriver, "SQLite3");
  EXPECT_STREQ(tolvex::published_config()->dbDialect, "sqlite");
  // A relative path is taken from the directory of tolvex.ini and its own slash is kept. The key
  // file does not exist here, and the load succeeds all the same.
  EXPECT_EQ(std::string(tolvex::published_config()->dbPasswordKeyFile), in("cwd", "keys/pw.key"));

  // The second load must return to the default of 60, not keep the 5 of the first. An absolute key
  // file path is stored unchanged.
  testenv::set_key(ini, "HSM", "HSMTimeout", "abc");
  testenv::set_key(ini, "Database", "DBPasswordKeyFile", "/etc/tolvex/pw.key");
  ASSERT_EQ(load(ini), 0);
  EXPECT_EQ(tolvex::published_config()->hsmTimeoutSec, 60);
  EXPECT_STREQ(tolvex::published_config()->dbPasswordKeyFile, "/etc/tolvex/pw.key");
}

TEST_F(Initialization, ReadersReportMissingEntries) {
  write_ini("cwd", testenv::valid_ini());
  ASSERT_EQ(getConfigFilePath(), 0);
  char out[512] = "untouched";
  EXPECT_EQ(getConfigParam("hsm", "hsmhost", out), 9);  // case-insensitive
  EXPECT_STREQ(out, "127.0.0.1");
  // The buffer is refilled because the previous call overwrote it; a missing entry must leave it
  // alone. getConfigParam() reports that as 0, read_ini_entry() as -509.
  std::strcpy(out, "untouched");
  EXPECT_EQ(getConfigParam("HSM", "Nothing", out), 0);
  EXPECT_STREQ(out, "untouched");
  EXPECT_EQ(read_ini_entry("HSM", "Nothing", out), -509);
  EXPECT_NE(log_text().find("Error leyendo archivo INI. Token [HSM/Nothing] empty or not found"),
            std::string::npos);
}

// The settings a start-up stores and every line it logs, per entry and per
// way an entry can be given (initialization_logs.inc). With
// TOLVEX_WRITE_INIT_LOGS=<file> the test writes what it got there.
TEST_F(Initialization, SettingsAndLogLinesOfEveryEntry) {
  // Holds bare pointers, so longText and enciphered, whose characters some rows point to, have to
  // outlive the table.
  struct Edit {
    const char *section, *key, *value;  // value nullptr: key removed
  };
  struct Case {
    const char *name;
    std::vector<Edit> edits;
    bool keyFile = false;  // tolvex.key beside tolvex.ini
  };
  // 40 characters exceed both limits, 31 and 15.
  const std::string longText(40, 'h');
  // Not a run of consecutive bytes: the secrets scan looks for this key in every
  // output, and other tests log such runs.
  const unsigned char key[16] = {0x5C, 0x93, 0x1E, 0xA7, 0x42, 0xD8, 0x6B, 0xF0,
                                 0x27, 0xB4, 0x8D, 0x19, 0xE6, 0x7A, 0x03, 0xC5};
  char enciphered[512];
  ASSERT_EQ(encipher_db_password("s3cret", key, enciphered, sizeof enciphered), 0);
  // Each row is a set of changes to valid_ini(). Names and order are part of the expected text, so
  // adding, renaming or moving a row changes initialization_logs.inc as well.
  const Case cases[] = {
      {"valid", {}},
      // Only its first line reaches the tree: the rest goes to the default
      // directory.
      {"work directory missing", {{"General", "Directorio", nullptr}}},
      {"level ERR", {{"General", "NivelLog", "ERR"}}},
      {"level INF", {{"General", "NivelLog", "INF"}}},
      {"level invalid", {{"General", "NivelLog", "deb"}}},
      {"level missing", {{"General", "NivelLog", nullptr}}},
      {"HSMHost missing", {{"HSM", "HSMHost", nullptr}}},
      {"HSMHost too long", {{"HSM", "HSMHost", longText.c_str()}}},
      {"HSMPort missing", {{"HSM", "HSMPort", nullptr}}},
      {"HSMPort 0", {{"HSM", "HSMPort", "0"}}},
      {"HSMPort 40000", {{"HSM", "HSMPort", "40000"}}},
      {"HSMHosts", {{"HSM", "HSMHosts", "hsm-a:1500, [::1]:40001"}}},
      {"HSMHosts empty", {{"HSM", "HSMHosts", ""}}},
      {"HSMHosts bad", {{"HSM", "HSMHosts", "hsm-a:1500, hsm-b"}}},
      {"HSMTimeout", {{"HSM", "HSMTimeout", "5"}}},
      {"HSMTimeout out of range", {{"HSM", "HSMTimeout", "86401"}}},
      {"HSMConnections", {{"HSM", "HSMConnections", "4"}}},
      {"HSMConnections out of range", {{"HSM", "HSMConnections", "257"}}},
      {"HSMBalance spread", {{"HSM", "HSMBalance", "Spread"}}},
      {"HSMBalance failover", {{"HSM", "HSMBalance", "failover"}}},
      {"HSMBalance invalid", {{"HSM", "HSMBalance", "round"}}},
      {"HSMRetryAfter", {{"HSM", "HSMRetryAfter", "12"}}},
      {"HSMRetryAfter 0", {{"HSM", "HSMRetryAfter", "0"}}},
      {"DBConnectAtStartUp missing", {{"Database", "DBConnectAtStartUp", nullptr}}},
      {"DBConnectionType missing", {{"Database", "DBConnectionType", nullptr}}},
      {"DBServer missing", {{"Database", "DBServer", nullptr}}},
      {"DBName missing", {{"Database", "DBName", nullptr}}},
      {"DBUser missing", {{"Database", "DBUser", nullptr}}},
      {"DBUser too long", {{"Database", "DBUser", longText.c_str()}}},
      {"DBPassword without its key file", {{"Database", "DBPassword", "clear-text"}}},
      {"DBPassword enciphered", {{"Database", "DBPassword", enciphered}}, true},
      {"DBPassword not enciphered", {{"Database", "DBPassword", "clear-text"}}, true},
      {"DBDriver and DBDialect",
       {{"Database", "DBDriver", "SQLite3"}, {"Database", "DBDialect", "sqlite"}}},
      {"DBDialect too long", {{"Database", "DBDialect", longText.c_str()}}},
      {"DBConnections", {{"Database", "DBConnections", "8"}}},
      {"DBConnections 0", {{"Database", "DBConnections", "0"}}},
      {"DBHosts without DBServer",
       {{"Database", "DBDialect", "postgresql"},
        {"Database", "DBServer", nullptr},
        {"Database", "DBHosts", "db-a:5432, db-b:5433"}}},
      {"DBHosts the dialect refuses", {{"Database", "DBHosts", "db-a:1433, db-b:1433"}}},
      {"DBHosts bad", {{"Database", "DBDialect", "postgresql"}, {"Database", "DBHosts", "db a"}}},
      {"DBReconnect", {{"Database", "DBReconnect", "1"}}},
      {"DBReconnect out of range", {{"Database", "DBReconnect", "2"}}},
      {"DBPasswordKeyFile relative", {{"Database", "DBPasswordKeyFile", "keys/pw.key"}}},
      {"DBPasswordKeyFile absolute", {{"Database", "DBPasswordKeyFile", "/etc/tolvex/pw.key"}}},
      {"UseExplicitLMK missing", {{"Operacion", "UseExplicitLMK", nullptr}}},
      {"explicit LMK", {{"Operacion", "UseExplicitLMK", "1"}, {"Operacion", "LMK", "7"}}},
      {"explicit LMK missing", {{"Operacion", "UseExplicitLMK", "1"}}},
      {"explicit LMK 100", {{"Operacion", "UseExplicitLMK", "1"}, {"Operacion", "LMK", "100"}}},
  };
  // The tree's directory and the platform's separator read the same on
  // every platform.
  const std::vector<std::pair<std::string, std::string>> replace = {
      {root_.string(), "<root>"},
      {platform::default_work_dir(), "<default>"},
      {std::string(1, platform::kPathSep), "/"}};
  std::string got;
  for (const Case &c : cases) {
    Ini ini = testenv::valid_ini();
    for (const Edit &e : c.edits)
      testenv::set_key(ini, e.section, e.key, e.value ? e.value : "", !e.value);
    write_ini("cwd", ini);
    // A key left by an earlier row would let a later one decipher its password. The result is
    // ignored, as there is usually no file to remove.
    std::remove(in("cwd", "tolvex.key").c_str());
    if (c.keyFile)
      std::ofstream(in("cwd", "tolvex.key"), std::ios::binary)
          .write(reinterpret_cast<const char *>(key), sizeof key);
    ASSERT_EQ(getConfigFilePath(), 0);
    // Cleared after the lookup, so the transcript holds only what initialization() logs.
    clear_log();
    const int rc = initialization();
    const std::string log = log_text();
    // A row may have changed the level or the directory, and the next start-up logs under these
    // settings until it has read its own. The log has to be fetched first, as it is above.
    log_set_level('D');
    log_set_work_dir(dir("logs").c_str());
    const TolvexConfig &k = *tolvex::published_config();
    // Gives "db-a:5432,db-b:5433" for two endpoints and an empty string when the count is 0.
    auto endpoints = [](const HsmEndpoint *eps, int n) {
      std::string s;
      for (int i = 0; i < n; ++i)
        s += (i ? "," : "") + std::string(eps[i].host) + ":" + std::to_string(eps[i].port);
      return s;
    };
    char values[2048];
    // The password appears only as its length: 6 for "s3cret" once deciphered, 10 for
    // "clear-text", which stays as read.
    std::snprintf(values, sizeof values,
                  "rc %d level %c hsm %s:%d timeout %d connections %d hosts [%s] balance %d "
                  "retry %d\n"
                  "db %d %d server %s name %s user %s password %zu driver %s dialect %s "
                  "connections %d hosts [%s] reconnect %d lmk %d [%s]\n",
                  rc, k.logLevel, k.hsmHost, k.hsmPort, k.hsmTimeoutSec, k.hsmConnections,
                  endpoints(k.hsmHosts, k.hsmHostCount).c_str(), k.hsmBalance, k.hsmRetryAfterSec,
                  k.connectAtStartUp, k.connectionType, k.dbServer, k.dbName, k.dbUser,
                  std::strlen(k.dbPassword), k.dbDriver, k.dbDialect, k.dbConnections,
                  endpoints(k.dbHosts, k.dbHostCount).c_str(), k.dbReconnect, k.useExplicitLMK,
                  k.lmk);
    // Kept out of the values above because these two paths depend on the machine and need the
    // replacements.
    std::string paths = "work dir " + std::string(k.workDir) + " key file " + k.dbPasswordKeyFile;
    // The order of the pairs matters: the separator comes last, since changing it first would stop
    // the two directories from matching. The search resumes after the inserted text, otherwise
    // replacing "/" with "/" would loop forever.
    for (const auto &r : replace)
      for (std::size_t at = paths.find(r.first); at != std::string::npos;
           at = paths.find(r.first, at + r.second.size()))
        paths.replace(at, r.first.size(), r.second);
    got += std::string("-- ") + c.name + "\n" + values + paths + "\n" +
           testlog::transcript(log, replace);
  }
  // Written before the comparison, so the file is produced even when the comparison fails.
  if (const char *path = std::getenv("TOLVEX_WRITE_INIT_LOGS"))
    testlog::write_inc(
        path, "Settings and log lines of Initialization.SettingsAndLogLinesOfEveryEntry.", got);
  static const char *const kExpected[] = {
#include "initialization_logs.inc"
  };
  // One comparison covers every row; the "-- name" line heading each block shows which row
  // differs.
  EXPECT_EQ(testlog::joined(kExpected), got);
}

}  // namespace
