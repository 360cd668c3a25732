// A set of HSMs ([HSM] HSMHosts) against real simulator processes sharing
// one LMK file: failover while the first one is killed and restarted under
// 16 threads, spread over two and three, a paused one avoided and taken
// back, EK to every one with one refusing, and peers that answer garbage,
// close mid-answer or refuse with an HSM error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Racal/hsm_cluster.h"
#include "e2e/hsm_proxy.h"
#include "e2e/rsa_check.h"
#include "e2e/stack.h"
#include "settings/Settings.h"
#include "tolvex.h"

namespace {

using e2e::Fault;
using e2e::FaultProxy;

hsm_cluster::HostStatus host_status(int i) {
  hsm_cluster::HostStatus st[TolvexConfig::kMaxHsmHosts];
  int n = hsm_cluster::status(*tolvex::published_config(), st);
  return i < n ? st[i] : hsm_cluster::HostStatus{};
}

// Polls cond every 10 ms for up to limitMs; whether it came true. The limit
// is a generous bound, not a measurement.
template <typename Cond>
bool eventually(Cond cond, int limitMs = 30000) {
  for (int waited = 0; waited < limitMs; waited += 10) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

std::string endpoint(int port) { return "127.0.0.1:" + std::to_string(port); }

// The simulator's answer to msg (prefix included) over a connection of its
// own; empty when none came.
std::string ask(int simPort, const std::string &msg, const std::atomic<bool> &stop) {
  testsys::Sock s = testsys::connect_loopback(simPort);
  std::string rsp;
  if (s != testsys::kNoSock && e2e::send_all(s, msg)) e2e::read_message(s, &rsp, stop);
  testsys::close_sock(s);
  return rsp;
}

// A slow but healthy HSM: serves kept connections, each on a thread of its
// own, and holds every answer of the simulator behind it for delayMs.
class SlowPeer {
 public:
  SlowPeer(int simPort, int delayMs) : simPort_(simPort), delayMs_(delayMs) {}
  int port() const { return server_.port(); }

 private:
  void serve(testsys::Sock c, const std::atomic<bool> &stop) {
    std::string msg;
    while (e2e::read_message(c, &msg, stop)) {
      std::string rsp = ask(simPort_, msg, stop);
      for (int waited = 0; waited < delayMs_ && !stop; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (rsp.empty() || !e2e::send_all(c, rsp)) break;
    }
    testsys::close_sock(c);
  }
  const int simPort_, delayMs_;
  // Last: its threads end before the members they read.
  e2e::PeerServer server_{
      [this](testsys::Sock c, const std::atomic<bool> &stop) { serve(c, stop); }};
};

// An HSM that dies with a request in flight whose answer still arrives: it
// passes the first request on and holds the simulator's answer until
// release(); every later connection is closed once its request came, as a
// dead host's would be.
class HoldingPeer {
 public:
  explicit HoldingPeer(int simPort) : simPort_(simPort) {
    fd_ = e2e::listen_free(&port_);
    if (fd_ != testsys::kNoSock) thread_ = std::thread([this] { run(); });
  }
  ~HoldingPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    testsys::close_sock(first_);
    testsys::close_sock(fd_);
  }
  int port() const { return port_; }
  bool holding() const { return holding_; }
  void release() { release_ = true; }
  int cut() const { return cut_; }

 private:
  void run() {
    bool sent = false;
    std::string held;
    while (!stop_) {
      if (holding_ && release_ && !sent) sent = e2e::send_all(first_, held) || true;
      if (!testsys::wait_readable(fd_, 20)) continue;
      testsys::Sock c = testsys::accept_conn(fd_);
      if (c == testsys::kNoSock) continue;
      std::string msg;
      if (!e2e::read_message(c, &msg, stop_)) {
        testsys::close_sock(c);
      } else if (first_ == testsys::kNoSock) {
        first_ = c;
        held = ask(simPort_, msg, stop_);
        holding_ = !held.empty();
      } else {
        ++cut_;  // before the close, which the caller sees at once
        testsys::close_sock(c);
      }
    }
  }
  int simPort_;
  int port_ = 0;
  testsys::Sock fd_ = testsys::kNoSock, first_ = testsys::kNoSock;
  std::atomic<bool> stop_{false}, holding_{false}, release_{false};
  std::atomic<int> cut_{0};
  std::thread thread_;
};

class Cluster : public ::testing::Test {
 protected:
  // The stack on its simulator and n - 1 more of the same LMK, all in the
  // set in that order, the key provisioned on every one (EK to each).
  void start(int n, const char *balance, int connections, int retryAfter, int timeout = 3) {
    s.logLevel = "INF";
    s.hsmConnections = connections;
    s.hsmTimeout = timeout;
    std::string why;
    ASSERT_TRUE(s.start(TOLVEX_SOURCE_DIR, HSMSIM_PATH, "sqlite", &why)) << why;
    for (int i = 1; i < n; ++i) {
      more.emplace_back(new e2e::Simulator);
      more.back()->name = "hsm" + std::to_string(i);
      ASSERT_TRUE(more.back()->start(HSMSIM_PATH, s.hostDir)) << "simulator " << i;
    }
    s.hsmBalance = balance;
    s.hsmRetryAfter = retryAfter;
    std::vector<int> ports = {s.hsm.port};
    for (auto &m : more) ports.push_back(m->port);
    ASSERT_EQ(use_hosts(ports), 0);
    ASSERT_TRUE(s.provision(1024, &why)) << why;
  }
  // Restarts the library on these ports as its set.
  int use_hosts(const std::vector<int> &ports) {
    s.hsmHosts.clear();
    for (int p : ports) s.hsmHosts += (s.hsmHosts.empty() ? "" : ", ") + endpoint(p);
    s.write_ini(s.hsm.port);
    return tolvex_init();
  }
  void TearDown() override {
    s.stop();
    for (auto &m : more) m->stop();
  }

  int sign(const std::string &data, std::string *sig) {
    return e2e::sign_with_key2(s.names.bank, data, sig);
  }
  std::string hsm_index() {
    return s.db.query("SELECT PKI_INDICE_CLAVE_HSM FROM TP_PKI WHERE PKI_COD_INSTITUCION='" +
                      s.names.bank + "' AND PKI_NUMERO_CLAVE=2");
  }
  static std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }

  e2e::Stack s;
  std::vector<std::unique_ptr<e2e::Simulator>> more;
};

// Sixteen threads sign their own data in a loop while the main thread moves
// through phases; each call is judged by the phases it began and ended in,
// and each signature is kept for OpenSSL.
class Signers {
 public:
  struct Call {
    int startPhase, endPhase, rc;
    std::string data, sig;
  };
  Signers(std::string bank, std::atomic<int> *phase) : bank_(std::move(bank)), phase_(phase) {}
  void start(int threads) {
    per_.resize(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, t] {
        for (int i = 0; !done_; ++i) {
          Call call;
          call.data = "thread " + std::to_string(t) + " call " + std::to_string(i);
          call.startPhase = *phase_;
          call.rc = sign(call.data, &call.sig);
          call.endPhase = *phase_;
          std::lock_guard<std::mutex> g(lock_);
          per_[static_cast<std::size_t>(t)].push_back(std::move(call));
        }
      });
    }
  }
  // Waits until every thread has made n calls that began in phase p.
  bool each_made(int n, int p) {
    return eventually([&] {
      std::lock_guard<std::mutex> g(lock_);
      for (const auto &calls : per_) {
        int k = 0;
        for (const Call &x : calls) k += x.startPhase == p;
        if (k < n) return false;
      }
      return true;
    });
  }
  std::vector<Call> stop() {
    done_ = true;
    for (auto &th : threads_) th.join();
    std::vector<Call> all;
    for (auto &calls : per_) all.insert(all.end(), calls.begin(), calls.end());
    return all;
  }

 private:
  int sign(const std::string &data, std::string *sig);
  std::string bank_;
  std::atomic<int> *phase_;
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::vector<std::vector<Call>> per_;
  std::vector<std::thread> threads_;
};

