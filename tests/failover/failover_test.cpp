// The key database losing its primary under load: a PostgreSQL primary with
// a synchronous streaming standby (scripts/pg-pair.sh), DBHosts naming both,
// 16 threads signing over DBConnections=4. The primary is stopped with
// -m immediate and the standby promoted two seconds later. Checked: every
// call that returned 0 has exactly one audit row on the promoted server and
// no row belongs to a call that neither succeeded nor was cut by the
// failover (99, in doubt); no call returned 0 while no server took writes;
// calls succeed again after the promotion (by themselves with DBReconnect=1,
// after one tolvex_db_connect with it off); every signature verifies.
//
// scripts/ha-demo.sh runs the first case against servers of an HA manager
// instead: TOLVEX_FAILOVER_EXTERNAL=1 with the TOLVEX_PAIR_* values of its
// primary and standby, TOLVEX_FAILOVER_KILL (a command that stops the
// primary's node) and TOLVEX_FAILOVER_PROMOTED (a command that returns once
// the standby takes writes); no 2 s pause, the manager promotes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/rsa_check.h"
#include "e2e/stack.h"
#include "tolvex.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::bin_of;
using e2e::public_key;
using e2e::verifies;

constexpr int kThreads = 16;
// Each call signs data of a length no other call of the run uses, so its
// audit row (which names the length) is told apart. Lengths 1 to kMaxLength.
constexpr int kMaxLength = 3600;
// After the promotion (DBReconnect=1) or the one tolvex_db_connect (off),
// calls succeed again within this many seconds on a loaded 2-core machine.
constexpr int kRecoverySec = 15;

struct Call {
  int length = 0, rc = 0;
  Clock::time_point start, end;
  std::string data, sig;
};

enum class Kill { kMidRun, kCommitBurst };

