// Faults of the HSM and of the log directory against the real simulator and
// a SQLite key database: the HSM killed and restarted mid-run, an HSM that
// answers garbage, closes mid-frame, trickles or stays silent, signature
// answers whose length lies, and a log directory that disappears.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "e2e/stack.h"
#include "e2e/hsm_proxy.h"
#include "support/sys.h"
#include "tolvex.h"

namespace {

namespace fs = std::filesystem;
using e2e::Fault;
using e2e::FaultProxy;

class HsmFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    s.hsmTimeout = 1;
    std::string why;
    if (!s.start(TOLVEX_SOURCE_DIR, HSMSIM_PATH, "sqlite", &why) || !s.provision(1024, &why))
      FAIL() << why;
  }
  void TearDown() override { s.stop(); }

  // A random 3DES key: a pass-through operation, so the driver's status
  // reaches the caller unchanged.
  int random_key() {
    char key[64], check[17];
    int len = 0;
    return tolvex_generate_random_key_3des(2, 2, &len, key, check);
  }
  int encrypt() {
    char out[256];
    int len = 0;
    return tolvex_encrypt_message_3des(s.names.dek.c_str(), 8, "ABCDEFGH", &len, out);
  }
  int audit_rows() {
    return std::atoi(s.db.query("SELECT COUNT(*) FROM TP_LOG WHERE LOG_ACCION='I'").c_str());
  }

  e2e::Stack s;
};

// Killed with SIGKILL in the middle of a run: every call while it is down
// gives 97 at once (nothing listens), and the same library succeeds again
// once the simulator is back on its port, without a re-initialisation.
TEST_F(HsmFaults, KilledAndRestartedMidRun) {
  const int before = audit_rows();
  const int port = s.hsm.port;
  int ok = 0;
  for (int i = 0; i < 30; ++i) {
    if (i == 10) s.hsm.stop(testsys::Child::kKill);
    if (i == 20) {
      ASSERT_TRUE(s.hsm.start_on(HSMSIM_PATH, s.hostDir, port));
    }
    int want = (i >= 10 && i < 20) ? 97 : 0;
    int rc = i % 2 ? encrypt() : random_key();
    EXPECT_EQ(rc, want) << "call " << i;
    if (rc == 0) ++ok;
  }
  // One audit row per call that reached an answer; none for the refused
  // connects.
  EXPECT_EQ(audit_rows() - before, ok);
}

// Each fault of the response ends the call with driver error 82 within the
// exchange's limits, and the next clean exchange succeeds. The trickle
// (one byte every 400 ms with HSMTimeout=1) keeps every single wait short:
// only the whole-exchange deadline stops it.
TEST_F(HsmFaults, SpoiledResponsesGive82AndTheNextCallSucceeds) {
  FaultProxy proxy(s.hsm.port);
  ASSERT_GT(proxy.port(), 0);
  ASSERT_EQ(s.restart_with_port(proxy.port()), 0);
  ASSERT_EQ(random_key(), 0);
  struct Case {
    const char *name;
    Fault fault;
    int trickleMs;
  } cases[] = {
      {"garbage", Fault::kGarbage, 0},
      {"close mid-frame", Fault::kCloseMidFrame, 0},
      {"trickle", Fault::kTrickle, 400},
      {"silent", Fault::kSilent, 0},
  };
  int injected = 0;
  for (const Case &c : cases) {
    proxy.set(c.fault, c.trickleMs);
    EXPECT_EQ(random_key(), 82) << c.name;
    ++injected;
    EXPECT_EQ(proxy.injected(), injected) << c.name;
    proxy.set(Fault::kNone);
    EXPECT_EQ(random_key(), 0) << "after " << c.name;
  }
  std::string log = s.log_text();
  EXPECT_NE(log.find("excedio su plazo de 3 s"), std::string::npos)
      << "the trickle ends at the whole-exchange deadline";
}