int Signers::sign(const std::string &data, std::string *sig) {
  return e2e::sign_with_key2(bank_, data, sig);
}

// Every signature verifies against the data of its own call.
void expect_signatures_verify(const std::string &pubHex, const std::vector<Signers::Call> &calls) {
  RSA *rsa = e2e::public_key(e2e::bin_of(pubHex));
  ASSERT_NE(rsa, nullptr);
  int bad = 0, checked = 0;
  for (const auto &c : calls) {
    if (c.rc != 0) continue;
    ++checked;
    if (!e2e::verifies(rsa, c.data, c.sig)) ++bad;
  }
  RSA_free(rsa);
  EXPECT_GT(checked, 0);
  EXPECT_EQ(bad, 0);
}

// Failover: the first host takes every request; killed (SIGKILL), it is
// marked down and the second takes over, no call failing once it is down;
// restarted, it gets the traffic back after HSMRetryAfter. With kept
// connections and without.
class ClusterFailover : public Cluster, public ::testing::WithParamInterface<int> {};

TEST_P(ClusterFailover, FirstHostKilledAndRestarted) {
  {
    const int connections = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(2, "failover", connections, 1));
    const int port = s.hsm.port;
    // 0 both up, 1 the first being killed, 2 it is marked down, 3 it has
    // been restarted, 4 it served again.
    std::atomic<int> phase{0};
    Signers signers(s.names.bank, &phase);
    const auto before = host_status(1).requests;
    signers.start(16);
    ASSERT_TRUE(signers.each_made(3, 0));
    EXPECT_EQ(host_status(1).requests, before) << "the second host took requests while the first was up";

    phase = 1;
    s.hsm.stop(testsys::Child::kKill);
    EXPECT_TRUE(eventually([] { return !host_status(0).up; }));
    phase = 2;
    EXPECT_TRUE(signers.each_made(3, 2));

    ASSERT_TRUE(s.hsm.start_on(HSMSIM_PATH, s.hostDir, port));
    const auto servedBefore = host_status(0).served;
    phase = 3;
    EXPECT_TRUE(eventually([&] { return host_status(0).served > servedBefore; }));
    const auto secondBefore = host_status(1).requests;
    phase = 4;
    EXPECT_TRUE(signers.each_made(3, 4));
    EXPECT_EQ(host_status(1).requests, secondBefore) << "traffic did not return to the first host";
    std::vector<Signers::Call> calls = signers.stop();

    // Calls that began once the first host was marked down all succeed;
    // those cut by the kill succeed too (re-sent) or give a driver code.
    int dying = 0, dyingFailed = 0, later = 0;
    for (const auto &c : calls) {
      if (c.startPhase >= 2 || (c.startPhase == 0 && c.endPhase == 0)) {
        ++later;
        EXPECT_EQ(c.rc, 0) << c.data << " phase " << c.startPhase;
      } else {
        ++dying;
        if (c.rc != 0) ++dyingFailed;
        EXPECT_TRUE(c.rc == 0 || c.rc == 81 || c.rc == 82 || c.rc == 97) << c.rc;
      }
    }
    std::printf("HSMConnections=%d: %d calls while the host was dying (%d failed), %d others\n",
                connections, dying, dyingFailed, later);
    expect_signatures_verify(s.keys.pub, calls);
    const std::string log = s.log_text();
    EXPECT_EQ(count(log, "El HSM [" + endpoint(port) + "] queda fuera de servicio"), 1u);
    EXPECT_EQ(count(log, "El HSM [" + endpoint(port) + "] vuelve a estar en servicio"), 1u);
  }
}

