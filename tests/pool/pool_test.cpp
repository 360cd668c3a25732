// Kept HSM connections and several database sessions against the real
// simulator and a SQLite key database: a simulator killed and restarted
// under 16 threads, an HSM that closes idle connections, tolvex_stop, a
// peer whose responses do not match its requests, and one that mixes the
// answers of the kept connections up.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Racal/hsm_cluster.h"
#include "Tcp/hsm_pool.h"
#include "TolvexWin32/TolvexWin32.h"
#include "entry.h"
#include "e2e/hsm_proxy.h"
#include "e2e/rsa_check.h"
#include "e2e/stack.h"
#include "support/send_faults.h"
#include "tolvex.h"

// Sends fail, before writing anything, while this count is above zero.
std::atomic<int> &g_failSends = testsys::SendFaults::installed().failNext;

namespace {

using e2e::bin_of;
using e2e::public_key;
using e2e::verifies;

class Pool : public ::testing::Test {
 protected:
  // A stack with both settings on; extra options go to the simulator.
  void start(std::vector<std::string> simArgs = {}, const char *level = "ERR", int timeout = 10) {
    s.logLevel = level;
    s.hsmTimeout = timeout;
    s.hsmConnections = 8;
    s.dbConnections = 4;
    s.hsm.extraArgs = std::move(simArgs);
    std::string why;
    if (!s.start(TOLVEX_SOURCE_DIR, HSMSIM_PATH, "sqlite", &why) || !s.provision(1024, &why))
      FAIL() << why;
  }
  void TearDown() override { s.stop(); }

  int sign(const std::string &data, std::string *sig) {
    return e2e::sign_with_key2(s.names.bank, data, sig);
  }
  int audit_rows() {
    return std::atoi(s.db.query("SELECT COUNT(*) FROM TP_LOG WHERE LOG_ACCION='I'").c_str());
  }

  e2e::Stack s;
};

// 16 threads sign their own data while the simulator is killed and brought
// back on its port: a call made while it is down gives 97, a call made after
// it is back succeeds, every signature verifies (OpenSSL) against the data
// of the call that got it, the kept connections never exceed HSMConnections,
// and there is one audit row per answered call (none for a refused connect).
TEST_F(Pool, SimulatorKilledAndRestartedUnderSixteenThreads) {
  start();
  RSA *rsa = public_key(bin_of(s.keys.pub));
  ASSERT_NE(rsa, nullptr);
  const int rowsBefore = audit_rows();

  constexpr int kThreads = 16;
  // 0 up, 1 being killed, 2 down, 3 being restarted, 4 up again: a call
  // is judged only when it began and ended inside one of 0, 2 and 4.
  std::atomic<int> phase{0};
  std::atomic<bool> done{false};
  std::atomic<int> overCap{0};
  struct Signed {
    std::string data, sig;
  };
  struct PerThread {
    std::atomic<int> okBefore{0}, downCalls{0}, okAfter{0};
    std::vector<Signed> sigs;
    std::string failures;
    std::vector<int> straddling;  // results of calls that began before a change
  };
  std::vector<PerThread> per(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PerThread &me = per[t];
      for (int i = 0; !done; ++i) {
        std::string data = "thread " + std::to_string(t) + " call " + std::to_string(i);
        std::string sig;
        int startPhase = phase;
        int rc = sign(data, &sig);
        int endPhase = phase;
        if (hsm_pool::open_count() > 8) ++overCap;
        if (rc == 0) me.sigs.push_back({data, sig});
        if (startPhase == 2 && endPhase == 2) {
          if (rc != 97) me.failures += "down: " + std::to_string(rc) + "; ";
          ++me.downCalls;
        } else if (startPhase == 4) {
          if (rc != 0) me.failures += "after: " + std::to_string(rc) + "; ";
          ++me.okAfter;
        } else if (startPhase == 0 && endPhase == 0) {
          if (rc != 0) me.failures += "before: " + std::to_string(rc) + "; ";
          ++me.okBefore;
        } else {
          me.straddling.push_back(rc);
        }
      }
    });
  }
  // Each phase lasts until every thread has made its calls in it.
  auto wait_all = [&](std::atomic<int> PerThread::*counter, int n) {
    for (int spins = 0; spins < 6000; ++spins) {
      bool all = true;
      for (auto &p : per) all = all && (p.*counter) >= n;
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  bool ranBefore = wait_all(&PerThread::okBefore, 3);
  const int port = s.hsm.port;
  phase = 1;
  s.hsm.stop(SIGKILL);
  phase = 2;
  bool ranDown = wait_all(&PerThread::downCalls, 3);
  phase = 3;
  bool restarted = s.hsm.start_on(HSMSIM_PATH, s.dir, port);
  phase = 4;
  bool ranAfter = restarted && wait_all(&PerThread::okAfter, 3);
  done = true;
  for (auto &th : threads) th.join();
  EXPECT_TRUE(ranBefore && ranDown && restarted && ranAfter);

  int signatures = 0, answeredFailures = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(per[t].failures, "") << "thread " << t;
    // A call cut by the kill ends with the driver's receive error (82), or
    // with its send error (81) when the dying simulator's listening socket
    // still completed the connect of its retry, and with its audit row, like
    // any call the driver answered.
    for (int rc : per[t].straddling) {
      EXPECT_TRUE(rc == 0 || rc == 97 || rc == 82 || rc == 81) << rc;
      if (rc == 82 || rc == 81) ++answeredFailures;
    }
    for (const Signed &x : per[t].sigs) {
      EXPECT_TRUE(verifies(rsa, x.data, x.sig)) << x.data;
      ++signatures;
    }
  }
  RSA_free(rsa);
  EXPECT_EQ(overCap.load(), 0);
  EXPECT_EQ(audit_rows() - rowsBefore, signatures + answeredFailures);
}