// EX answers whose signature is empty or whose length does not cover the
// bytes that follow it: the call fails and nothing reaches the caller's
// outputs. An empty signature is not the request's signature (96); a length
// that leaves bytes before the trailer, or runs past them, makes the
// response malformed (driver error 84). A well-formed one passes.
TEST_F(HsmFaults, SignatureAnswersWithALyingLengthAreRefused) {
  FaultProxy proxy(s.hsm.port);
  ASSERT_GT(proxy.port(), 0);
  ASSERT_EQ(s.restart_with_port(proxy.port()), 0);
  const std::string sig128(128, '\x5A');
  struct Case {
    const char *name;
    std::string body;  // response code, error code, fields
    int rc;
  } cases[] = {
      {"empty signature", "EX000000", 96},
      {"length 0 before a signature", "EX000000" + sig128, 84},
      {"length 1 of 128 bytes", "EX000001" + sig128, 84},
      {"length 13 of 128 bytes", "EX000013" + sig128, 84},
      {"length 127 of 128 bytes", "EX000127" + sig128, 84},
      {"length 496 of 128 bytes", "EX000496" + sig128, 84},
      {"length 128 of 128 bytes", "EX000128" + sig128, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    proxy.script(c.body);
    char sig[2048];
    std::memset(sig, '#', sizeof sig);
    int sigLen = -7;
    int rc = tolvex_generate_rsa_signature(1, 4, "data", s.names.bank.c_str(), 2, &sigLen, sig);
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      EXPECT_EQ(sigLen, 256);
      std::string hex;
      for (int i = 0; i < 128; ++i) hex += "5A";
      EXPECT_EQ(std::string(sig, 256), hex);
    } else {
      EXPECT_EQ(sigLen, -7);
      EXPECT_EQ(std::string(sig, 16), std::string(16, '#'));
    }
  }
  proxy.set(Fault::kNone);
  char sig[2048];
  int sigLen = 0;
  EXPECT_EQ(tolvex_generate_rsa_signature(1, 4, "data", s.names.bank.c_str(), 2, &sigLen, sig), 0);
}

// An HSM that answers with its own error code 99: the code passes through
// unchanged, and the log tells it from the library's database failure.
TEST_F(HsmFaults, HsmStatus99IsLoggedAsTheAnswersNotTheLibrarys) {
  FaultProxy proxy(s.hsm.port);
  ASSERT_GT(proxy.port(), 0);
  ASSERT_EQ(s.restart_with_port(proxy.port()), 0);
  proxy.set(Fault::kRefuse99);
  EXPECT_EQ(random_key(), 99);
  EXPECT_EQ(proxy.injected(), 1);
  std::string log = s.log_text();
  EXPECT_NE(log.find("Estado [99] recibido en la respuesta del HSM/REROVED [GENRAN]"),
            std::string::npos);
  EXPECT_EQ(log.find("Codigo [99] de la libreria"), std::string::npos);

  // A real database failure during a call is the library's own 99.
  proxy.set(Fault::kNone);
  ASSERT_TRUE(s.db.exec("ALTER TABLE TP_LOG RENAME TO TP_LOG_AWAY;"));
  EXPECT_EQ(random_key(), 99);
  ASSERT_TRUE(s.db.exec("ALTER TABLE TP_LOG_AWAY RENAME TO TP_LOG;"));
  EXPECT_NE(s.log_text().find("Codigo [99] de la libreria: fallo de base de datos"),
            std::string::npos);
}

// The log directory removed under a running library, then replaced by a
// plain file: operations go on and give their results, the entries are
// dropped; once the directory is back, a re-initialisation logs again.
TEST_F(HsmFaults, LogDirectoryRemovedOrUnwritable) {
  s.logDir = testsys::join(s.dir, "logs");
  ASSERT_TRUE(fs::create_directory(s.logDir));
  s.write_ini(s.hsm.port);
  ASSERT_EQ(tolvex_init(), 0);
  ASSERT_EQ(encrypt(), 0);
  // Removed by the host, as another program would (on Windows the library's
  // open log would keep a delete of its own from going through).
  const std::string hostLogDir = e2e::quote(testsys::host_path(s.logDir));
  e2e::sh("rm -rf " + hostLogDir);
  ASSERT_FALSE(fs::exists(s.logDir));
  EXPECT_EQ(encrypt(), 0);
  EXPECT_EQ(tolvex_init(), 0);  // the log file is reopened in a missing directory
  EXPECT_EQ(encrypt(), 0);
  EXPECT_EQ(random_key(), 0);
  e2e::sh("touch " + hostLogDir);  // a file where the directory was
  ASSERT_TRUE(fs::is_regular_file(s.logDir));
  EXPECT_EQ(tolvex_init(), 0);
  EXPECT_EQ(encrypt(), 0);
  char sig[1024];
  int sigLen = 0;
  EXPECT_EQ(tolvex_generate_rsa_signature(1, 4, "data", "NOBANK", 2, &sigLen, sig), 131);
  fs::remove(s.logDir);
  ASSERT_TRUE(fs::create_directory(s.logDir));
  EXPECT_EQ(tolvex_init(), 0);
  EXPECT_EQ(encrypt(), 0);
  EXPECT_NE(e2e::sh("cat " + hostLogDir + "/tolvsec*.log").find("Codigo de Respuesta"),
            std::string::npos);
}

}  // namespace