// HSMConnections: kept connections per host, and one connection per request.
INSTANTIATE_TEST_SUITE_P(Connections, ClusterFailover, ::testing::Values(4, 0));

// Spread over two and three hosts: each takes at least half its fair share
// of the requests (a quarter of a two-host run).
class ClusterSpread : public Cluster, public ::testing::WithParamInterface<int> {};

TEST_P(ClusterSpread, RequestsReachEveryHost) {
  {
    const int n = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(n, "spread", 4, 5));
    std::vector<unsigned long long> before;
    for (int i = 0; i < n; ++i) before.push_back(host_status(i).requests);
    std::atomic<int> phase{0};
    Signers signers(s.names.bank, &phase);
    signers.start(16);
    ASSERT_TRUE(signers.each_made(20, 0));
    std::vector<Signers::Call> calls = signers.stop();
    unsigned long long total = 0;
    std::vector<unsigned long long> took;
    for (int i = 0; i < n; ++i) {
      took.push_back(host_status(i).requests - before[static_cast<std::size_t>(i)]);
      total += took.back();
    }
    for (int i = 0; i < n; ++i) EXPECT_GE(took[static_cast<std::size_t>(i)] * 2 * n, total) << i;
    for (const auto &c : calls) EXPECT_EQ(c.rc, 0);
    expect_signatures_verify(s.keys.pub, calls);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, ClusterSpread, ::testing::Values(2, 3));

