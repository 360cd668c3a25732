// Start-up, stop and the two gates as the exports show them, with a real
// tolvex.ini in a temp tree.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "TolvexWin32/TolvexWin32.h"
#include "codes.h"
#include "config/ini_env.h"
#include "settings/Settings.h"
#include "tolvex.h"

namespace {

using testenv::Ini;

// Every operation export, called with harmless arguments; each must return
// the gate's code and leave its outputs alone.
struct Outputs {
  // No length is written as -1 by the checks here, so even an export that only zeroed a length
  // before failing its gate would be noticed.
  int len1 = -1, len2 = -1;
  // Filled with 'u' in the constructor and scanned over its full size, so a lone terminating NUL
  // at the start counts as a write just as a whole answer would.
  char buf1[4096];
  char buf2[4096];
  // Only the generate_random_key_3des entry passes this buffer on; for the other operations it
  // simply keeps its fill.
  char check[17];
  Outputs() {
    std::memset(buf1, 'u', sizeof buf1);
    std::memset(buf2, 'u', sizeof buf2);
    std::memset(check, 'u', sizeof check);
  }
  bool untouched() const {
    if (len1 != -1 || len2 != -1) return false;
    for (char c : buf1) if (c != 'u') return false;
    for (char c : buf2) if (c != 'u') return false;
    for (char c : check) if (c != 'u') return false;
    return true;
  }
};

// Passed by each _th entry; the entries without that suffix take no date.
const char kDate[] = "20240101120000";

// The lambdas bring exports with different signatures down to one shape, int(Outputs &), so one
// loop can drive them all. The string is the label shown when an entry fails. The list is a
// function-local static, built on the first call, so the returned reference stays valid between
// tests.
const std::vector<std::pair<const char *, std::function<int(Outputs &)>>> &operations() {
  static const std::vector<std::pair<const char *, std::function<int(Outputs &)>>> ops = {
      {"generate_rsa_signature", [](Outputs &o) {
         return tolvex_generate_rsa_signature(6, 4, "data", "INST", 1, &o.len1, o.buf1);
       }},
      {"generate_rsa_signature_th", [](Outputs &o) {
         return tolvex_generate_rsa_signature_th(6, 4, "data", "INST", 1, kDate, &o.len1, o.buf1);
       }},
      {"validate_rsa_signature", [](Outputs &) {
         // The validate entries and load_rsa_priv_key have no output parameters, so they ignore
         // their Outputs and untouched() holds trivially; for them only the return code is tested.
         return tolvex_validate_rsa_signature(6, 4, "data", 4, "ABCD", "INST", 1);
       }},
      {"validate_rsa_signature_th", [](Outputs &) {
         return tolvex_validate_rsa_signature_th(6, 4, "data", 4, "ABCD", "INST", 1, kDate);
       }},
      {"generate_rsa_auth_message", [](Outputs &o) {
         return tolvex_generate_rsa_auth_message("SRC", "KEY", "INST", 1, &o.len1, o.buf1,
                                                 &o.len2, o.buf2);
       }},
      {"generate_rsa_auth_message_th", [](Outputs &o) {
         return tolvex_generate_rsa_auth_message_th("SRC", "KEY", "INST", 1, kDate, &o.len1,
                                                    o.buf1, &o.len2, o.buf2);
       }},
      {"validate_rsa_auth_message", [](Outputs &) {
         return tolvex_validate_rsa_auth_message(4, "ABCD", 4, "ABCD", "KEY", "INST", 1, "SRC");
       }},
      {"validate_rsa_auth_message_th", [](Outputs &) {
         return tolvex_validate_rsa_auth_message_th(4, "ABCD", 4, "ABCD", "KEY", "INST", 1, "SRC",
                                                    kDate);
       }},
      {"encrypt_3des_rsa_message", [](Outputs &o) {
         return tolvex_encrypt_3des_rsa_message(4, "data", "INST", 1, &o.len1, o.buf1, &o.len2,
                                                o.buf2);
       }},
      {"encrypt_3des_rsa_message_th", [](Outputs &o) {
         return tolvex_encrypt_3des_rsa_message_th(4, "data", "INST", 1, kDate, &o.len1, o.buf1,
                                                   &o.len2, o.buf2);
       }},
      {"decrypt_3des_rsa_message", [](Outputs &o) {
         return tolvex_decrypt_3des_rsa_message(4, "ABCD", 4, "ABCD", "INST", 1, &o.len1, o.buf1);
       }},
      {"decrypt_3des_rsa_message_th", [](Outputs &o) {
         return tolvex_decrypt_3des_rsa_message_th(4, "ABCD", 4, "ABCD", "INST", 1, kDate,
                                                   &o.len1, o.buf1);
       }},
      {"generate_rsa_key", [](Outputs &o) {
         return tolvex_generate_rsa_key(1024, 5, 65537, &o.len1, o.buf1, &o.len2, o.buf2);
       }},
      {"generate_random_key_3des", [](Outputs &o) {
         return tolvex_generate_random_key_3des(0, 1, &o.len1, o.buf1, o.check);
       }},
      {"encrypt_message_3des", [](Outputs &o) {
         return tolvex_encrypt_message_3des("KEY", 8, "12345678", &o.len1, o.buf1);
       }},
      {"encrypt_message_3des_th", [](Outputs &o) {
         return tolvex_encrypt_message_3des_th("KEY", 8, "12345678", kDate, &o.len1, o.buf1);
       }},
      {"dencrypt_message_3des", [](Outputs &o) {
         // The length counts the characters of the text, 16 here, and has to be changed together
         // with the literal.
         return tolvex_dencrypt_message_3des("KEY", 16, "0011223344556677", &o.len1, o.buf1);
       }},
      {"dencrypt_message_3des_th", [](Outputs &o) {
         return tolvex_dencrypt_message_3des_th("KEY", 16, "0011223344556677", kDate, &o.len1,
                                                o.buf1);
       }},
      {"load_rsa_priv_key", [](Outputs &) { return tolvex_load_rsa_priv_key("INST", 2, 3); }},
  };
  return ops;
}

// The library's state belongs to the process and outlives a single test, so the fixture stops it
// both before and after each one. A test body therefore begins with a library that is not
// initialised, whatever ran before it.
class Lifecycle : public testenv::IniEnv {
 protected:
  void SetUp() override {
    theTolvex();  // built at load, before the tree points the log elsewhere
    IniEnv::SetUp();
    tolvex_stop();
  }
  void TearDown() override {
    // Stopping comes before the base teardown because stop writes log lines, and the base class
    // manages the environment those go to.
    tolvex_stop();
    IniEnv::TearDown();
  }
  // Runs the whole table against one gate code. The checks are EXPECT, not ASSERT, so one failing
  // export does not hide the ones after it.
  void expect_every_operation(int code) {
    for (const auto &op : operations()) {
      SCOPED_TRACE(op.first);
      // Made anew for each operation, so a stray write is blamed on the export that made it and
      // not on the next one in the table.
      Outputs out;
      EXPECT_EQ(op.second(out), code);
      EXPECT_TRUE(out.untouched());
    }
  }
  // A database address that cannot answer: a closed port on loopback.
  static Ini unreachable_db(Ini ini) {
    // The Ini arrives by value, so these three keys change a copy and the remaining settings pass
    // through as the caller gave them.
    testenv::set_key(ini, "Database", "DBServer", "127.0.0.1,1");
    testenv::set_key(ini, "Database", "DBName", "nosuchdb");
    testenv::set_key(ini, "Database", "DBDriver", "NoSuchOdbcDriver");
    return ini;
  }
};

// No ini file is written here, so the start-up finds none. The connect export is behind the same
// first gate as the operations and cannot be used to get around a failed start.
TEST_F(Lifecycle, WithoutConfigurationEverythingIsNotInitialised) {
  EXPECT_EQ(tolvex_init(), tolvex::kConfigNotFound);
  expect_every_operation(tolvex::kNotInitialised);
  EXPECT_EQ(tolvex_db_connect("s", "d", "u", "p"), tolvex::kNotInitialised);
  EXPECT_NE(log_text().find("Error, la libreria TOLVEX no ha sido inicializada"),
            std::string::npos);
}

TEST_F(Lifecycle, InitialisedWithoutDatabaseGives122UntilConnected) {
  write_ini("cwd", unreachable_db(testenv::valid_ini()));
  // Start-up succeeds although the database cannot be reached, because this configuration does not
  // ask for a connection at start-up.
  ASSERT_EQ(tolvex_init(), 0);
  EXPECT_TRUE(theTolvex().initialised());
  expect_every_operation(tolvex::kNoDatabase);
  EXPECT_NE(log_text().find("Error, no se ha establecido una conexion con la base de datos."),
            std::string::npos);

  // A failing connect keeps (or leaves) the library without a database.
  EXPECT_NE(tolvex_db_connect("127.0.0.1,1", "nosuchdb", "u", "p"), 0);
  EXPECT_FALSE(theTolvex().dbConnected());
  expect_every_operation(tolvex::kNoDatabase);
}

// A non-zero result from tolvex_init does not always mean that the library is down: here the
// settings were accepted and only the connection failed. Operations therefore get past the first
// gate and stop at the second, with kNoDatabase.
TEST_F(Lifecycle, FailedStartUpConnectionGives121ButStaysInitialised) {
  Ini ini = unreachable_db(testenv::valid_ini());
  testenv::set_key(ini, "Database", "DBConnectAtStartUp", "1");
  write_ini("cwd", ini);
  EXPECT_EQ(tolvex_init(), tolvex::kStartupDbConnect);
  EXPECT_TRUE(theTolvex().initialised());
  EXPECT_FALSE(theTolvex().dbConnected());
  expect_every_operation(tolvex::kNoDatabase);
}

TEST_F(Lifecycle, StopAndRestart) {
  // Stop needs nothing started and returns 0 every time.
  EXPECT_EQ(tolvex_stop(), 0);
  EXPECT_EQ(tolvex_stop(), 0);

  write_ini("cwd", testenv::valid_ini());
  ASSERT_EQ(tolvex_init(), 0);
  ASSERT_EQ(tolvex_stop(), 0);
  // After a stop neither condition holds, and the initialisation gate answers first: the code is
  // kNotInitialised, not kNoDatabase.
  expect_every_operation(tolvex::kNotInitialised);
  EXPECT_EQ(tolvex_db_connect("s", "d", "u", "p"), tolvex::kNotInitialised);

  // A later start reads the configuration again.
  Ini changed = testenv::valid_ini();
  // The port differs from the first start so that a configuration kept from before the stop would
  // show up in the check of published_config().
  testenv::set_key(changed, "HSM", "HSMPort", "1600");
  write_ini("cwd", changed);
  ASSERT_EQ(tolvex_init(), 0);
  EXPECT_EQ(tolvex::published_config()->hsmPort, 1600);
  expect_every_operation(tolvex::kNoDatabase);
}

TEST_F(Lifecycle, FailedRestartLeavesTheLibraryNotInitialised) {
  write_ini("cwd", testenv::valid_ini());
  ASSERT_EQ(tolvex_init(), 0);

  // The settings were replaced halfway: the old start-up no longer holds.
  Ini broken = testenv::valid_ini();
  testenv::set_key(broken, "HSM", "HSMHost", "", true);
  write_ini("cwd", broken);
  // No stop is made between the two starts. Unlike a failed start-up connection, a rejected
  // setting also takes away the initialised state that the earlier start had reached.
  EXPECT_EQ(tolvex_init(), 101);
  EXPECT_FALSE(theTolvex().initialised());
  expect_every_operation(tolvex::kNotInitialised);

  // With the file gone the next start fails for another reason, and the gate must stay closed
  // after that failure too.
  testenv::fs::remove(dir("cwd") + "/tolvex.ini");
  EXPECT_EQ(tolvex_init(), tolvex::kConfigNotFound);
  expect_every_operation(tolvex::kNotInitialised);
}

TEST_F(Lifecycle, ErrorMessageHasNoGateButNeedsTheDatabase) {
  int origin = -1, level = -1;
  char text[1024] = "untouched";
  // Nothing has been initialised in this test, yet the answer is kNoDatabase: this export skips
  // the first gate and goes straight to the need for a database. The marker values show that the
  // text and origin are left alone on that path.
  EXPECT_EQ(tolvex_get_error_message(131, &origin, &level, text), tolvex::kNoDatabase);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(origin, -1);
  // There is still no database, so getting kGenericFailure here shows that the null pointer is
  // tested before the connection is.
  EXPECT_EQ(tolvex_get_error_message(131, nullptr, &level, text), tolvex::kGenericFailure);
}

TEST_F(Lifecycle, StartUpLogLines) {
  write_ini("cwd", testenv::valid_ini());
  ASSERT_EQ(tolvex_init(), 0);
  ASSERT_EQ(tolvex_stop(), 0);
  // Read once, after the stop, so that one copy holds both the start and the stop lines. Each line
  // is searched for from the beginning, which proves its presence but not its order.
  std::string log = log_text();
  for (const char *line :
       {"Iniciando Libreria Cliente Seguridad TOLVEX (version=0.2.0)..",
        "Libreria Cliente Seguridad TOLVEX (version=0.2.0) se inicio con exito",
        "Deteniendo Libreria Cliente Seguridad TOLVEX (version=0.2.0)..",
        "Libreria Cliente Seguridad TOLVEX (version=0.2.0) ha sido detenida"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

}  // namespace
