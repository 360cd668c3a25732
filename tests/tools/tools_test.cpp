// The operator tools: their value checks and option conventions, and
// tolvexctl run as a program against the HSM simulator and a real key
// database (SQLite made by its own init-db, and PostgreSQL when the test
// server is up): provisioning, every operation, and the failure lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "db/backend.h"
#include "e2e/stack.h"
#include "io.h"
#include "logscan.h"
#include "tool_run.h"
#include "values.h"

namespace {

// ---- value checks and option parsing -----------------------------------

TEST(ToolValues, DatesAreCheckedAndNormalised) {
  struct Case {
    const char *in;
    // Chooses the time given to a date without one: 23:59:59 when true, 00:00:00 when false.
    bool endOfDay;
    const char *out;  // nullptr: refused
  };
  // Three forms are accepted, 14 digits, a date alone, and a date and time joined by a blank or a
  // T, and all come out in the same form. The refused rows break one rule each, such as a day or
  // hour that does not exist, a digit missing, the seconds left out, or text after the date.
  const Case cases[] = {
      {"20250615120000", false, "2025-06-15 12:00:00"},
      {"2024-02-29", false, "2024-02-29 00:00:00"},
      {"2024-02-29", true, "2024-02-29 23:59:59"},
      {"2030-12-31 23:59:59", false, "2030-12-31 23:59:59"},
      {"2030-12-31T23:59:59", false, "2030-12-31 23:59:59"},
      {"2023-02-29", false, nullptr},      // not a leap year
      {"20250615240000", false, nullptr},  // hour 24
      {"2025061512000", false, nullptr},   // 13 digits
      {"2025-13-01", false, nullptr},
      {"2025-06-15 12:00", false, nullptr},
      {"2025-06-15'; --", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    std::string out, error;
    // Acceptance is checked for every row; the output is compared only where one is expected.
    EXPECT_EQ(cli::normalize_date(c.in, c.endOfDay, &out, &error), c.out != nullptr) << error;
    if (c.out) {
      EXPECT_EQ(out, c.out);
    }
  }
  std::string error;
  EXPECT_TRUE(cli::check_date14("20250615120000", &error));
  // This check takes the 14-digit form alone, so a dashed date that normalize_date() accepts is
  // refused.
  EXPECT_FALSE(cli::check_date14("2025-06-15", &error));
  EXPECT_FALSE(cli::check_date14("20250631120000", &error));  // June has 30 days
}

TEST(ToolValues, CodesAreTrimmedAndBounded) {
  std::string t, error;
  EXPECT_TRUE(cli::check_code("  BANK01 ", "code", &t, &error));
  EXPECT_EQ(t, "BANK01");
  EXPECT_TRUE(cli::check_code("Q'1;--", "code", &t, &error));  // only ever a bound value
  // One character over the limit of 11.
  EXPECT_FALSE(cli::check_code("ABCDEFGHIJKL", "code", &t, &error));  // 12 characters
  // Trimming leaves nothing, and an empty code is refused.
  EXPECT_FALSE(cli::check_code("   ", "code", &t, &error));
  // Blanks around a code are dropped, but a line break within it is an error.
  EXPECT_FALSE(cli::check_code("A\nB", "code", &t, &error));
}

// The tool names a result code from the public list of codes: every code
// that tolvex_codes.h defines has its own meaning (the statuses 1-95 the
// status text), and a number that list does not hold is unknown.
TEST(ToolValues, EveryPublicCodeHasItsMeaning) {
  std::ifstream header(std::string(TOLVEX_SOURCE_DIR) + "/include/tolvex_codes.h");
  ASSERT_TRUE(header) << "include/tolvex_codes.h";
  const std::string status = cli::result_meaning(56);
  const std::string unknown = "unknown result code";
  std::vector<int> codes;
  std::string line;
  while (std::getline(header, line)) {
    std::istringstream words(line);
    std::string define, name;
    int code = 0;
    if (!(words >> define >> name >> code) || define != "#define" ||
        name.compare(0, 7, "TOLVEX_") != 0)
      continue;
    SCOPED_TRACE(name);
    codes.push_back(code);
    if (code >= 1 && code <= 95) {
      EXPECT_EQ(cli::result_meaning(code), status);
    } else {
      EXPECT_NE(cli::result_meaning(code), unknown);
      EXPECT_NE(cli::result_meaning(code), status);
    }
  }
  ASSERT_NE(std::find(codes.begin(), codes.end(), 137), codes.end()) << "the list was not read";
  for (int code : {-1, 113, 130, 138, 4096}) {
    SCOPED_TRACE(code);
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) {
      EXPECT_EQ(cli::result_meaning(code), unknown);
    }
  }
}

TEST(ToolValues, ScriptsSplitOnlyAtRealSemicolons) {
  const std::string script =
      "-- a comment; with a semicolon\n"
      "CREATE TABLE T (A TEXT);\n"
      "INSERT INTO T VALUES ('x; y'), ('it''s; fine');\n"
      "/* block; comment */ INSERT INTO T VALUES (\"q;\");\n"
      "-- only a comment at the end;\n";
  // Three semicolons end a statement. Those in the comments, in the quoted texts and in the
  // double-quoted name do not, and the doubled quote in 'it''s; fine' does not close its text. The
  // last line is only a comment and so adds no fourth statement.
  std::vector<std::string> s = cli::split_sql(script);
  ASSERT_EQ(s.size(), 3u);
  // The comment before the statement and the semicolon after it are both gone.
  EXPECT_EQ(s[0], "CREATE TABLE T (A TEXT)");
  EXPECT_EQ(s[1], "INSERT INTO T VALUES ('x; y'), ('it''s; fine')");
  // Only the quoted part is checked, so the test does not settle whether the block comment stays
  // in the statement.
  EXPECT_NE(s[2].find("(\"q;\")"), std::string::npos);
}

TEST(ToolValues, OptionsFollowTheLongOptionConventions) {
  // Each option has its long name, a short letter or 0 for none, and the name of its value, where
  // nullptr marks a flag that takes none.
  const std::vector<cli::Option> opts = {
      {"port", 0, "N", ""}, {"name", 'n', "TEXT", ""}, {"flag", 0, nullptr, ""},
      {"help", 'h', nullptr, ""}};
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char *error;  // part of the message when refused
  };
  const Case cases[] = {
      {{"x", "--port", "80", "--name=a=b", "--flag", "-h", "pos"}, true, ""},
      {{"x", "--port=80", "--", "--flag"}, true, ""},
      {{"x", "--bogus"}, false, "unknown option '--bogus'"},
      {{"x", "--bogus=1"}, false, "unknown option '--bogus'"},
      {{"x", "-z"}, false, "unknown option '-z'"},
      {{"x", "--port"}, false, "option '--port' needs a value"},
      {{"x", "--flag=yes"}, false, "option '--flag' takes no value"},
  };
  for (const Case &c : cases) {
    cli::Parsed p;
    std::string error;
    // Parsing starts at index 1: the "x" stands where the program name would be and must not turn
    // up among the positional arguments.
    EXPECT_EQ(cli::parse(opts, c.args, 1, false, &p, &error), c.ok) << c.args[1];
    // Accepted rows have an empty text here, which find() locates in any string, so this line
    // tests only the refused ones.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  cli::Parsed p;
  std::string error;
  ASSERT_TRUE(cli::parse(opts, cases[0].args, 1, false, &p, &error));
  EXPECT_EQ(p.get("port"), "80");
  // Only the first equals sign separates the name from the value.
  EXPECT_EQ(p.get("name"), "a=b");
  EXPECT_TRUE(p.has("flag"));
  EXPECT_TRUE(p.has("help"));
  EXPECT_EQ(p.positional, std::vector<std::string>{"pos"});
  cli::Parsed q;
  ASSERT_TRUE(cli::parse(opts, cases[1].args, 1, false, &q, &error));
  // After a bare -- everything is positional, even what looks like an option.
  EXPECT_EQ(q.positional, std::vector<std::string>{"--flag"});
  EXPECT_FALSE(q.has("flag"));

  long long v = 0;
  EXPECT_TRUE(cli::parse_int("65535", 1, 65535, &v));
  EXPECT_EQ(v, 65535);
  // One above the range, one below it, a trailing letter, nothing, a sign without digits, and a
  // number too large for long long.
  for (const char *bad : {"65536", "0", "80x", "", "-", "99999999999999999999999"})
    EXPECT_FALSE(cli::parse_int(bad, 1, 65535, &v)) << bad;
}

// ---- the programs --------------------------------------------------------

using testutil::read_file;
using tooltest::Result;
using tooltest::run;

#if defined(TOLVEXCTL_PATH) && defined(TOLVEX_PASSWD_PATH)

// Both paths go into shell command lines unquoted, so they must hold no blanks or other characters
// special to the shell.
const std::string kCtl = TOLVEXCTL_PATH;
const std::string kPasswd = TOLVEX_PASSWD_PATH;

// The reasons tolvexctl prints beside a failed call: the error entries of
// its own process since the run began, a diagnostic record as "SQLSTATE:
// message", without the frame of the dump or repeats.
TEST(ToolValues, LogReasonsAreThisRunsErrorEntries) {
  auto entry = [](const char *time, unsigned long pid, char level, const char *msg) {
    return std::string("Sat Jan 02 ") + time + ".123 2027:   tolvex   " + std::to_string(pid) +
           "(7) OleDBManager.cpp       12 [" + level + "]\n===>connect: " + msg + "\n";
  };
  const std::string log =
      entry("15:00:00", 42, 'E', "an earlier run") +
      entry("15:10:00", 43, 'E', "another process") +
      entry("15:10:00", 42, 'I', "Server[x] Database[y]") +
      entry("15:10:01", 42, 'E', "OLE DB Error Record dump for hr = 0x80004005") +
      entry("15:10:01", 42, 'E',
            "Row #:    0 Source: \"28P01\" Description: \"password authentication failed\" "
            "Help File: \"(null)\" Help Context:    0 GUID: {0}") +
      entry("15:10:01", 42, 'E', "OLE DB Error Record dump end") +
      entry("15:10:02", 42, 'E', "Initialization: El valor del parametro [DBName] excede 31") +
      entry("15:10:02", 42, 'E', "Initialization: El valor del parametro [DBName] excede 31") +
      "a line of no entry\n";
  const std::vector<std::string> want = {"28P01: password authentication failed",
                                         "Initialization: El valor del parametro [DBName] excede 31"};
  EXPECT_EQ(tvx::log_reasons(log, 42, 15 * 3600 + 10 * 60), want);
  EXPECT_TRUE(tvx::log_reasons(log, 44, 0).empty());
  EXPECT_EQ(tvx::log_path("/var/log/tolvex", 2027, 1, 2), "/var/log/tolvex/tolvsec20270102.log");
  // Only what one source file wrote (the start-up's warnings).
  const std::string mixed =
      entry("15:10:01", 42, 'E', "from the database layer") +
      "Sat Jan 02 15:10:01.123 2027:   tolvex   42(7) Config.cpp       270 [E]\n"
      "===>initialization: Error, no se pudo leer la clave del password\n";
  EXPECT_EQ(tvx::log_reasons(mixed, 42, 0, "Config.cpp"),
            std::vector<std::string>{"Error, no se pudo leer la clave del password"});
}

// A driver's description is cut only where the next field of the record
// begins, whatever quotes it holds itself.
TEST(ToolValues, DriverMessagesKeepTheirQuotes) {
  struct Case {
    const char *description;  // as the driver wrote it
    const char *reason;       // what tolvexctl shows
  };
  const Case cases[] = {
      {"FATAL:  database \"tolvexkeyz\" does not exist",
       "08001: FATAL:  database \"tolvexkeyz\" does not exist"},
      {"relation \"tp_pki\" does not exist", "08001: relation \"tp_pki\" does not exist"},
      {"\"quoted\" at the start and \" a lone one",
       "08001: \"quoted\" at the start and \" a lone one"},
      {"ends in a quote \"", "08001: ends in a quote \""},
      {"", "08001: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    const std::string log =
        std::string("Sat Jan 02 15:10:01.123 2027:   tolvex   42(7) OleDBManager.cpp  369 [E]\n") +
        "===>showLastErrorMessage: Row #:    0 Source: \"08001\" Description: \"" +
        c.description + "\" Help File: \"(null)\" Help Context:    0 GUID: {0}\n";
    EXPECT_EQ(tvx::log_reasons(log, 42, 0), std::vector<std::string>{c.reason});
  }
}

TEST(ToolConventions, HelpVersionAndUsageErrors) {
  tooltest::expect_conventions({
      {kCtl + " --help", 0, true, "usage: tolvexctl"},
      {kCtl + " sign --help", 0, true, "usage: tolvexctl sign"},
      {kCtl + " --version", 0, true, TOLVEX_VERSION},
      {kCtl, 2, false, "no command given"},
      {kCtl + " frobnicate", 2, false, "unknown command 'frobnicate'"},
      {kCtl + " sign --institution A --bogus x", 2, false, "unknown option '--bogus'"},
      {kCtl + " sign --institution", 2, false, "option '--institution' needs a value"},
      {kCtl + " load-key --institution A --hsm-index=21", 2, false,
       "--hsm-index: '21' is not a number from 0 to 20"},
      {kCtl + " genkey --bits 4k", 2, false, "--bits: '4k' is not a number"},
      {kCtl + " sign --institution ABCDEFGHIJKL x", 2, false, "1 to 11 characters"},
      {kCtl + " sign --institution A --date 20251301000000 x", 2, false, "--date"},
      {kCtl + " provision --institution A --dek D --hsm-index 1 --valid-from 2020-01-01", 2,
       false, "--valid-from and --valid-to go together"},
      {kCtl + " --ini /nonexistent/prod.ini slots", 2, false,
       "--ini /nonexistent/prod.ini: no such file or directory"},
      {kCtl + " encipher-password --key-file /nonexistent", 1, false,
       "/nonexistent: No such file or directory"},
      {kCtl + " encipher-password --key-file /etc/passwd", 1, false,
       "/etc/passwd is not a password key file"},
      {kCtl + " genkey --help", 0, true, "(default 2048)"},
      {kPasswd + " --help", 0, true, "usage: tolvex_passwd"},
      {kPasswd + " --version", 0, true, TOLVEX_VERSION},
      {kPasswd + " --key-file k secret", 2, false, "never from the command line"},
      {kPasswd + " --bogus", 2, false, "unknown option '--bogus'"},
      {kPasswd + " --key-file /nonexistent", 1, false, "/nonexistent: No such file or directory"},
  });
}

// A tolvex.ini in a temporary directory over the simulator and a key
// database; tolvexctl runs with --ini.
class ToolsStack : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: the simulator gives the port and the key file enciphers the password, and
  // the ini needs both; init-db then reads that ini, and the test's own connection opens the
  // database it made. A skip or a failed assertion here leaves out the test body, but TearDown()
  // still runs.
  void SetUp() override {
    if (GetParam() == "postgresql" && !dbtest::postgres_configured())
      GTEST_SKIP() << "TOLVEX_TEST_PG_* not set";
    // An array and not a literal, because mkdtemp writes the final name over the X's.
    char tmpl[] = "/tmp/tvxtoolXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_TRUE(hsm.start(HSMSIM_PATH, dir));
    // encipher-password below reads this key file, and the ini names its directory.
    ASSERT_EQ(run(kCtl + " new-password-key " + dir + "/tolvex.key").status, 0);
    if (GetParam() == "sqlite") {
      settings.dialect = tolvex::db::Dialect::kSqlite;
      settings.driver = dbtest::kSqliteDriver;
      settings.server = "localhost";
      settings.database = "keys.db";  // beside tolvex.ini: --ini works there
      settings.user = "tolvex_tools";
      password = "unused-Pa55";
    } else {
      std::string why = pg.open("postgresql");
      // A server that cannot be reached skips the test, with the reason, and does not fail it.
      if (!why.empty()) GTEST_SKIP() << why;
      settings.dialect = tolvex::db::Dialect::kPostgreSql;
      settings.driver = pg.driver;
      settings.server = pg.server;
      settings.database = pg.database;
      settings.user = pg.user;
      password = pg.password;
    }
    // The password goes in on standard input, so it does not appear on the command line.
    Result enc = run(kCtl + " encipher-password --key-file " + dir + "/tolvex.key",
                     password + "\n");
    ASSERT_EQ(enc.status, 0) << enc.err;
    encPassword = e2e::trim_nl(enc.out);
    // The text that goes into the ini must not contain the clear password.
    EXPECT_EQ(encPassword.find(password), std::string::npos);
    write_ini(hsm.port);
    // Only the SQLite file is made here by the tool itself; the PostgreSQL database is used as
    // pg.open() left it.
    if (GetParam() == "sqlite") {
      Result init = run(ctl("init-db"));
      ASSERT_EQ(init.status, 0) << init.err;
      EXPECT_EQ(e2e::trim_nl(init.out), "keys.db");
    }
    // A connection of the test's own to read the rows back.
    tolvex::db::ConnectSettings s = settings;
    // The tool finds keys.db beside the ini, but this process runs in another directory and needs
    // the full path.
    if (GetParam() == "sqlite") s.database = dir + "/keys.db";
    s.password = password;
    std::string cs, bad;
    ASSERT_TRUE(tolvex::db::build_connection_string(s, &cs, &bad));
    side = std::make_shared<OdbcConnection>();
    side->dialect = s.dialect;
    ASSERT_EQ(tolvex::db::open_connection(*side, cs, s.password), 0);
  }
  void TearDown() override {
    // Dropped first, while the database it is connected to still exists.
    side.reset();
    hsm.stop();
    pg.close();
    // The name is empty when SetUp() skipped before making the directory.
    if (!dir.empty()) e2e::sh("rm -rf " + e2e::quote(dir));
  }

  // A second simulator started beside hsm and the tolvex.ini naming both as
  // the set: the hosts as "127.0.0.1:port", hsm's in *a, second's in *b.
  void start_set(e2e::Simulator *second, std::string *a, std::string *b) {
    second->name = "hsm2";
    ASSERT_TRUE(second->start(HSMSIM_PATH, dir));
    *a = "127.0.0.1:" + std::to_string(hsm.port);
    *b = "127.0.0.1:" + std::to_string(second->port);
    write_ini(hsm.port, "", "", *a + ", " + *b);
  }

  // hosts: an [HSM] HSMHosts value, or empty for the one HSMPort.
  void write_ini(int port, const std::string &dbName = "", const std::string &dbPassword = "",
                 const std::string &hosts = "") {
    std::ofstream ini(dir + "/tolvex.ini");
    ini << "[General]\nDirectorio=" << dir << "\nNivelLog=INF\n"
        << "[HSM]\nHSMHost=127.0.0.1\nHSMPort=" << port << "\nHSMTimeout=10\n"
        << (hosts.empty() ? "" : "HSMHosts=" + hosts + "\n")
        << "[Database]\nDBConnectAtStartUp=1\nDBConnectionType=0\nDBServer=" << settings.server
        << "\nDBName=" << (dbName.empty() ? settings.database : dbName)
        << "\nDBUser=" << settings.user
        << "\nDBPassword=" << (dbPassword.empty() ? encPassword : dbPassword)
        << "\nDBDialect=" << GetParam()
        << "\nDBDriver=" << settings.driver << "\n[Operacion]\nUseExplicitLMK=0\n";
  }

  // Here --ini is given the directory; the failure test also passes the path of a file.
  std::string ctl(const std::string &args) const { return kCtl + " --ini " + dir + " " + args; }

  // One text column of the first row of sql.
  std::string query(const std::string &sql) {
    // Stays when the statement fails or finds no row, so neither can pass for an expected value.
    // Counts are read as text too, which is why they are compared with strings such as "2".
    std::string value = "<none>";
    tolvex::db::run_statement(
        *side, sql.c_str(), {}, {tolvex::db::ColumnSpec::Text(4001)},
        [&](const std::vector<tolvex::db::ColumnValue> &row) {
          value = row[0].text;
          return false;
        },
        nullptr);
    return value;
  }

  std::string dir;
  e2e::Simulator hsm;
  dbtest::Backend pg;
  // Used for the ini and for the test's own connection, so that both reach the same database.
  tolvex::db::ConnectSettings settings;
  std::string password, encPassword;
  std::shared_ptr<OdbcConnection> side;
};

// The code carries a quote, a semicolon and a comment mark: written and
// looked up only as a bound value, it is an ordinary code.
const char kInst[] = "Q'1;--";

// Line n of out, counted from 0. When out ends in a newline, a line past the end comes back empty,
// which the checks below report as missing output.
std::string line(const std::string &out, int n) {
  std::istringstream s(out);
  std::string l;
  for (int i = 0; i <= n; ++i) std::getline(s, l);
  return l;
}

TEST_P(ToolsStack, ProvisionThenEveryOperation) {
  const std::string inst = e2e::quote(kInst);
  std::ofstream(dir + "/auth.txt") << "AUTH-TEXT-0001\n";
  Result p = run(ctl("provision --institution " + inst + " --dek DK1 --hsm-index 4 --auth-file " +
                     dir + "/auth.txt --valid-from 2020-01-01 --valid-to 20301231235959"));
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  EXPECT_NE(p.out.find("store TP_INSTITUCION, TH_INSTITUCION"), std::string::npos) << p.out;

  // The rows, read back over the test's own connection.
  const std::string where = " WHERE PKI_COD_INSTITUCION='Q''1;--'";
  EXPECT_EQ(query("SELECT COUNT(*) FROM TP_PKI" + where + " AND PKI_ESTADO='A'"), "2");
  EXPECT_EQ(query("SELECT PKI_INDICE_CLAVE_HSM FROM TP_PKI" + where + " AND PKI_NUMERO_CLAVE=2"),
            "4");
  EXPECT_EQ(query("SELECT PKI_TIPO_CLAVE FROM TP_PKI" + where + " AND PKI_NUMERO_CLAVE=1"), "P");
  EXPECT_EQ(query("SELECT COUNT(*) FROM TH_PKI" + where), "2");
  EXPECT_EQ(query("SELECT DEK_TAG_DEK FROM TP_DEK WHERE DEK_BIN='DK1'"), "T");
  EXPECT_EQ(query("SELECT COUNT(*) FROM TH_DEK WHERE DEK_BIN='DK1'"), "1");
  std::string auth = query("SELECT DATO_AUTENTICACION FROM TP_INSTITUCION WHERE "
                           "COD_INSTITUCION='Q''1;--'");
  EXPECT_EQ(auth.size(), 32u) << auth;  // 14 characters padded to 16, as hexadecimal
  EXPECT_EQ(auth.find("AUTH"), std::string::npos);
  EXPECT_EQ(query("SELECT COUNT(*) FROM TH_INSTITUCION WHERE COD_INSTITUCION='Q''1;--'"), "1");

  // Signatures, current and historic keys; a changed byte is refused.
  const std::string data = "Orden de pago 000123";
  Result sig = run(ctl("sign --institution " + inst + " '" + data + "'"));
  ASSERT_EQ(sig.status, 0) << sig.err;
  const std::string s = e2e::trim_nl(sig.out);
  EXPECT_EQ(s.size(), 512u);  // the default pair has 2048 bits
  Result sigTh = run(ctl("sign --institution " + inst + " --date 20250615120000 --in -"), data);
  ASSERT_EQ(sigTh.status, 0) << sigTh.err;
  EXPECT_EQ(e2e::trim_nl(sigTh.out), s);  // PKCS #1 v1.5 signatures repeat
  Result ok = run(ctl("verify --institution " + inst + " --signature " + s + " '" + data + "'"));
  EXPECT_EQ(ok.status, 0) << ok.err;
  Result bad = run(ctl("verify --institution " + inst + " --signature " + s + " 'X" + data + "'"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("tolvex_validate_rsa_signature returned 1:"), std::string::npos)
      << bad.err;
  Result noDate = run(ctl("sign --institution " + inst + " --date 20350101000000 x"));
  EXPECT_EQ(noDate.status, 1);
  EXPECT_NE(noDate.err.find("returned 132: no row in TH_PKI"), std::string::npos) << noDate.err;

  // Messages under the DEK: the clear text comes back blank-padded.
  Result enc = run(ctl("encrypt --dek DK1 'Mensaje 1'"));
  ASSERT_EQ(enc.status, 0) << enc.err;
  Result dec = run(ctl("decrypt --dek DK1 --date 20250615120000 --out - --in -"), enc.out);
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out, "Mensaje 1       ");
  Result decHex = run(ctl("decrypt --dek DK1 " + e2e::trim_nl(enc.out)));
  EXPECT_EQ(e2e::trim_nl(decHex.out), cli::to_hex("Mensaje 1       "));

  // Authentication message of the institution to itself, and a forged one.
  for (const char *date : {"", " --date 20250615120000"}) {
    SCOPED_TRACE(date);
    Result gen = run(ctl("auth-generate --source " + inst + " --dek DK1 --institution " + inst +
                         date));
    ASSERT_EQ(gen.status, 0) << gen.err;
    const std::string msg = line(gen.out, 0), key = line(gen.out, 1);
    ASSERT_FALSE(msg.empty());
    ASSERT_FALSE(key.empty());
    std::ofstream(dir + "/des.key") << key << "\n";
    Result val = run(ctl("auth-validate --source " + inst + " --dek DK1 --institution " + inst +
                         " --des-key-file " + dir + "/des.key" + date + " " + msg));
    EXPECT_EQ(val.status, 0) << val.err;
    std::string forged = msg;
    forged[0] = forged[0] == 'A' ? 'B' : 'A';
    Result no = run(ctl("auth-validate --source " + inst + " --dek DK1 --institution " + inst +
                        " --des-key " + key + date + " " + forged));
    EXPECT_EQ(no.status, 1);
    EXPECT_NE(no.err.find("returned 56"), std::string::npos) << no.err;
  }

  // A message under a fresh DES key that travels under the RSA key. The
  // clear result replaces a file others could read by one of the owner's.
  std::ofstream(dir + "/clear.bin") << "old";
  ASSERT_EQ(chmod((dir + "/clear.bin").c_str(), 0644), 0);
  Result er = run(ctl("encrypt-rsa --institution " + inst + " --out " + dir + "/msg.hex"),
                  "Confidencial");
  ASSERT_EQ(er.status, 0) << er.err;
  Result dr = run(ctl("decrypt-rsa --institution " + inst + " --des-key " + line(er.out, 0) +
                      " --in " + dir + "/msg.hex --out " + dir + "/clear.bin"));
  ASSERT_EQ(dr.status, 0) << dr.err;
  EXPECT_EQ(read_file(dir + "/clear.bin"), "Confidencial    ");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/clear.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // --date takes each operation to its dated export: the TH_ rows valid in
  // 2025 serve the round trips, and a date they do not cover finds no row.
  Result erTh = run(ctl("encrypt-rsa --institution " + inst + " --date 20250615120000"), "Fechado");
  ASSERT_EQ(erTh.status, 0) << erTh.err;
  Result drTh = run(ctl("decrypt-rsa --institution " + inst + " --date 20250615120000 --des-key " +
                        line(erTh.out, 1) + " --out - " + line(erTh.out, 0)));
  EXPECT_EQ(drTh.status, 0) << drTh.err;
  EXPECT_EQ(drTh.out, "Fechado ");
  Result encTh = run(ctl("encrypt --dek DK1 --date 20250615120000 'Mensaje 2'"));
  ASSERT_EQ(encTh.status, 0) << encTh.err;
  EXPECT_EQ(run(ctl("decrypt --dek DK1 --out - " + e2e::trim_nl(encTh.out))).out,
            "Mensaje 2       ");
  Result okTh = run(ctl("verify --institution " + inst + " --date 20250615120000 --signature " + s +
                        " '" + data + "'"));
  EXPECT_EQ(okTh.status, 0) << okTh.err;
  const std::string later = " --date 20350101000000";
  for (const std::string &cmd :
       {"verify --institution " + inst + " --signature " + s + later + " x",
        "auth-generate --source " + inst + " --dek DK1 --institution " + inst + later,
        "auth-validate --source " + inst + " --dek DK1 --institution " + inst + " --des-key " +
            line(erTh.out, 1) + later + " " + line(erTh.out, 0),
        "encrypt-rsa --institution " + inst + later + " x",
        "decrypt-rsa --institution " + inst + " --des-key " + line(erTh.out, 1) + later + " " +
            line(erTh.out, 0),
        "encrypt --dek DK1" + later + " x",
        "decrypt --dek DK1" + later + " " + e2e::trim_nl(encTh.out)}) {
    SCOPED_TRACE(cmd);
    Result r = run(ctl(cmd));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" for that date"), std::string::npos) << r.err;
  }

  // Keys without storing them, and the text of a result code.
  Result gk = run(ctl("genkey --bits 512 --exponent 3"));
  ASSERT_EQ(gk.status, 0) << gk.err;
  EXPECT_FALSE(line(gk.out, 1).empty());
  Result rk = run(ctl("random-key --length double"));
  ASSERT_EQ(rk.status, 0) << rk.err;
  EXPECT_EQ(line(rk.out, 0).size(), 33u);
  EXPECT_EQ(line(rk.out, 1).size(), 16u);
  Result em = run(ctl("error-message 131"));
  EXPECT_EQ(em.status, 0) << em.err;
  EXPECT_NE(em.out.find("TP_PKI"), std::string::npos) << em.out;

  // Provisioning the same codes again: refused before the HSM makes
  // anything, unless the old rows are retired.
  Result again = run(ctl("provision --institution " + inst + " --dek DK1 --hsm-index 5"),
                     "AUTH-TEXT-0002\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already has active rows"), std::string::npos) << again.err;
  Result replace = run(ctl("provision --replace --institution " + inst +
                           " --dek DK1 --hsm-index 5"),
                       "AUTH-TEXT-0002\n");
  ASSERT_EQ(replace.status, 0) << replace.out << replace.err;
  EXPECT_EQ(query("SELECT COUNT(*) FROM TP_PKI" + where + " AND PKI_ESTADO='A'"), "2");
  EXPECT_EQ(query("SELECT COUNT(*) FROM TP_PKI" + where), "4");
  EXPECT_EQ(query("SELECT COUNT(*) FROM TH_PKI" + where), "2");  // history kept
  Result newSig = run(ctl("sign --institution " + inst + " '" + data + "'"));
  ASSERT_EQ(newSig.status, 0) << newSig.err;
  EXPECT_NE(e2e::trim_nl(newSig.out), s);  // the new pair signs
  // The historic private key is the old one, which still verifies by date.
  Result oldOk = run(ctl("verify --institution " + inst + " --date 20250615120000 --signature " +
                         s + " '" + data + "'"));
  EXPECT_EQ(oldOk.status, 0) << oldOk.err;
}