// A host paused with SIGSTOP: its calls run into HSMTimeout and go to the
// other host; once it is marked down it takes no new request until
// HSMRetryAfter, and after SIGCONT the probe brings it back.
TEST_F(Cluster, PausedHostIsAvoidedAndTakenBackAfterContinue) {
  ASSERT_NO_FATAL_FAILURE(start(2, "spread", 4, 3, 2));
  std::atomic<int> phase{0};
  Signers signers(s.names.bank, &phase);
  signers.start(16);
  ASSERT_TRUE(signers.each_made(3, 0));
  more[0]->child.signal(testsys::Child::kStop);
  phase = 1;
  ASSERT_TRUE(eventually([] { return !host_status(1).up; }));
  const auto paused = host_status(1).requests;
  phase = 2;
  // Less than HSMRetryAfter: no probe yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(host_status(1).requests, paused) << "a host marked down took new requests";
  const auto served = host_status(1).served;
  more[0]->child.signal(testsys::Child::kCont);
  phase = 3;
  const bool back = eventually([&] { return host_status(1).served > served + 10; });
  const auto after = host_status(1);
  // What the host's state and the log said, for a run where it stayed out.
  EXPECT_TRUE(back) << "up " << after.up << ", requests " << paused << " -> " << after.requests
                    << ", served " << served << " -> " << after.served << ", in flight "
                    << after.inFlight << ", last error " << after.lastError << "\n"
                    << e2e::sh("grep -h 'HSM \\[' " + e2e::quote(s.hostDir) +
                               "/tolvsec*.log | tail -n 40");
  EXPECT_TRUE(after.up);
  std::vector<Signers::Call> calls = signers.stop();
  int failed = 0;
  for (const auto &c : calls) failed += c.rc != 0;
  EXPECT_EQ(failed, 0) << "of " << calls.size();
  expect_signatures_verify(s.keys.pub, calls);
}