class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    if (external()) {
      for (const char *k : {"TOLVEX_PAIR_PRIMARY_PORT", "TOLVEX_PAIR_STANDBY_PORT", "TOLVEX_PAIR_DB",
                            "TOLVEX_PAIR_USER", "TOLVEX_PAIR_PASSWORD", "TOLVEX_PAIR_DRIVER"}) {
        const char *v = std::getenv(k);
        out += std::string("export ") + k + "=" + (v ? v : "") + "\n";
      }
      killCmd_ = std::getenv("TOLVEX_FAILOVER_KILL") ? std::getenv("TOLVEX_FAILOVER_KILL") : "false";
      promoteCmd_ = std::getenv("TOLVEX_FAILOVER_PROMOTED") ? std::getenv("TOLVEX_FAILOVER_PROMOTED")
                                                            : "false";
      pauseSec_ = 0;
      failPauseMs_ = 250;  // an HA manager takes its TTL (seconds) to promote
    } else {
      if (std::system("test -x /usr/lib/postgresql/15/bin/initdb") != 0)
        GTEST_SKIP() << "no PostgreSQL 15 server programs";
      int st = 0;
      out = e2e::sh(e2e::quote(script_) + " start 2>&1", &st);
      ASSERT_EQ(st, 0) << out;
    }
    pair_ = e2e::exports_of(out);
    dir_ = pair_["TOLVEX_PAIR_DIR"];
    if (!external()) {
      ASSERT_FALSE(dir_.empty()) << out;
      killCmd_ = e2e::quote(script_) + " kill " + e2e::quote(dir_);
      promoteCmd_ = e2e::quote(script_) + " promote " + e2e::quote(dir_);
    }
    for (const auto &kv : e2e::pg_settings_of_pair(pair_))
      testsys::set_env(kv.first.c_str(), kv.second.c_str());
  }
  void TearDown() override {
    s.stop();
    if (!external() && !dir_.empty())
      e2e::sh(e2e::quote(script_) + " stop " + e2e::quote(dir_) + " 2>&1");
  }
  static bool external() {
    const char *v = std::getenv("TOLVEX_FAILOVER_EXTERNAL");
    return v && std::string(v) == "1";
  }

  void start(bool reconnect) {
    s.logLevel = "ERR";
    s.hsmConnections = 8;
    s.dbConnections = 4;
    s.dbExtra = "DBHosts=127.0.0.1:" + pair_["TOLVEX_PAIR_PRIMARY_PORT"] + ", 127.0.0.1:" +
                pair_["TOLVEX_PAIR_STANDBY_PORT"] + "\nDBReconnect=" + (reconnect ? "1" : "0") +
                "\n";
    std::string why;
    if (!s.start(TOLVEX_SOURCE_DIR, HSMSIM_PATH, "postgresql", &why) || !s.provision(1024, &why))
      FAIL() << why << "\n" << s.log_text();
  }

  // Runs the threads, kills the primary, promotes the standby 2 s later;
  // without DBReconnect one tolvex_db_connect follows the promotion.
  void run(Kill when, bool reconnect) {
    std::atomic<bool> stop{false}, go{when == Kill::kMidRun};
    std::atomic<int> okTotal{0};
    std::vector<std::vector<Call>> per(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int len = 1 + t; len <= kMaxLength && !stop; len += kThreads) {
          Call c;
          c.length = len;
          c.data.assign(static_cast<std::size_t>(len), static_cast<char>('a' + t));
          c.start = Clock::now();
          c.rc = e2e::sign_with_key2(s.names.bank, c.data, &c.sig);
          c.end = Clock::now();
          if (c.rc == 0) ++okTotal;
          per[t].push_back(c);
          // Failed calls come fast: slowed down so the lengths last.
          std::this_thread::sleep_for(std::chrono::milliseconds(c.rc == 0 ? 1 : failPauseMs_));
        }
      });
    }
    if (when == Kill::kMidRun) {
      for (int i = 0; i < 3000 && okTotal < 200; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A commit burst: every thread released at once, the primary stopped
    // while their first audit rows are being committed.
    go = true;
    int st = 0;
    std::string out = e2e::sh(killCmd_ + " 2>&1", &st);
    const Clock::time_point killed = Clock::now();
    EXPECT_EQ(st, 0) << out;
    std::this_thread::sleep_for(std::chrono::seconds(pauseSec_));
    const Clock::time_point promoting = Clock::now();
    out = e2e::sh(promoteCmd_ + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    Clock::time_point recovered = Clock::now();
    if (!reconnect) {
      // Without renewal the sessions stay lost: nothing succeeds until the
      // application reconnects (the library's rule without DBReconnect).
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const int okBefore = okTotal;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(okTotal, okBefore) << "calls succeeded on lost sessions without DBReconnect";
      const std::string server = "127.0.0.1:" + pair_["TOLVEX_PAIR_PRIMARY_PORT"];
      const std::string password = pair_["TOLVEX_PAIR_PASSWORD"];
      EXPECT_EQ(tolvex_db_connect(server.c_str(), "tolvex", "tolvex", password.c_str()), 0);
      recovered = Clock::now();
    }
    const int okAtRecovery = okTotal;
    for (int i = 0; i < kRecoverySec * 100 && okTotal < okAtRecovery + 100; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (auto &th : threads) th.join();

    // The calls, by length.
    std::map<int, const Call *> byLength;
    int ok = 0, inDoubt = 0, okAfter = 0;
    for (const auto &calls : per) {
      for (const Call &c : calls) {
        byLength[c.length] = &c;
        if (c.rc == 0) ++ok;
        if (c.rc == 99) ++inDoubt;
        if (c.rc == 0 && c.start >= recovered) ++okAfter;
        // No server took writes from the kill until the promotion.
        if (c.rc == 0) {
          EXPECT_FALSE(c.start >= killed && c.end <= promoting)
              << "length " << c.length << " returned 0 with no writable server";
        }
      }
    }
    EXPECT_GT(okAfter, 0) << "no call succeeded within " << kRecoverySec << " s of recovery";

    // The audit rows of the signatures on the promoted server.
    s.db.pgPort = pair_["TOLVEX_PAIR_STANDBY_PORT"];
    const std::string rows = s.db.query(
        "SELECT LOG_DESCRIPCION FROM TP_LOG WHERE LOG_ACCION='I' AND LOG_DESCRIPCION LIKE "
        "'GENFIR%InstitutionCode[" + s.names.bank + "%'");
    std::map<int, int> rowsOf;
    for (std::size_t at = 0; (at = rows.find("LongitudData[", at)) != std::string::npos;) {
      at += 13;
      ++rowsOf[std::atoi(rows.c_str() + at)];
    }
    int unexplained = 0;
    for (const auto &r : rowsOf) {
      auto it = byLength.find(r.first);
      ASSERT_NE(it, byLength.end()) << "a row for length " << r.first << " no call signed";
      EXPECT_EQ(r.second, 1) << "length " << r.first << " has " << r.second << " rows";
      if (it->second->rc != 0 && it->second->rc != 99) ++unexplained;
    }
    EXPECT_EQ(unexplained, 0) << "rows of calls that failed before their audit row";
    int lost = 0;
    for (const auto &b : byLength)
      if (b.second->rc == 0 && rowsOf.count(b.first) == 0) ++lost;
    EXPECT_EQ(lost, 0) << "acknowledged calls without their audit row";

    // Every signature a call returned verifies over that call's data.
    RSA *rsa = public_key(bin_of(s.keys.pub));
    ASSERT_NE(rsa, nullptr);
    int bad = 0;
    for (const auto &b : byLength)
      if (b.second->rc == 0 && !verifies(rsa, b.second->data, b.second->sig)) ++bad;
    RSA_free(rsa);
    EXPECT_EQ(bad, 0);
    std::printf("[ failover ] calls %zu, returned 0: %d (after recovery %d), 99: %d, rows %zu, "
                "acknowledged rows lost %d\n",
                byLength.size(), ok, okAfter, inDoubt, rowsOf.size(), lost);
  }

  std::string script_ = std::string(TOLVEX_SOURCE_DIR) + "/scripts/pg-pair.sh";
  std::map<std::string, std::string> pair_;
  std::string dir_;
  std::string killCmd_, promoteCmd_;
  int pauseSec_ = 2;  // from the stop of the primary to the promotion
  int failPauseMs_ = 50;
  e2e::Stack s;
};

TEST_F(Failover, PrimaryKilledMidRunWithRenewal) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // tolvexctl db-status before and after: each server's role and the
  // primary's synchronous replica.
  const std::string ctl = std::string(TOLVEX_BINARY_DIR) + "/tools/tolvexctl/tolvexctl --ini " +
                          e2e::quote(s.host_file("tolvex.ini")) + " db-status 2>&1";
  const std::string p = "127.0.0.1:" + pair_["TOLVEX_PAIR_PRIMARY_PORT"];
  const std::string sb = "127.0.0.1:" + pair_["TOLVEX_PAIR_STANDBY_PORT"];
  int st = 0;
  std::string before = e2e::sh(ctl, &st);
  EXPECT_EQ(st, 0) << before;
  EXPECT_NE(before.find(p + " "), std::string::npos) << before;
  EXPECT_NE(before.find("up       primary"), std::string::npos) << before;
  EXPECT_NE(before.find("          replica "), std::string::npos) << before;
  EXPECT_NE(before.find("streaming, sync,"), std::string::npos) << before;
  EXPECT_NE(before.find(sb + " "), std::string::npos) << before;
  EXPECT_NE(before.find("up       standby"), std::string::npos) << before;
  run(Kill::kMidRun, true);
  std::string after = e2e::sh(ctl, &st);
  EXPECT_EQ(st, 0) << after;
  EXPECT_NE(after.find(p + " "), std::string::npos) << after;
  EXPECT_NE(after.find("down"), std::string::npos) << after;
  EXPECT_NE(after.find("up       primary"), std::string::npos) << after;
  EXPECT_NE(after.find("no standby connected"), std::string::npos) << after;
}

TEST_F(Failover, PrimaryKilledInACommitBurstWithRenewal) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  run(Kill::kCommitBurst, true);
}

TEST_F(Failover, PrimaryKilledWithoutRenewalNeedsOneReconnect) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  run(Kill::kMidRun, false);
}

}  // namespace