TEST_P(ToolsStack, FailuresNameTheResultCode) {
  // An unreachable HSM: the pass-through key generation reaches it first.
  // The failure names the HSM and why it could not be reached.
  const int closed = e2e::closed_port();
  write_ini(closed);
  Result r = run(ctl("genkey"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tolvexctl genkey: tolvex_generate_rsa_key returned 97: HSM unreachable"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("HSM [127.0.0.1:" + std::to_string(closed) + "]"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
  write_ini(hsm.port);

  // A missing ini: named by --ini, or found nowhere by the library.
  r = run(kCtl + " --ini " + dir + "/nowhere/tolvex.ini genkey");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no tolvex.ini at " + dir + "/nowhere/tolvex.ini"), std::string::npos)
      << r.err;
  e2e::sh("mkdir -p " + e2e::quote(dir + "/empty"));
  r = run("cd " + e2e::quote(dir + "/empty") + " && TOLVEX_DIR=" + e2e::quote(dir + "/empty") +
          " " + kCtl + " genkey");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tolvex_init returned 100: tolvex.ini not found"), std::string::npos)
      << r.err;

  // A code with no keys, and an authentication text too long to store.
  r = run(ctl("load-key --institution NOBODY --hsm-index 3"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("returned 131: no row in TP_PKI"), std::string::npos) << r.err;
  r = run(ctl("provision --institution LONG --dek DK9 --hsm-index 6"), std::string(129, 'a'));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("longer than 128 characters"), std::string::npos) << r.err;
  EXPECT_EQ(query("SELECT COUNT(*) FROM TP_PKI WHERE PKI_COD_INSTITUCION='LONG'"), "0");
}

// Two simulators of one LMK as the set: provision loads the key into
// both, and hsm-status shows each and the key at its index on each. The
// second replaced without its keys (a new state file): hsm-status says the
// index is empty there and how to reload it; load-key --host puts the key
// back there only, over tolvexctl's own connection, at the index TP_PKI
// records, which it never changes.
TEST_P(ToolsStack, HsmSetStatusAndOneHostReload) {
  e2e::Simulator second;
  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(start_set(&second, &a, &b));
  std::ofstream(dir + "/auth.txt") << "AUTH-SET\n";
  Result p = run(ctl("provision --institution SET1 --dek DKS --hsm-index 6 --auth-file " + dir +
                     "/auth.txt"));
  ASSERT_EQ(p.status, 0) << p.out << p.err;

  Result st = run(ctl("hsm-status"));
  EXPECT_EQ(st.status, 0) << st.out << st.err;
  EXPECT_EQ(line(st.out, 0), "HSM set of 2 (failover, down hosts retried after 5 s, time-out 10 s):");
  for (int i : {1, 2}) {
    EXPECT_NE(line(st.out, i).find(i == 1 ? a : b), std::string::npos) << st.out;
    EXPECT_NE(line(st.out, i).find(" up "), std::string::npos) << st.out;
    EXPECT_NE(line(st.out, i).find("last error: none  lmk check "), std::string::npos) << st.out;
  }
  EXPECT_EQ(line(st.out, 1).substr(line(st.out, 1).size() - 6),
            line(st.out, 2).substr(line(st.out, 2).size() - 6));
  EXPECT_NE(st.out.find("6  SET1         2  present on " + a + "\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("6  SET1         2  present on " + b + "\n"), std::string::npos) << st.out;

  // The second HSM replaced: down, then back without the key.
  second.stop();
  st = run(ctl("hsm-status"));
  EXPECT_EQ(st.status, 1);
  EXPECT_NE(line(st.out, 2).find("down"), std::string::npos) << st.out;
  EXPECT_NE(line(st.out, 2).find("last error: cannot connect"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("not checked: " + b + " is down"), std::string::npos) << st.out;
  e2e::sh("rm -f " + e2e::quote(dir + "/hsm2.state"));
  ASSERT_TRUE(second.start_on(HSMSIM_PATH, dir, second.port));
  st = run(ctl("hsm-status"));
  EXPECT_EQ(st.status, 1) << st.out;
  EXPECT_NE(line(st.out, 2).find("last error: none"), std::string::npos) << st.out;
  const std::string reload = "tolvexctl load-key --institution SET1 --key-number 2 --host " + b;
  EXPECT_NE(st.out.find("index 6 is empty on " + b + ": " + reload), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("present on " + a), std::string::npos) << st.out;

  // The replaced HSM alone cannot sign; its error answer in the log names it.
  write_ini(hsm.port, "", "", b);
  Result sig = run(ctl("sign --institution SET1 data"));
  EXPECT_EQ(sig.status, 1) << "the replaced HSM signed without the key";
  EXPECT_NE(sig.err.find("returned 12"), std::string::npos) << sig.err;
  write_ini(hsm.port, "", "", a + ", " + b);

  struct Refused {
    std::string host;
    const char *more;
    const char *err;
  };
  const Refused refused[] = {
      {b, " --hsm-index 7", "at HSM index 6 (TP_PKI); --host reloads it there"},
      {"127.0.0.1:1", "", "is not an HSM of the set ("},
      {a + "," + b, "", "names one HSM; a comma separates the entries of HSMHosts"},
      {"[127.0.0.1]:" + std::to_string(second.port), "",
       "solo una direccion IPv6 va entre corchetes"},
  };
  for (const Refused &c : refused) {
    SCOPED_TRACE(c.host);
    Result r = run(ctl("load-key --institution SET1 --host '" + c.host + "'" + c.more));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  Result r = run(ctl("load-key --institution SET1 --host " + b));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("loaded at HSM index 6 of " + b + " (TP_PKI unchanged)"), std::string::npos)
      << r.out;
  EXPECT_EQ(query("SELECT PKI_INDICE_CLAVE_HSM FROM TP_PKI WHERE PKI_COD_INSTITUCION='SET1' AND "
                  "PKI_NUMERO_CLAVE=2"),
            "6");
  // The reload has its audit row, naming the HSM.
  EXPECT_EQ(query("SELECT COUNT(*) FROM TP_LOG WHERE LOG_DESCRIPCION = 'LOAKEY - Cargar Cave "
                  "Privada: InstitutionCode[SET1] KeyNumber[2] KeyIndexHSM[6] RC[00] HSM[" +
                  b + "]'"),
            "1");
  st = run(ctl("hsm-status"));
  EXPECT_EQ(st.status, 0) << st.out;
  write_ini(hsm.port, "", "", b);
  sig = run(ctl("sign --institution SET1 data"));
  EXPECT_EQ(sig.status, 0) << sig.err;
  second.stop();
}

// Two key databases on one HSM: each sees only its own TP_PKI, so the HSM
// itself is asked what an index holds. An index that holds a key the
// database does not record for the institution is refused, naming the
// host and the index; --force overwrites it with a warning, and the other
// database's hsm-status then shows its key gone.
TEST_P(ToolsStack, TwoKeyDatabasesOnOneHsm) {
  std::ofstream(dir + "/auth.txt") << "AUTH\n";
  ASSERT_EQ(run(ctl("provision --bits 1024 --institution BANK01 --dek D01 --hsm-index 5 "
                    "--auth-file " + dir + "/auth.txt"))
                .status,
            0);
  // The second key database: an SQLite file of its own, the same HSM.
  const std::string other = dir + "/other";
  e2e::sh("mkdir -p " + e2e::quote(other) + " && cp " + e2e::quote(dir + "/tolvex.key") + " " +
          e2e::quote(other));
  {
    std::ofstream ini(other + "/tolvex.ini");
    ini << "[General]\nDirectorio=" << dir << "\nNivelLog=INF\n"
        << "[HSM]\nHSMHost=127.0.0.1\nHSMPort=" << hsm.port << "\nHSMTimeout=10\n"
        << "[Database]\nDBConnectAtStartUp=1\nDBConnectionType=0\nDBServer=localhost\n"
        << "DBName=keys2.db\nDBUser=tolvex_tools\nDBPassword=" << encPassword
        << "\nDBDialect=sqlite\nDBDriver=" << dbtest::kSqliteDriver
        << "\n[Operacion]\nUseExplicitLMK=0\n";
  }
  auto ctl2 = [&](const std::string &args) { return kCtl + " --ini " + other + " " + args; };
  ASSERT_EQ(run(ctl2("init-db")).status, 0);
  const std::string host = "127.0.0.1:" + std::to_string(hsm.port);
  const std::string held = "HSM index 5 on " + host +
                           " holds a key that this key database does not record for BANK09";

  Result r = run(ctl2("provision --bits 1024 --institution BANK09 --dek D09 --hsm-index 5 "
                      "--auth-file " + dir + "/auth.txt"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(held), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("give --force to overwrite it"), std::string::npos) << r.err;
  Result rows = run("sqlite3 " + other + "/keys2.db 'SELECT COUNT(*) FROM TP_PKI'");
  EXPECT_EQ(e2e::trim_nl(rows.out), "0");
  // Provisioned elsewhere, load-key onto the other database's index is
  // refused the same way; its own index reloads.
  ASSERT_EQ(run(ctl2("provision --bits 1024 --institution BANK09 --dek D09 --hsm-index 7 "
                     "--auth-file " + dir + "/auth.txt"))
                .status,
            0);
  r = run(ctl2("load-key --institution BANK09 --hsm-index 5"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(held), std::string::npos) << r.err;
  EXPECT_EQ(run(ctl2("load-key --institution BANK09 --hsm-index 7")).status, 0);
  Result st = run(ctl("hsm-status"));
  EXPECT_EQ(st.status, 0) << st.out;

  // --force: loaded with a warning; BANK01's key is gone from the HSM, and
  // its database's hsm-status says so.
  r = run(ctl2("load-key --force --institution BANK09 --hsm-index 5"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: HSM index 5 on " + host + "; overwritten (--force)"),
            std::string::npos)
      << r.err;
  st = run(ctl("hsm-status"));
  EXPECT_EQ(st.status, 1);
  EXPECT_NE(st.out.find("index 5 on " + host + " holds another key"), std::string::npos) << st.out;
}

// A provisioning that fails half-way (the key loaded on one HSM of the set,
// refused by the other) leaves the key database as it was: the rows of the
// run removed, the rows --replace retired active again, and the key the
// database records at the index loaded back where the new one went. The
// message names the HSM that failed and what to rerun.
TEST_P(ToolsStack, ProvisionFailingHalfWayLeavesTheDatabaseAsItWas) {
  e2e::Simulator second;
  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(start_set(&second, &a, &b));
  std::ofstream(dir + "/auth.txt") << "AUTH\n";
  const std::string args = "--bits 1024 --dek DH1 --hsm-index 8 --valid-from 2020-01-01 "
                           "--valid-to 2030-12-31 --auth-file " + dir + "/auth.txt";
  ASSERT_EQ(run(ctl("provision --institution HALF " + args)).status, 0);
  auto snapshot = [&]() {
    std::string out;
    for (const char *q :
         {"SELECT COUNT(*) FROM TP_PKI", "SELECT COUNT(*) FROM TH_PKI",
          "SELECT COUNT(*) FROM TP_DEK", "SELECT COUNT(*) FROM TH_DEK",
          "SELECT COUNT(*) FROM TP_INSTITUCION",
          "SELECT COUNT(*) FROM TH_INSTITUCION",
          "SELECT PKI_CLAVE FROM TP_PKI WHERE PKI_ESTADO='A' AND PKI_NUMERO_CLAVE=2",
          "SELECT PKI_INDICE_CLAVE_HSM FROM TP_PKI WHERE PKI_ESTADO='A' AND PKI_NUMERO_CLAVE=2",
          "SELECT DEK_KEY_1 FROM TP_DEK WHERE DEK_ESTADO='A'",
          "SELECT DATO_AUTENTICACION FROM TP_INSTITUCION WHERE ESTADO='A'"})
      out += query(q) + "\n";
    return out;
  };
  const std::string was = snapshot();
  Result sig = run(ctl("sign --institution HALF pago"));
  ASSERT_EQ(sig.status, 0) << sig.err;

  // The second HSM can no longer store a key: its state file is a folder.
  e2e::sh("rm -f " + e2e::quote(dir + "/hsm2.state") + " && mkdir -p " +
          e2e::quote(dir + "/hsm2.state/x"));
  for (const char *inst : {"HALF", "NEW3"}) {
    SCOPED_TRACE(inst);
    const bool replace = std::string(inst) == "HALF";
    std::string more = args;
    if (!replace) more = "--bits 1024 --dek DN3 --hsm-index 9 --auth-file " + dir + "/auth.txt";
    Result r = run(ctl(std::string("provision ") + (replace ? "--replace " : "") +
                       "--institution " + inst + " " + more));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("tolvex_load_rsa_priv_key returned"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("del HSM [" + b + "]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing of this run stays in the key database: rerun tolvexctl "
                         "provision"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("remove the rows of this run"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(), was);
    // In a set, the log line of the HSM's error answer names that HSM.
    EXPECT_NE(run("cat " + dir + "/tolvsec*.log").out.find("en la respuesta del HSM [" + b + "]"),
              std::string::npos);
    if (replace) {
      // HALF's recorded key went back to the first HSM.
      EXPECT_NE(r.err.find("HSM index 8 of " + a + " took the new key; private key 2 of HALF, "
                           "which the database records there, is back"),
                std::string::npos)
          << r.err;
      Result again = run(ctl("sign --institution HALF pago"));
      EXPECT_EQ(again.out, sig.out) << again.err;
      EXPECT_EQ(run(ctl("hsm-status")).status, 0);
    } else {
      EXPECT_NE(r.err.find("HSM index 9 of " + a + " holds the new key, which the database does "
                           "not record (the rerun needs --force there)"),
                std::string::npos)
          << r.err;
    }
  }
  // One HSM of the set down: refused before the HSM makes anything.
  second.stop();
  Result down = run(ctl("provision --bits 1024 --institution DOWN --dek DDN --hsm-index 10 "
                        "--auth-file " + dir + "/auth.txt"));
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.err.find("cannot tell what HSM index 10 on " + b + " holds: cannot connect"),
            std::string::npos)
      << down.err;
  EXPECT_EQ(down.out.find("tolvex_generate_rsa_key"), std::string::npos) << down.out;
  EXPECT_EQ(snapshot(), was);
}

// One HSM index holds one private key: a second institution on it would
// sign with the key loaded last. provision and load-key refuse an index
// recorded for another key; slots shows who holds which.
TEST_P(ToolsStack, SlotsRefuseAnotherInstitutionsIndex) {
  std::ofstream(dir + "/auth.txt") << "AUTH\n";
  auto provision = [&](const std::string &inst, int index, const std::string &more = "") {
    return run(ctl("provision --bits 1024 --institution " + inst + " --dek D" + inst +
                   " --hsm-index " + std::to_string(index) + " --auth-file " + dir +
                   "/auth.txt " + more));
  };
  for (const auto &first : {std::make_pair("BANK01", 5), std::make_pair("BANK04", 6)}) {
    Result p = provision(first.first, first.second);
    ASSERT_EQ(p.status, 0) << p.out << p.err;
  }
  const std::string pki = "SELECT PKI_INDICE_CLAVE_HSM FROM TP_PKI WHERE PKI_ESTADO='A' AND "
                          "PKI_NUMERO_CLAVE=2 AND PKI_COD_INSTITUCION=";
  const std::string taken = "HSM index 5 is recorded for private key 2 of BANK01";

  struct Case {
    const char *what;
    std::string args;
    int status;
    const char *err;  // part of standard error when refused
  };
  const Case cases[] = {
      {"another institution's index", "provision --bits 1024 --institution BANK07 --dek DB07 "
                                      "--hsm-index 5 --auth-file " + dir + "/auth.txt",
       1, "check HSM index failed: "},
      {"--replace does not take another's index", "provision --replace --bits 1024 "
       "--institution BANK04 --dek DBANK04 --hsm-index 5 --auth-file " + dir + "/auth.txt",
       1, "check HSM index failed: "},
      {"load-key onto another's index", "load-key --institution BANK04 --hsm-index 5", 1,
       "choose a free index (tolvexctl slots)"},
      {"load-key of another key number of the same institution",
       "load-key --institution BANK01 --key-number 1 --hsm-index 5", 1,
       "HSM index 5 is recorded for private key 2 of BANK01"},
      {"reloading the same key", "load-key --institution BANK01 --hsm-index 5", 0, nullptr},
      {"--replace for the same institution", "provision --replace --bits 1024 --institution "
       "BANK01 --dek DBANK01 --hsm-index 5 --auth-file " + dir + "/auth.txt",
       0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = run(ctl(c.args));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(taken), std::string::npos) << r.err;
    }
  }
  // Nothing moved: BANK04 stays on 6, BANK07 got no rows, and each bank
  // still signs with its own key.
  EXPECT_EQ(query(pki + "'BANK01'"), "5");
  EXPECT_EQ(query(pki + "'BANK04'"), "6");
  EXPECT_EQ(query("SELECT COUNT(*) FROM TP_PKI WHERE PKI_COD_INSTITUCION='BANK07'"), "0");
  for (const char *inst : {"BANK01", "BANK04"}) {
    Result sig = run(ctl(std::string("sign --institution ") + inst + " pago"));
    ASSERT_EQ(sig.status, 0) << sig.err;
    Result ok = run(ctl(std::string("verify --institution ") + inst + " --signature " +
                        e2e::trim_nl(sig.out) + " pago"));
    EXPECT_EQ(ok.status, 0) << inst << ": " << ok.err;
  }

  Result sl = run(ctl("slots"));
  ASSERT_EQ(sl.status, 0) << sl.err;
  EXPECT_EQ(sl.out,
            "index  institution  key number\n"
            "    5  BANK01       2\n"
            "    6  BANK04       2\n"
            "free: 0-4, 7-20\n");

  // A database that already holds two keys on one index (written before
  // the refusal existed) and one outside 0-20: slots says so.
  tolvex::db::run_statement(*side,
                            "UPDATE TP_PKI SET PKI_INDICE_CLAVE_HSM=5 WHERE "
                            "PKI_COD_INSTITUCION='BANK04' AND PKI_NUMERO_CLAVE=2",
                            {}, {}, nullptr, nullptr);
  tolvex::db::run_statement(*side,
                            "UPDATE TP_PKI SET PKI_INDICE_CLAVE_HSM=30 WHERE "
                            "PKI_COD_INSTITUCION='BANK04' AND PKI_NUMERO_CLAVE=1",
                            {}, {}, nullptr, nullptr);
  sl = run(ctl("slots"));
  ASSERT_EQ(sl.status, 0) << sl.err;
  EXPECT_NE(sl.out.find("warning: HSM index 5 is recorded for private key 2 of BANK01 and "
                        "private key 2 of BANK04"),
            std::string::npos)
      << sl.out;
  EXPECT_NE(sl.out.find("warning: HSM index 30 is outside 0-20"), std::string::npos) << sl.out;
  EXPECT_NE(sl.out.find("free: 0-4, 6-20\n"), std::string::npos) << sl.out;
}

// The reason of a failed connection reaches the operator: the driver's
// diagnostic (or the setting the library cut) and the log's path.
TEST_P(ToolsStack, ConnectionFailuresTellTheReasonAndTheLog) {
  // 40 characters: DBName holds 31.
  const std::string longName(40, 'k');
  write_ini(hsm.port, longName);
  Result r = run(ctl("error-message 131"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("returned 121: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[DBName] excede 31 caracteres"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; log: " + dir + "/tolvsec"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;

  // init-db refuses to make a file under a name the library would cut.
  r = run(ctl("init-db"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("DBName of tolvex.ini has 40 characters; the library reads at most 31"),
            std::string::npos)
      << r.err;
  r = run(ctl("init-db --db " + dir + "/" + longName));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("DBName of tolvex.ini holds at most 31"), std::string::npos) << r.err;
  EXPECT_NE(access((dir + "/" + longName).c_str(), F_OK), 0);

  if (GetParam() == "postgresql") {
    // A wrong password: the server's refusal, as the driver reported it.
    Result enc = run(kCtl + " encipher-password --key-file " + dir + "/tolvex.key",
                     "wrong-Pa55\n");
    ASSERT_EQ(enc.status, 0) << enc.err;
    write_ini(hsm.port, "", e2e::trim_nl(enc.out));
    r = run(ctl("error-message 131"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("returned 121: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("wrong-Pa55"), std::string::npos) << r.err;
  } else {
    // init-db made the database owner-only.
    struct stat st {};
    ASSERT_EQ(stat((dir + "/keys.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A database file that is not there.
    write_ini(hsm.port, "missing.db");
    r = run(ctl("error-message 131"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("returned 121: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; log: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" ("), std::string::npos) << r.err;  // a reason is given
  }
}

// Every command that fails prints the reason the library logged, not only
// the generic text of the code: the settings, the key database and the
// HSM set, whichever path the command takes.
TEST_P(ToolsStack, EveryCommandPrintsTheLoggedReason) {
  struct Case {
    const char *what;
    std::string dbName, hosts;
    std::string command;
    std::string text;  // part of standard error
  };
  const std::string longName(40, 'k');
  const std::string port = std::to_string(hsm.port);
  std::vector<Case> cases;
  for (const char *cmd : {"slots", "hsm-status", "load-key --institution X --hsm-index 1",
                          "sign --institution X data"}) {
    cases.push_back({"semicolons", "", "127.0.0.1:" + port + "; 127.0.0.1:1", cmd,
                     "las entradas se separan con comas"});
    cases.push_back({"blanks", "", "127.0.0.1:" + port + " 127.0.0.1:1", cmd,
                     "las entradas se separan con comas"});
  }
  if (GetParam() == "sqlite") {
    for (const char *cmd : {"slots", "load-key --institution X --hsm-index 1", "genkey"}) {
      cases.push_back({"a mistyped file", "kyes.db", "", cmd,
                       "the SQLite file of DBName, "});
      cases.push_back({"a name cut at 31", longName, "", cmd,
                       "DBName of tolvex.ini has 40 characters and is read as '" +
                           longName.substr(0, 31) + "'"});
    }
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.command);
    write_ini(hsm.port, c.dbName, "", c.hosts);
    Result r = run(ctl(c.command));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    if (c.dbName == "kyes.db") {
      EXPECT_NE(r.err.find(dir + "/kyes.db, does not exist"), std::string::npos) << r.err;
    }
  }
}

// A signature that does not verify says so; a password that stays as
// written (clear text in DBPassword) works, and the start-up's own error
// lines are shown as warnings of the call that succeeds.
TEST_P(ToolsStack, PlainVerdictsAndStartUpWarnings) {
  std::ofstream(dir + "/auth.txt") << "AUTH\n";
  ASSERT_EQ(run(ctl("provision --bits 1024 --institution PLAIN --dek DPL --hsm-index 3 "
                    "--auth-file " + dir + "/auth.txt"))
                .status,
            0);
  Result sig = run(ctl("sign --institution PLAIN pago"));
  ASSERT_EQ(sig.status, 0) << sig.err;
  Result bad =
      run(ctl("verify --institution PLAIN --signature " + e2e::trim_nl(sig.out) + " pagO"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("the signature does not verify with public key 1 of PLAIN"),
            std::string::npos)
      << bad.err;
  if (GetParam() != "sqlite") return;  // the server would refuse the clear text
  write_ini(hsm.port, "", "clear-Pa55");
  Result r = run(ctl("sign --institution PLAIN pago"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, sig.out);
  EXPECT_NE(r.err.find("tolvexctl sign: warning: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("clear-Pa55"), std::string::npos) << r.err;
}

// The keys of the database made under one LMK, used on an HSM of another:
// the failure says the LMK differs (or may), whatever the code.
TEST_P(ToolsStack, AKeyUnderAnotherLmkIsCalledThat) {
  std::ofstream(dir + "/auth.txt") << "AUTH\n";
  ASSERT_EQ(run(ctl("provision --bits 1024 --institution LMK1 --dek DL1 --hsm-index 2 "
                    "--auth-file " + dir + "/auth.txt"))
                .status,
            0);
  e2e::Simulator other;
  e2e::sh("mkdir -p " + e2e::quote(dir + "/lmk2"));
  ASSERT_TRUE(other.start(HSMSIM_PATH, dir + "/lmk2"));
  write_ini(other.port);
  struct Case {
    const char *command;
    const char *text;
  };
  const Case cases[] = {
      {"encrypt --dek DL1 hola", "a stored key does not open under the LMK of this HSM"},
      {"load-key --institution LMK1 --hsm-index 2",
       "a stored key made under another LMK gives this answer too"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    Result r = run(ctl(c.command));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
  other.stop();
}

TEST_P(ToolsStack, InitDbPrintsOtherDialectsAndKeepsRows) {
  for (const char *d : {"postgresql", "sqlserver"}) {
    Result r = run(kCtl + " init-db --dialect " + d);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("CREATE TABLE"), std::string::npos);
    EXPECT_NE(r.out.find("INSERT INTO TP_ERROR"), std::string::npos);
  }
  if (GetParam() != "sqlite") return;
  // Run again on a database with rows: the schema is completed, the rows
  // stay, the error texts are reloaded.
  std::ofstream(dir + "/auth.txt") << "AUTH\n";
  ASSERT_EQ(run(ctl("provision --institution KEEP --dek DKK --hsm-index 9 --auth-file " + dir +
                    "/auth.txt"))
                .status,
            0);
  const std::string texts = query("SELECT COUNT(*) FROM TP_ERROR");
  Result r = run(ctl("init-db"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(query("SELECT COUNT(*) FROM TP_PKI WHERE PKI_COD_INSTITUCION='KEEP'"), "2");
  EXPECT_EQ(query("SELECT COUNT(*) FROM TP_ERROR"), texts);
  EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
}

#ifdef TOLVEX_DEMO_PATH
// tolvex_demo over the stack: its whole table, line for line, with the
// outputs that differ between runs (ciphertexts, signatures, check values)
// masked.
std::string mask_outputs(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j - i == 16 && text.compare(j, 3, "...") == 0) {
      out += "<out>...";
      i = j + 3;
    } else if (j - i == 16 && out.size() >= 12 &&
               out.compare(out.size() - 12, 12, "check value ") == 0) {
      out += "<kcv>";
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

TEST_P(ToolsStack, DemoPrintsEveryStepAndItsResult) {
  // Its tolvex_db_connect step names a user of its own without a password,
  // which only the SQLite database takes.
  if (GetParam() != "sqlite") GTEST_SKIP() << "tolvex_demo runs over the SQLite database";
  const std::string demo = TOLVEX_DEMO_PATH;
  Result r = run("cd " + e2e::quote(dir) + " && " + demo, "", "TOLVEX_DIR=" + e2e::quote(dir));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string table = mask_outputs(r.out);
  if (const char *to = std::getenv("TOLVEX_WRITE_DEMO_TABLE")) std::ofstream(to) << table;
  std::string want =
      testutil::read_file(std::string(TOLVEX_SOURCE_DIR) + "/tests/tools/demo_table.txt");
  EXPECT_EQ(table, want);

  // The command line: nothing but --help, which prints the usage.
  for (const Result &u : {run(demo + " --help"), run(demo + " extra"), run(demo + " a b")}) {
    EXPECT_EQ(u.err, "usage: tolvex_demo   (tolvex.ini through TOLVEX_DIR)\n");
    EXPECT_EQ(u.out, "");
  }
  EXPECT_EQ(run(demo + " --help").status, 0);
  EXPECT_EQ(run(demo + " extra").status, 2);
}
#endif

// Each test of the suite runs once for every backend name, which GetParam() returns.
INSTANTIATE_TEST_SUITE_P(Backends, ToolsStack, ::testing::ValuesIn(dbtest::backends()),
                         dbtest::backend_name);

#endif

}  // namespace