// EK goes to every host; when one does not load the key the load fails
// with that host's result, TP_PKI keeps its index, and the log names the
// host that failed and the one that holds the key at the new index.
TEST_F(Cluster, KeyLoadNeedsEveryHost) {
  ASSERT_NO_FATAL_FAILURE(start(2, "failover", 0, 30));
  ASSERT_EQ(hsm_index(), std::to_string(e2e::kHsmIndex));
  struct Case {
    const char *what;
    bool refusing;  // a peer refusing the first EK with "12"; else a closed port
    int rc;
  };
  const Case cases[] = {{"refusing peer", true, 12}, {"closed port", false, 97}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FaultProxy proxy(more[0]->port, "EK", "12");
    const int other = c.refusing ? proxy.port() : e2e::closed_port();
    ASSERT_EQ(use_hosts({s.hsm.port, other}), 0);
    EXPECT_EQ(tolvex_load_rsa_priv_key(s.names.bank.c_str(), 2, 7), c.rc);
    EXPECT_EQ(hsm_index(), std::to_string(e2e::kHsmIndex)) << "a partly loaded key was recorded";
    const std::string log = s.log_text();
    EXPECT_NE(log.find("Error, la clave no se cargo en el indice [07] del HSM [" + endpoint(other) +
                       "]"),
              std::string::npos);
    EXPECT_NE(log.find("La clave quedo cargada en el indice [07] del HSM [" +
                       endpoint(s.hsm.port) + "] pero no en todos"),
              std::string::npos);
    if (c.refusing) {
      EXPECT_TRUE(proxy.refused());
      // The peer refuses only its first EK: now every host loads the key,
      // TP_PKI records the index, and a signature with it works on both.
      EXPECT_EQ(tolvex_load_rsa_priv_key(s.names.bank.c_str(), 2, 7), 0);
      EXPECT_EQ(hsm_index(), "7");
      std::string sig;
      EXPECT_EQ(sign("at the new index", &sig), 0);
      ASSERT_EQ(use_hosts({s.hsm.port, more[0]->port}), 0);
      EXPECT_EQ(tolvex_load_rsa_priv_key(s.names.bank.c_str(), 2, e2e::kHsmIndex), 0);
    }
  }
}

