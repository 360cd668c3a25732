// transport_test.cpp - the pieces of the TCP layer that the exchange tests
// do not reach: the local address of the audit rows, the edge results, and
// a host name whose look-up never ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Tcp/tcp_racal.h"
#include "settings/Settings.h"
#include "helpers.h"
#include "net.h"
#include "support/sys.h"

namespace {

TEST(Transport, LocalAddressAndName) {
  char address[46];
  char name[81];
  std::memset(address, 'x', sizeof address);
  std::memset(name, 'x', sizeof name);
  char expected[256] = {0};
  int err = 0;
  bool badVersion = false;
  ASSERT_EQ(0, platform::sock_startup(&badVersion));  // Winsock before gethostname
  ASSERT_EQ(0, platform::sock_hostname(expected, sizeof expected, &err));
  std::vector<platform::SockAddress> addrs;
  if (platform::sock_resolve(expected, "0", &addrs) != 0) {
    // A machine whose own name does not resolve: the lookup must fail too.
    EXPECT_EQ(-1, getLocalIP(address, name));
    GTEST_SKIP() << "host name " << expected << " does not resolve here";
  }
  ASSERT_EQ(0, getLocalIP(address, name));
  EXPECT_EQ(std::string(expected).substr(0, 80), std::string(name));
  // A numeric address of either family: it resolves to itself.
  std::vector<platform::SockAddress> self;
  ASSERT_EQ(0, platform::sock_resolve(address, "0", &self)) << address;
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(platform::sock_address_text(self[0]), std::string(address));
}

TEST(Transport, EdgeResults) {
  EXPECT_EQ(-1, tcp_close(platform::kNoSocket));
  // A direction that is neither readable nor writable does not wait.
  EXPECT_EQ(0, tcp_chksock(platform::kNoSocket, 3));
  // A host that does not resolve, and a port nothing listens on.
  tcp_conn_t c = platform::kNoSocket;
  EXPECT_EQ(-2, call_tcp_racal("host.invalid", 1, &c));
  EXPECT_EQ(platform::kNoSocket, c);
}

// A name server that never answers (the resolver's own limit: 4 s x 3
// attempts) and HSMTimeout=1: the look-up is a wait of the exchange like
// the others, so the connect gives up after HSMTimeout instead of waiting
// for the resolver, and a second call gives up alike while the first
// look-up still runs. The bound asserted, 3 x 1 s + 2 s a call, is generous;
// the resolver alone would hold each call 12 s.
TEST(Transport, HostLookupThatNeverEndsStopsAtTheDeadline) {
  if (!testsys::has_fork()) GTEST_SKIP() << "needs a forked child";
  int status = testsys::in_child(
      [] {
        if (!testsys::silent_name_server(4, 3)) return 77;
        for (int call = 0; call < 2; ++call) {
          auto begin = std::chrono::steady_clock::now();
          tcp_conn_t c = platform::kNoSocket;
          int rc;
          {
            hsm::CallContext ctx(1);
            rc = call_tcp_racal(ctx, "hsm.invalid", 1500, &c);
          }
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - begin)
                        .count();
          if (rc != -2 || c != platform::kNoSocket) return 10 + call;
          if (ms > 5000) return 20 + call;
        }
        return 0;
      },
      60);
  if (status == 77) GTEST_SKIP() << "no private mount namespace or port 53 here";
  EXPECT_EQ(status, 0) << "10+n: call n did not fail with -2; 20+n: call n took over 5 s";
}

// Threads of this process (Linux: /proc/self/task), -1 where unknown.
int thread_count() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec || n == 0 ? -1 : n;
}

// 32 callers, three calls each, against a name server that never answers
// (its own limit: 4 s x 3 attempts), HSMTimeout=1. The callers of one name
// share one look-up, and once it has outlived their wait the name fails at
// once for HSMRetryAfter: one look-up thread is left, where each call used
// to leave its own. Callers of more names than may be looked up at once get
// -2 at once for the names beyond: no more look-up threads are left than
// that bound. Every call fails with -2 (97 for the caller), and both
// refusals are logged.
TEST(Transport, SilentNameServerLeavesABoundedNumberOfLookups) {
  if (!testsys::has_fork()) GTEST_SKIP() << "needs a forked child";
  testsys::SharedInts out(4);  // left after one name, after many, calls not -2, logs
  ASSERT_TRUE(out.ok());
  int status = testsys::in_child(
      [&out] {
        if (!testsys::silent_name_server(4, 3)) return 77;
        tolvex::edit_config([](TolvexConfig &c) { c.hsmRetryAfterSec = 60; });
        drvtest::clear_logs();
        // A thread started and joined first: a runtime that adds a thread of
        // its own at the first one (ThreadSanitizer's) has done so by now.
        std::thread([] {}).join();
        const int base = thread_count();
        if (base < 0) return 78;
        std::atomic<int> notRefused{0};
        auto callers = [&](int names) {
          std::vector<std::thread> threads;
          for (int t = 0; t < 32; ++t)
            threads.emplace_back([&, t] {
              char host[32];
              if (names == 1)
                std::snprintf(host, sizeof host, "hsm.invalid");
              else
                std::snprintf(host, sizeof host, "hsm%02d.invalid", t % names);
              for (int call = 0; call < 3; ++call) {
                hsm::CallContext ctx(1);
                tcp_conn_t c = platform::kNoSocket;
                if (call_tcp_racal(ctx, host, 1500, &c) != -2 || c != platform::kNoSocket)
                  ++notRefused;
              }
            });
          for (auto &th : threads) th.join();
          return thread_count() - base;
        };
        out[0] = callers(1);
        out[1] = callers(platform::kMaxLookups + 8);
        out[2] = notRefused;
        const std::string logs = drvtest::read_logs();
        out[3] = (logs.find("excedio su plazo hace menos de 60 s") != std::string::npos ? 1 : 0) +
                 (logs.find("resoluciones de nombres siguen sin terminar") != std::string::npos
                      ? 2
                      : 0);
        return 0;
      },
      60);
  if (status == 77) GTEST_SKIP() << "no private mount namespace or port 53 here";
  if (status == 78) GTEST_SKIP() << "no thread count here";
  ASSERT_EQ(status, 0);
  EXPECT_LE(out[0], 1) << "look-up threads left by 32 callers of one name";
  EXPECT_LE(out[1], platform::kMaxLookups) << "look-up threads left by callers of many names";
  EXPECT_EQ(out[2], 0) << "calls that did not fail with -2";
  EXPECT_EQ(out[3], 3) << "1: the name failed lately, 2: too many look-ups (logged)";
}

}  // namespace
