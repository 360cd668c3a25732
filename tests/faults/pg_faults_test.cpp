// PostgreSQL stopped and started under a running library: a throw-away
// server of the test's own (scripts/pg-test-server.sh), skipped where no
// PostgreSQL server binaries are installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "e2e/stack.h"
#include "support/sys.h"
#include "tolvex.h"

namespace {

// Takes a PostgreSQL server away from the running library and gives it back, watching what an
// encryption returns at each stage. SetUp starts the server and keeps its directory and port, and
// pg_ctl uses both to stop that server and start it again at the same address. encrypt is the
// probe: its return code shows the state of the library's session, and its output shows whether
// the stored keys still give the same result.
const char *kBinDir = "/usr/lib/postgresql/15/bin";

// The values of the export lines the script prints.
std::string value_of(const std::string &lines, const std::string &name) {
  std::istringstream in(lines);
  // The "=" belongs to the prefix, so a name never matches a longer one that begins with it.
  std::string line, prefix = "export " + name + "=";
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  // A name the script did not print gives an empty string, which TearDown takes as "no server" for
  // the directory.
  return "";
}

class PgFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsys::run_host(std::string("test -x ") + kBinDir + "/initdb", nullptr))
      GTEST_SKIP() << "no PostgreSQL server binaries";
    int st = 0;
    std::string out = e2e::sh(std::string(TOLVEX_SOURCE_DIR) + "/scripts/pg-test-server.sh start",
                              &st);
    ASSERT_EQ(st, 0) << "the throw-away server did not start";
    for (const char *n : {"TOLVEX_TEST_PG_DIR", "TOLVEX_TEST_PG_HOST", "TOLVEX_TEST_PG_PORT",
                          "TOLVEX_TEST_PG_DB", "TOLVEX_TEST_PG_USER", "TOLVEX_TEST_PG_PASSWORD",
                          "TOLVEX_TEST_PG_DRIVER"})
      testsys::set_env(n, value_of(out, n).c_str());
    // Set before the stack starts: if that fails, TearDown still runs and needs the directory to
    // stop the server.
    pgDir_ = value_of(out, "TOLVEX_TEST_PG_DIR");
    pgPort_ = value_of(out, "TOLVEX_TEST_PG_PORT");
    std::string why;
    if (!s.start(TOLVEX_SOURCE_DIR, HSMSIM_PATH, "postgresql", &why) || !s.provision(1024, &why))
      FAIL() << why;
  }
  void TearDown() override {
    // Empty when SetUp skipped or the script failed; there is then nothing to stop.
    if (pgDir_.empty()) return;
    s.stop();
    e2e::sh(std::string(TOLVEX_SOURCE_DIR) + "/scripts/pg-test-server.sh stop " + pgDir_);
  }

  int pg_ctl(const std::string &what) {
    // pg_ctl refuses to run as root, so root hands the command to the postgres user.
    std::string owner =
        e2e::trim_nl(e2e::sh("id -u")) == "0" ? "runuser -u postgres -- " : "";
    std::string opts = "-c listen_addresses=127.0.0.1 -c port=" + pgPort_ +
                       " -c unix_socket_directories=" + pgDir_ + " -c fsync=off";
    int st = 0;
    // Mode fast ends open sessions; the library holds one, and a smart stop would wait for it.
    e2e::sh(owner + kBinDir + "/pg_ctl -D " + pgDir_ + "/data -l " + pgDir_ +
                "/server.log -w -t 30 -m fast -o '" + opts + "' " + what + " >/dev/null 2>&1",
            &st);
    return st;
  }
  int encrypt(std::string *out) {
    char buf[256];
    int len = 0;
    int rc = tolvex_encrypt_message_3des(s.names.dek.c_str(), 8, "PGFAULTS", &len, buf);
    // Assigned on success alone, so a string cleared before a failing call stays empty.
    if (rc == 0) out->assign(buf, static_cast<std::size_t>(len));
    return rc;
  }

  e2e::Stack s;
  std::string pgDir_, pgPort_;
};

// Stopped mid-run: every call gives 99 (no outputs) and stays so after the
// server is back, since nothing reconnects by itself; tolvex_db_connect
// brings the calls back, with the same results as before.
TEST_F(PgFaults, StoppedAndStartedMidRunGives99ThenRecoversAfterConnect) {
  std::string first, got;
  ASSERT_EQ(encrypt(&first), 0);
  ASSERT_EQ(pg_ctl("stop"), 0);
  for (int i = 0; i < 3; ++i) {
    got.clear();
    EXPECT_EQ(encrypt(&got), 99) << "call " << i << " with the server down";
    EXPECT_TRUE(got.empty());
  }
  ASSERT_EQ(pg_ctl("start"), 0);
  EXPECT_EQ(encrypt(&got), 99) << "the old session is gone";
  std::string server = s.db.pgHost + ":" + s.db.pgPort;
  ASSERT_EQ(tolvex_db_connect(server.c_str(), s.db.pgDb.c_str(), s.db.pgUser.c_str(),
                              s.db.pgPassword.c_str()),
            0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(encrypt(&got), 0) << "call " << i << " after the reconnect";
    // One 8-byte block under the same stored key enciphers to the same text, so equality shows the
    // key was read back intact.
    EXPECT_EQ(got, first);
  }
}

}  // namespace