// A host that answers garbage or closes in the middle of its answer is
// marked down and the signature goes once more to the next host; EK is
// never sent twice. An HSM error answer is an answer: the host stays up and
// its code reaches the caller.
TEST_F(Cluster, BadAnswersMarkTheHostDownAndHsmErrorsDoNot) {
  ASSERT_NO_FATAL_FAILURE(start(2, "failover", 0, 30, 1));
  struct Case {
    Fault fault;
    int signRc;
    bool staysUp;
  };
  const Case cases[] = {
      {Fault::kGarbage, 0, false}, {Fault::kCloseMidFrame, 0, false}, {Fault::kRefuse99, 99, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    FaultProxy proxy(more[0]->port);
    proxy.set(c.fault);
    ASSERT_EQ(use_hosts({proxy.port(), s.hsm.port}), 0);
    const auto secondBefore = host_status(1).requests;
    std::string sig;
    EXPECT_EQ(sign("through a bad peer", &sig), c.signRc);
    EXPECT_EQ(proxy.injected(), 1);
    EXPECT_EQ(host_status(0).up, c.staysUp);
    // Re-sent to the second host only when the first gave no valid answer.
    EXPECT_EQ(host_status(1).requests - secondBefore, c.staysUp ? 0u : 1u);
    if (!c.staysUp) {
      EXPECT_NE(s.log_text().find("El HSM [" + endpoint(proxy.port()) + "] queda fuera de servicio"),
                std::string::npos);
      // While it is down the next call goes to the second host directly.
      EXPECT_EQ(sign("next", &sig), 0);
      EXPECT_EQ(proxy.injected(), 1);
      // EK goes to every host, and to the bad one once only.
      int rc = tolvex_load_rsa_priv_key(s.names.bank.c_str(), 2, e2e::kHsmIndex);
      EXPECT_TRUE(rc == 82 || rc == 1) << rc;
      EXPECT_EQ(proxy.injected(), 2);
      EXPECT_EQ(hsm_index(), std::to_string(e2e::kHsmIndex));
    }
  }
}

// A request sent without an answer goes once more to another host, never a
// third time: three silent peers, the third never sees it.
TEST_F(Cluster, UnansweredRequestIsSentOnceMoreOnly) {
  ASSERT_NO_FATAL_FAILURE(start(1, "failover", 0, 30, 1));
  FaultProxy p1(s.hsm.port), p2(s.hsm.port), p3(s.hsm.port);
  for (FaultProxy *p : {&p1, &p2, &p3}) p->set(Fault::kSilent);
  ASSERT_EQ(use_hosts({p1.port(), p2.port(), p3.port()}), 0);
  std::string sig;
  EXPECT_EQ(sign("nobody answers", &sig), 82);
  EXPECT_EQ(p1.injected(), 1);
  EXPECT_EQ(p2.injected(), 1);
  EXPECT_EQ(p3.injected(), 0);
  EXPECT_FALSE(host_status(0).up);
  EXPECT_FALSE(host_status(1).up);
  EXPECT_TRUE(host_status(2).up);
}

// A host judged by an exchange only in the state that exchange found it in:
// the answer to a request sent before the host died, arriving after another
// request found it dead, does not bring it back (that flapped the log and
// sent traffic back to a dead host when the first host was killed under
// load).
TEST_F(Cluster, LateAnswerOfADeadHostDoesNotBringItBack) {
  ASSERT_NO_FATAL_FAILURE(start(2, "failover", 0, 30, 5));
  HoldingPeer peer(more[0]->port);
  ASSERT_EQ(use_hosts({peer.port(), s.hsm.port}), 0);
  std::string heldSig;
  int heldRc = -1;
  std::thread held([&] { heldRc = sign("sent before the host died", &heldSig); });
  ASSERT_TRUE(eventually([&] { return peer.holding(); }));
  std::string sig;
  EXPECT_EQ(sign("finds the host dead", &sig), 0);
  EXPECT_EQ(peer.cut(), 1);
  EXPECT_FALSE(host_status(0).up);
  peer.release();
  held.join();
  EXPECT_EQ(heldRc, 0);
  EXPECT_FALSE(host_status(0).up) << "an answer older than the failure brought the host back";
  EXPECT_EQ(sign("goes to the second host", &sig), 0);
  EXPECT_EQ(peer.cut(), 1);
  const std::string log = s.log_text();
  EXPECT_EQ(count(log, "El HSM [" + endpoint(peer.port()) + "] queda fuera de servicio"), 1u);
  EXPECT_EQ(count(log, "El HSM [" + endpoint(peer.port()) + "] vuelve a estar en servicio"), 0u);
}

// A slow but healthy host whose one kept connection stays busy for longer
// than HSMTimeout: the callers waiting for it are not told it is
// unreachable and it is not marked down. Alone, it is waited for again
// within the exchange's deadline; in a set, the waiting request goes to the
// next host.
TEST_F(Cluster, BusyConnectionsNeverMarkAHealthyHostDown) {
  ASSERT_NO_FATAL_FAILURE(start(2, "failover", 1, 30, 4));
  struct Case {
    const char *what;
    bool alone;
  };
  for (const Case c : {Case{"alone", true}, Case{"in a set", false}}) {
    SCOPED_TRACE(c.what);
    // Six callers, one connection, 1 s an answer: the last waits 5 s for
    // the connection, more than HSMTimeout (4 s) and well within 12 s.
    SlowPeer peer(more[0]->port, 1000);
    std::vector<int> ports = {peer.port()};
    if (!c.alone) ports.push_back(s.hsm.port);
    ASSERT_EQ(use_hosts(ports), 0);
    const auto secondBefore = c.alone ? 0 : host_status(1).requests;
    std::vector<int> rc(6, -1);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < rc.size(); ++i)
      callers.emplace_back([&, i] {
        std::string sig;
        rc[i] = sign("caller " + std::to_string(i), &sig);
      });
    for (auto &t : callers) t.join();
    for (int r : rc) EXPECT_EQ(r, 0);
    EXPECT_TRUE(host_status(0).up);
    const std::string log = s.log_text();
    EXPECT_NE(log.find("conexiones con el HSM [" + endpoint(peer.port()) + "] siguen ocupadas"),
              std::string::npos)
        << "no caller waited for the connection past HSMTimeout";
    EXPECT_EQ(count(log, "El HSM [" + endpoint(peer.port()) + "] queda fuera de servicio"), 0u);
    if (!c.alone) {
      EXPECT_GT(host_status(1).requests, secondBefore);
    }
  }
}