// Operation rows refused by the database while 8 threads sign: one call in
// four signs 77 bytes, whose operation row a trigger refuses. Commits hold
// the rows of several threads; a refused one is written again row by row,
// so each refused call ends with 99 and leaves the caller's buffers as they
// were, and every other call gives its signature and its row.
TEST_F(Pool, RefusedAuditRowFailsOnlyItsOwnSignature) {
  start();
  RSA *rsa = public_key(bin_of(s.keys.pub));
  ASSERT_NE(rsa, nullptr);
  ASSERT_TRUE(s.db.exec("CREATE TRIGGER refuse_genfir BEFORE INSERT ON TP_LOG "
                        "WHEN NEW.LOG_DESCRIPCION LIKE 'GENFIR%LongitudData[77]%' "
                        "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"));
  const int rowsBefore = audit_rows();
  std::atomic<int> wrongResult{0}, touched{0}, unverified{0}, signedOk{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const bool refused = i % 4 == 1;
        std::string data = "refused " + std::to_string(t) + "-" + std::to_string(i);
        data.resize(refused ? 77 : 40, '.');
        char out[1024];
        std::memset(out, 'k', sizeof out);
        int len = -7;
        int rc = tolvex_generate_rsa_signature(1, static_cast<int>(data.size()), data.data(),
                                               s.names.bank.c_str(), 2, &len, out);
        if (rc != (refused ? 99 : 0)) ++wrongResult;
        if (refused && (len != -7 || out[0] != 'k' || out[sizeof out - 1] != 'k')) ++touched;
        if (!refused && rc == 0) {
          ++signedOk;
          if (!verifies(rsa, data, std::string(out, static_cast<std::size_t>(len))))
            ++unverified;
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  RSA_free(rsa);
  EXPECT_EQ(wrongResult.load(), 0);
  EXPECT_EQ(touched.load(), 0);
  EXPECT_EQ(unverified.load(), 0);
  EXPECT_EQ(audit_rows(), rowsBefore + signedOk.load());
}

// The simulator closes a connection silent for a second: the kept one it
// closed is noticed before use and the call goes on a new connection.
TEST_F(Pool, ConnectionClosedByAnIdleHsmIsReplaced) {
  start({"--idle-timeout", "1"}, "INF");
  std::string sig;
  ASSERT_EQ(sign("before the pause", &sig), 0);
  EXPECT_EQ(hsm_pool::open_count(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(sign("after the pause", &sig), 0);
  EXPECT_EQ(hsm_pool::open_count(), 1);
  EXPECT_NE(s.log_text().find("cerrada por el HSM"), std::string::npos);
}

// Sequential calls reuse one kept connection; tolvex_stop closes it.
TEST_F(Pool, CallsShareAKeptConnectionUntilStop) {
  start();
  std::string sig;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(sign("call " + std::to_string(i), &sig), 0);
  EXPECT_EQ(hsm_pool::open_count(), 1);
  tolvex_stop();
  EXPECT_EQ(hsm_pool::open_count(), 0);
  ASSERT_EQ(tolvex_init(), 0);
  ASSERT_EQ(sign("after the stop", &sig), 0);
  EXPECT_EQ(hsm_pool::open_count(), 1);
}

// The shared library's unload (process detach) closes the kept connection
// and destroys the state of every layer; an attach in the same process
// starts again from tolvex.ini with nothing of the last one left: the set
// counts from zero and the library object is a new one, not the destroyed.
TEST_F(Pool, DetachClosesKeptConnectionsAndAttachStartsAfresh) {
  start();
  std::string sig;
  ASSERT_EQ(sign("before the detach", &sig), 0);
  ASSERT_EQ(sign("before the detach, again", &sig), 0);
  ASSERT_EQ(hsm_pool::open_count(), 1);
  const long closesBefore = testsys::SendFaults::installed().closes.load();

  tolvex_process_detach();
  EXPECT_EQ(testsys::SendFaults::installed().closes.load(), closesBefore + 1);
  EXPECT_FALSE(tolvex::published_config()->complete);
  EXPECT_FALSE(theTolvex().initialised());
  EXPECT_EQ(sign("between", &sig), TOLVEX_ERR_NOT_INITIALISED);

  tolvex_process_attach();
  ASSERT_TRUE(theTolvex().initialised());
  ASSERT_EQ(sign("after the attach", &sig), 0);
  EXPECT_EQ(hsm_pool::open_count(), 1);
  hsm_cluster::HostStatus st[TolvexConfig::kMaxHsmHosts];
  ASSERT_EQ(hsm_cluster::status(*tolvex::published_config(), st), 1);
  EXPECT_EQ(st[0].requests, 1u);
  EXPECT_EQ(st[0].served, 1u);
}

// A send on a kept connection that fails before writing anything goes once
// more on a new connection; a second failure is the caller's 81.
TEST_F(Pool, UnwrittenSendIsRetriedOnceOnANewConnection) {
  start({}, "INF");
  std::string sig;
  ASSERT_EQ(sign("kept", &sig), 0);
  g_failSends = 1;
  EXPECT_EQ(sign("retried", &sig), 0);
  EXPECT_NE(s.log_text().find("Reintento del envio"), std::string::npos);
  EXPECT_EQ(hsm_pool::open_count(), 1);
  g_failSends = 2;
  EXPECT_EQ(sign("failed twice", &sig), 81);
  g_failSends = 0;
  EXPECT_EQ(hsm_pool::open_count(), 0);
  EXPECT_EQ(sign("after", &sig), 0);
}

// A peer speaking the HSM's framing that answers each request with three
// responses of another trace, then, asked again on the same connection,
// would answer correctly. It counts the connections it accepted.
class MismatchingPeer {
 public:
  MismatchingPeer() {
    // A port below 32768, as HSMPort takes.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      int port = e2e::closed_port();
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0) {
        port_ = port;
      } else {
        ::close(fd_);
      }
    }
    thread_ = std::thread([this] { run(); });
  }
  ~MismatchingPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  static bool read_n(int fd, char *buf, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      if (!readable(fd, 5000)) return false;
      ssize_t r = ::recv(fd, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static void send_msg(int fd, const std::string &body) {
    std::string m = std::string(1, static_cast<char>(body.size() >> 8)) +
                    static_cast<char>(body.size() & 0xFF) + body;
    ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
  }
  void serve(int c) {
    for (;;) {
      unsigned char pre[2];
      if (!read_n(c, reinterpret_cast<char *>(pre), 2)) return;
      std::string body((pre[0] << 8) | pre[1], '\0');
      if (body.size() < 16 || !read_n(c, &body[0], body.size())) return;
      // Responses carry the request's header and trace; these carry others.
      std::string code = body.substr(4, 2);
      code[1] = static_cast<char>(code[1] + 1);
      for (int i = 0; i < 3; ++i)
        send_msg(c, "ZZZZ" + code + "00" + std::string(1, '\x19') + "999999" + '\0');
    }
  }
  void run() {
    while (!stop_) {
      if (!readable(fd_, 50)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      serve(c);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// After three responses that belong to another request the connection is
// closed, never kept: the next request comes on a new connection.
TEST_F(Pool, ConnectionIsClosedAfterThreeMismatchingResponses) {
  start();
  MismatchingPeer peer;
  ASSERT_EQ(s.restart_with_port(peer.port()), 0);
  char key[64], check[17];
  int keyLen = 0;
  for (int i = 1; i <= 2; ++i) {
    EXPECT_NE(tolvex_generate_random_key_3des(2, 2, &keyLen, key, check), 0);
    EXPECT_EQ(hsm_pool::open_count(), 0);
    for (int spins = 0; spins < 200 && peer.accepted() < i; ++spins)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(peer.accepted(), i);
  }
  ASSERT_EQ(s.restart_with_port(0), 0);
}

// A peer between the library and the simulator that sends answers twice,
// replays the previous answer of a connection, copies answers to other
// connections and delivers some to another connection only. Under 8 threads
// on 8 kept connections each call either fails (its answer never came, or
// three others came first) or gets a signature that OpenSSL verifies for the
// data of that very call: never one made for another call.
TEST_F(Pool, MixedUpAnswersNeverReachAnotherCall) {
  start({}, "ERR", 1);
  RSA *rsa = public_key(bin_of(s.keys.pub));
  ASSERT_NE(rsa, nullptr);
  e2e::MixingProxy proxy(s.hsm.port, 18);
  ASSERT_GT(proxy.port(), 0);
  ASSERT_EQ(s.restart_with_port(proxy.port()), 0);

  constexpr int kThreads = 8, kCalls = 40;
  struct Result {
    std::string data, sig;
    int rc;
  };
  std::vector<std::vector<Result>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Result r{"mixed " + std::to_string(t) + "/" + std::to_string(i), "", 0};
        r.rc = sign(r.data, &r.sig);
        results[t].push_back(r);
      }
    });
  for (auto &th : threads) th.join();

  int good = 0, wrong = 0;
  std::string otherCodes;
  for (const auto &per : results)
    for (const Result &r : per) {
      if (r.rc == 0) {
        if (verifies(rsa, r.data, r.sig))
          ++good;
        else
          ++wrong;
      } else if (r.rc != 82 && r.rc != 1 && r.rc != 97) {
        // 97: the one HSM marked down after three answers of other
        // requests on a connection (docs/config.md, Health); more likely
        // the closer the calls follow each other.
        otherCodes += std::to_string(r.rc) + " ";
      }
    }
  RSA_free(rsa);
  EXPECT_EQ(wrong, 0) << "signatures returned with 0 for another call's data";
  EXPECT_EQ(otherCodes, "");
  // The peer did spoil answers, and most calls still got their own.
  EXPECT_GT(proxy.spoiled(), kThreads * kCalls / 4);
  EXPECT_GT(good, kThreads * kCalls / 2);
  EXPECT_LE(hsm_pool::open_count(), 8);
  ASSERT_EQ(s.restart_with_port(0), 0);
}

// A link that delivers, before each answer on a kept connection that
// carried earlier requests, a late HSM error answer without a trace (the
// "15" a refused earlier request would have had). Nothing tells whose it
// is, so it is not taken: the request goes once more on a new connection,
// where no earlier answer can be waiting, and every call gets a signature
// of its own data.
TEST_F(Pool, ErrorAnswerWithoutATraceOnAReusedConnectionIsNotTheResult) {
  start({}, "INF");
  RSA *rsa = public_key(bin_of(s.keys.pub));
  ASSERT_NE(rsa, nullptr);
  e2e::Mixing stale{0, 0, 0, 0, 100};
  e2e::MixingProxy proxy(s.hsm.port, 26, stale);
  ASSERT_GT(proxy.port(), 0);
  ASSERT_EQ(s.restart_with_port(proxy.port()), 0);

  constexpr int kThreads = 4, kCalls = 10;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string data = "stale " + std::to_string(t) + "/" + std::to_string(i), sig;
        int rc = sign(data, &sig);
        if (rc != 0 || !verifies(rsa, data, sig)) failures[t] += std::to_string(rc) + " ";
      }
    });
  for (auto &th : threads) th.join();
  RSA_free(rsa);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_GT(proxy.spoiled(), 0);
  EXPECT_NE(s.log_text().find("sin traza en una conexion mantenida"), std::string::npos);
  EXPECT_LE(hsm_pool::open_count(), 8);
  ASSERT_EQ(s.restart_with_port(0), 0);
}

// A peer that answers every request on every connection with a response
// trickled one byte at a time, each byte within HSMTimeout, so that only
// the whole-exchange deadline ends the exchange.
class TricklingPeer {
 public:
  explicit TricklingPeer(int intervalMs) : intervalMs_(intervalMs) {}
  int port() const { return server_.port(); }

 private:
  void serve(testsys::Sock c, const std::atomic<bool> &stop) {
    std::string msg;
    while (e2e::read_message(c, &msg, stop)) {
      // A long enough response: the deadline comes first.
      std::string rsp = std::string("\x01\x00", 2) + std::string(256, 'A');
      for (char ch : rsp) {
        if (stop || testsys::send_some(c, &ch, 1) != 1) break;
        for (int waited = 0; waited < intervalMs_ && !stop; waited += 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    testsys::close_sock(c);
  }
  const int intervalMs_;
  // Last: its threads end before the members they read.
  e2e::PeerServer server_{
      [this](testsys::Sock c, const std::atomic<bool> &stop) { serve(c, stop); }};
};

// 16 threads on 8 kept connections against an HSM that trickles: a call
// that holds a connection ends at the whole-exchange deadline (82), one that
// finds every connection busy gives up within its wait (97). The largest
// overrun of a call past its 3 x HSMTimeout deadline is recorded
// ("overrun_ms"); it is a measure, not asserted.
TEST_F(Pool, TricklingHsmUnderContentionEndsAtTheDeadline) {
  start({}, "ERR", 1);
  TricklingPeer peer(700);
  ASSERT_GT(peer.port(), 0);
  ASSERT_EQ(s.restart_with_port(peer.port()), 0);
  constexpr int kThreads = 16;
  std::vector<int> codes(kThreads * 2);
  std::vector<long long> took(kThreads * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Staggered starts: the calls begin at every fraction of a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(t * 57));
      for (int i = 0; i < 2; ++i) {
        char key[64], check[17];
        int len = 0;
        auto begin = std::chrono::steady_clock::now();
        codes[t * 2 + i] = tolvex_generate_random_key_3des(2, 2, &len, key, check);
        took[t * 2 + i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - begin)
                              .count();
      }
    });
  for (auto &th : threads) th.join();
  long long overrun = 0;
  int deadlines = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_TRUE(codes[i] == 82 || codes[i] == 97) << codes[i];
    if (codes[i] == 82) ++deadlines;
    overrun = std::max(overrun, took[i] - 3000);
  }
  EXPECT_GT(deadlines, 0);
  RecordProperty("overrun_ms", static_cast<int>(overrun));
  ASSERT_EQ(s.restart_with_port(0), 0);
}

}  // namespace