// A host trickling its answer at a byte a second has HSMTimeout for it,
// not the whole deadline: the request is resent to the next host in time.
TEST_F(Cluster, TricklingHostLeavesTimeToResendElsewhere) {
  ASSERT_NO_FATAL_FAILURE(start(2, "failover", 0, 30, 2));
  FaultProxy proxy(more[0]->port);
  proxy.set(Fault::kTrickle, 1000);
  ASSERT_EQ(use_hosts({proxy.port(), s.hsm.port}), 0);
  std::string sig;
  EXPECT_EQ(sign("through a trickling host", &sig), 0);
  EXPECT_EQ(proxy.injected(), 1);
  EXPECT_FALSE(host_status(0).up);
  EXPECT_NE(s.log_text().find("Error, el HSM no completo su respuesta en 2 s"), std::string::npos);
}

// Error codes that say the HSM itself failed (41 and the like) are resent
// once to the next host, and three in a row mark the host down; a verdict
// on the request (15, or 12 for an index that holds no key) reaches the
// caller and leaves the host as it was. With no other host to answer, the
// failing answer is the result.
TEST_F(Cluster, AnswersOfTheHsmsOwnFailureAreResentAndMarkTheHostDown) {
  ASSERT_NO_FATAL_FAILURE(start(2, "failover", 0, 30, 2));
  struct Case {
    const char *code;
    bool hostFailure;
  };
  const Case cases[] = {{"41", true}, {"13", true}, {"17", true}, {"15", false}, {"12", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    FaultProxy proxy(more[0]->port);
    proxy.script(std::string("EX") + c.code);
    ASSERT_EQ(use_hosts({proxy.port(), s.hsm.port}), 0);
    const auto secondBefore = host_status(1).requests;
    std::string sig;
    if (!c.hostFailure) {
      EXPECT_EQ(sign("a verdict on the request", &sig), std::atoi(c.code));
      EXPECT_EQ(proxy.injected(), 1);
      EXPECT_TRUE(host_status(0).up);
      EXPECT_EQ(host_status(1).requests, secondBefore);
      continue;
    }
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(sign("resent " + std::to_string(i), &sig), 0);
      EXPECT_EQ(proxy.injected(), i);
      EXPECT_EQ(host_status(0).up, i < 3) << "after " << i;
    }
    EXPECT_EQ(host_status(1).requests - secondBefore, 3u);
    EXPECT_EQ(sign("while it is down", &sig), 0);
    EXPECT_EQ(proxy.injected(), 3);
    EXPECT_EQ(count(s.log_text(), "El HSM [" + endpoint(proxy.port()) +
                                      "] queda fuera de servicio: responde con errores del "
                                      "propio HSM"),
              1u);
  }
  FaultProxy failing(more[0]->port);
  failing.script("EX41");
  ASSERT_EQ(use_hosts({failing.port(), e2e::closed_port()}), 0);
  std::string sig;
  EXPECT_EQ(sign("nobody else answers", &sig), 41);
}

// With no host reachable each is tried in the listed order at every call,
// which fails with 97; each host's change of state is logged once.
TEST_F(Cluster, AllHostsDownGive97AndAreLoggedOnce) {
  ASSERT_NO_FATAL_FAILURE(start(1, "failover", 2, 30));
  const int a = e2e::closed_port();
  int b = e2e::closed_port();
  while (b == a) b = e2e::closed_port();
  ASSERT_EQ(use_hosts({a, b}), 0);
  std::string sig;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sign("nobody there", &sig), 97);
  EXPECT_EQ(host_status(0).requests, 3u);
  EXPECT_EQ(host_status(1).requests, 3u);
  const std::string log = s.log_text();
  EXPECT_EQ(count(log, "El HSM [" + endpoint(a) + "] queda fuera de servicio"), 1u);
  EXPECT_EQ(count(log, "El HSM [" + endpoint(b) + "] queda fuera de servicio"), 1u);
  // The simulator last in the list takes the calls; the dead hosts are
  // still tried first only once their HSMRetryAfter has passed.
  ASSERT_EQ(use_hosts({a, s.hsm.port}), 0);
  EXPECT_EQ(sign("one is back", &sig), 0);
  EXPECT_EQ(sign("one is back", &sig), 0);
  EXPECT_EQ(host_status(0).requests, 3u);
}

}  // namespace
