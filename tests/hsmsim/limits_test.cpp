// The simulator under pressure: its command line, slow and idle peers, the
// connection cap, running out of descriptors or threads, and kill -9 in the
// middle of key loads.
#include "commands.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

using namespace simtest;

namespace {

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of a "Name:" line of /proc/<pid>/status, -1 when absent.
long proc_status(pid_t pid, const std::string &name) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// CPU time (user + system) the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// Raises this process's descriptor limit to at least n; false when the hard
// limit does not allow it.
bool allow_descriptors(rlim_t n) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= n) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < n) return false;
  lim.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

bool served(Client &c, const std::string &trace = "ALIVE1") {
  Response r = parse(c.exchange(a0("00A", 'U', trace)));
  return r.ok && r.error == "00" && r.trace == trace;
}

TEST(CommandLine, ConventionsAndRangeChecks) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *out;  // part of standard output
    const char *err;  // part of standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: hsmsim --listen HOST:PORT", ""},
      {{"-h"}, 0, "--max-connections N", ""},
      {{"--version"}, 0, "hsmsim ", ""},
      {{"-V"}, 0, "hsmsim ", ""},
      {{}, 2, "", "--listen HOST:PORT is required"},
      {{"--bogus"}, 2, "", "unknown option '--bogus'"},
      {{"-x"}, 2, "", "unknown option '-x'"},
      {{"--l", "x"}, 2, "", "ambiguous option '--l'"},
      {{"--help=yes"}, 2, "", "option '--help' takes no value"},
      {{"--listen"}, 2, "", "option '--listen' needs a value"},
      {{"--listen", "127.0.0.1:99999"}, 2, "", "port '99999'"},
      {{"--listen=127.0.0.1:65536"}, 2, "", "port '65536'"},
      {{"--listen", "127.0.0.1:-1"}, 2, "", "port '-1'"},
      {{"--listen", "127.0.0.1: 80"}, 2, "", "port ' 80'"},
      {{"--listen", "127.0.0.1"}, 2, "", "'127.0.0.1' is not HOST:PORT"},
      {{"--listen", "[::1:0"}, 2, "", "is not [HOST]:PORT"},
      {{"--listen", ":0", "--max-connections", "0"}, 2, "", "--max-connections: '0'"},
      {{"--listen", ":0", "--max-connections=100001"}, 2, "", "--max-connections: '100001'"},
      {{"--listen", ":0", "--idle-timeout", "1x"}, 2, "", "--idle-timeout: '1x'"},
      {{"--listen", ":0", "--message-deadline", "99999999999"}, 2, "", "--message-deadline"},
      {{"--listen", ":0", "--threads", "-3"}, 2, "", "--threads: '-3'"},
      {{"--listen", ":0", "--log-level", "X"}, 2, "", "--log-level: 'X'"},
      {{"--listen", ":0", "stray"}, 2, "", "unexpected argument 'stray'"},
      // Port 65535 passes the check; the start then fails on an address
      // this host does not have (status 1, not 2).
      {{"--listen", "192.0.2.1:65535"}, 1, "", "cannot listen on 192.0.2.1:65535"},
  };
  for (const auto &k : cases) {
    std::vector<std::string> args = {HSMSIM_PATH};
    args.insert(args.end(), k.args.begin(), k.args.end());
    std::string what;
    for (const auto &a : k.args) what += a + " ";
    Finished r = run_program(args);
    EXPECT_EQ(r.status, k.status) << what << r.err;
    EXPECT_TRUE(contains(r.out, k.out)) << what << r.out;
    EXPECT_TRUE(contains(r.err, k.err)) << what << r.err;
    if (k.status == 0) {
      EXPECT_EQ(r.err, "") << what;
    } else if (k.status == 2) {
      EXPECT_TRUE(contains(r.err, "hsmsim --help")) << what;
    }
  }
}

// Every option in its "--opt=value" form, and the simulator serves.
TEST(CommandLine, EqualsFormStarts) {
  TempDir dir;
  Simulator sim;
  StartOptions more;
  more.args = {"--lmk=" + dir.file("lmk"), "--max-connections=8", "--idle-timeout=60",
               "--message-deadline=10", "--threads=2", "--log-level=E"};
  ASSERT_TRUE(sim.start("", "", "127.0.0.1", more));
  Client c(sim);
  EXPECT_TRUE(served(c));
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_EQ(access(dir.file("lmk").c_str(), R_OK), 0);
}

class LimitsTest : public ::testing::Test {
 protected:
  bool start(std::vector<std::string> args, std::function<void()> in_child = {}) {
    StartOptions more;
    more.args = std::move(args);
    more.in_child = std::move(in_child);
    more.log = dir_.file("log");
    return sim_.start(dir_.file("lmk"), dir_.file("state"), "127.0.0.1", more);
  }
  std::string log() const { return read_text(dir_.file("log")); }

  TempDir dir_;
  Simulator sim_;
};

// A peer that announces 65535 bytes and trickles them loses its connection
// at the message deadline, however steadily it sends; others are served
// meanwhile.
TEST_F(LimitsTest, TricklingPeerIsCutOffAtTheMessageDeadline) {
  ASSERT_TRUE(start({"--message-deadline", "1", "--idle-timeout", "60"}));
  Client slow(sim_);
  ASSERT_TRUE(slow.send_raw(Bytes("\xFF\xFFgkey", 6)));
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    if (!slow.send_raw("x")) {  // reset: closed already
      cut = true;
      break;
    }
    cut = closed_by_peer(slow.fd(), 200);
    if (i == 1) {
      Client other(sim_);
      EXPECT_TRUE(served(other));
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(contains(log(), "message not complete within 1 s"));
  Client after(sim_);
  EXPECT_TRUE(served(after));
}

// The idle time-out closes a silent connection, before its first request
// and after an answer, but not one that keeps asking.
TEST_F(LimitsTest, IdleConnectionsAreClosedBusyOnesKept) {
  ASSERT_TRUE(start({"--idle-timeout", "2", "--message-deadline", "30", "--log-level", "I"}));
  Client silent(sim_), answered(sim_), steady(sim_);
  EXPECT_TRUE(served(answered));
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(served(steady, "KEEP" + std::to_string(10 + i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(closed_by_peer(silent.fd(), 20000));
  EXPECT_TRUE(closed_by_peer(answered.fd(), 20000));
  EXPECT_TRUE(served(steady));
  EXPECT_TRUE(contains(log(), "idle for 2 s"));
}

// Above the cap a connection is accepted and closed at once; when one of
// the open ones ends, a new one is served again.
TEST_F(LimitsTest, ConnectionsAboveTheCapAreClosedAtOnce) {
  ASSERT_TRUE(start({"--max-connections", "4"}));
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<Client>(sim_));
    ASSERT_TRUE(served(*open.back()));
  }
  Client extra(sim_);
  ASSERT_TRUE(extra.connected());
  EXPECT_TRUE(closed_by_peer(extra.fd(), 10000));
  EXPECT_TRUE(contains(log(), "--max-connections"));
  open.pop_back();
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    Client c(sim_);
    again = served(c);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(again);
  for (auto &c : open) EXPECT_TRUE(served(*c));
}

// Requests with large answers written without end and read late: the
// answers the socket cannot take wait for it, and come out whole and in
// order; a peer that never reads loses its connection at the deadline.
TEST_F(LimitsTest, AnswersWaitForASlowReaderUpToTheDeadline) {
  ASSERT_TRUE(start({"--message-deadline", "2", "--threads", "2"}));
  Client setup(sim_);
  std::string key = parse(setup.exchange(a0("00A", 'U'))).fields.substr(0, 33);
  const std::string data(6000, 'A');  // 3000 bytes as hexadecimal text
  auto request = [&](int i) {
    char trace[8];
    std::snprintf(trace, sizeof trace, "P%05d", i);
    Bytes m = m_block("cmsg", "M0", "00", '1', '1', key, "", data);
    return hsmtest::framed(m.substr(0, m.size() - 7) + trace + std::string(1, '\0'));
  };
  // About 18 MB each way, far more than the simulator's send buffer and
  // this side's small receive buffer hold.
  const int kRequests = 3000;
  const int small = 16384;
  {
    Client c(sim_, small);
    std::thread writer([&] {
      for (int i = 0; i < kRequests; ++i) {
        if (!c.send_raw(request(i))) return;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int in_order = 0;
    for (int i = 0; i < kRequests; ++i) {
      Bytes msg;
      if (!c.receive(&msg)) break;
      Response r = parse(msg);
      char trace[8];
      std::snprintf(trace, sizeof trace, "P%05d", i);
      if (r.ok && r.error == "00" && r.trace == trace) ++in_order;
    }
    writer.join();
    EXPECT_EQ(in_order, kRequests);
  }
  {
    Client c(sim_, small);
    bool refused = false;
    std::thread writer([&] {
      for (int i = 0; i < kRequests; ++i) {
        if (!c.send_raw(request(i))) {
          refused = true;
          return;
        }
      }
    });
    writer.join();  // blocks until the simulator closes the connection
    EXPECT_TRUE(refused);
    EXPECT_TRUE(contains(log(), "answer not taken within 2 s"));
  }
  Client after(sim_);
  EXPECT_TRUE(served(after));
}

// More requests in one write than a worker answers in a row: all are
// answered, in order.
TEST_F(LimitsTest, LongPipelineIsAnsweredInOrder) {
  ASSERT_TRUE(start({"--threads", "2"}));
  Client c(sim_);
  Bytes batch;
  for (int i = 0; i < 200; ++i) {
    batch += hsmtest::framed(a0("00B", 'Z', "Q" + std::to_string(10000 + i)));
  }
  ASSERT_TRUE(c.send_raw(batch));
  for (int i = 0; i < 200; ++i) {
    Bytes msg;
    ASSERT_TRUE(c.receive(&msg)) << i;
    EXPECT_EQ(parse(msg).trace, "Q" + std::to_string(10000 + i));
  }
}

// Thousands of idle connections and a crowd of slow ones cost no thread:
// a valid request, new or on an idle connection, is answered, and the
// thread count stays that of the pool.
TEST_F(LimitsTest, ThousandsOfIdleAndSlowPeersLeaveRequestsServed) {
  const int kIdle = 3000, kSlow = 200;
  if (!allow_descriptors(kIdle + kSlow + 200)) GTEST_SKIP() << "descriptor limit too low";
  ASSERT_TRUE(start({"--max-connections", "5000", "--threads", "4"}));
  std::vector<std::unique_ptr<Client>> idle, slow;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>(sim_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(sim_));
    ASSERT_TRUE(slow.back()->send_raw(Bytes("\xFF\xFFgsig", 6)));
  }
  auto t0 = std::chrono::steady_clock::now();
  Client fresh(sim_);
  EXPECT_TRUE(served(fresh, "FRESH1"));
  EXPECT_TRUE(served(*idle[kIdle / 2], "IDLE01"));
  EXPECT_TRUE(served(*idle.front(), "IDLE02"));
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - t0).count();
  RecordProperty("three_requests_us", static_cast<int>(us));
  // The main thread and four workers, whatever the number of connections.
  EXPECT_LE(proc_status(sim_.pid(), "Threads"), 5);
  EXPECT_EQ(sim_.stop(), 0);
}

// With no thread to be had (each thread's stack would need a terabyte),
// the simulator starts, holds many connections and answers them one at a
// time instead of aborting.
TEST_F(LimitsTest, NoThreadAvailableStillServes) {
  ASSERT_TRUE(start({"--threads", "4"}, [] {
    rlimit lim{rlim_t(1) << 40, rlim_t(1) << 40};
    setrlimit(RLIMIT_STACK, &lim);
  }));
  if (!contains(log(), "cannot start worker thread")) {
    GTEST_SKIP() << "threads could still be made under the stack limit here";
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<Client>(sim_));
  for (int i = 0; i < 200; i += 20) EXPECT_TRUE(served(*clients[i])) << i;
  EXPECT_TRUE(contains(log(), "no worker thread"));
  EXPECT_EQ(proc_status(sim_.pid(), "Threads"), 1);
  EXPECT_EQ(sim_.stop(), 0);
}

// Out of descriptors, with connections waiting in the backlog: accepting
// pauses instead of spinning, and the waiting peers are served once
// descriptors free up.
TEST_F(LimitsTest, OutOfDescriptorsBacksOffAndRecovers) {
  ASSERT_TRUE(start({}, [] {
    rlimit lim{40, 40};
    setrlimit(RLIMIT_NOFILE, &lim);
  }));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 60; ++i) {
    clients.push_back(std::make_unique<Client>(sim_));
    ASSERT_TRUE(clients.back()->connected());
  }
  // The first ones are served; the last ones wait, their request sent.
  ASSERT_TRUE(served(*clients.front()));
  for (int i = 50; i < 60; ++i) {
    ASSERT_TRUE(clients[i]->send(a0("00A", 'U', "LATE" + std::to_string(i))));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = cpu_ticks(sim_.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long used = cpu_ticks(sim_.pid()) - before;
  // A loop retrying accept at once burns the whole interval (about
  // 2 * CLK_TCK ticks); the back-off leaves next to nothing.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks used while out of descriptors";
  EXPECT_TRUE(contains(log(), "accept failed"));
  for (int i = 0; i < 40; ++i) clients[i].reset();
  for (int i = 50; i < 60; ++i) {
    Bytes msg;
    ASSERT_TRUE(clients[i]->receive(&msg)) << i;
    Response r = parse(msg);
    EXPECT_EQ(r.error, "00");
    EXPECT_EQ(r.trace, "LATE" + std::to_string(i));
  }
  EXPECT_EQ(sim_.stop(), 0);
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Temporaries of a process that is gone are removed at start; one of a
// live process, and names of another form, are left.
TEST(StateFile, StaleTemporariesAreRemovedAtStart) {
  TempDir dir;
  std::string live = "state.tmp." + std::to_string(getpid()) + ".1";
  for (const std::string name : {"state.tmp.999999999.7", "lmk.tmp.999999999.1", live.c_str(),
                                 "state.tmp.x", "other.tmp.999999999.1"}) {
    std::ofstream(dir.file(name)) << "partial";
  }
  Simulator sim;
  ASSERT_TRUE(sim.start(dir.file("lmk"), dir.file("state")));
  EXPECT_EQ(sim.stop(), 0);
  std::vector<std::string> names = names_in(dir.path);
  auto has = [&](const std::string &n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  EXPECT_FALSE(has("state.tmp.999999999.7"));
  EXPECT_FALSE(has("lmk.tmp.999999999.1"));
  EXPECT_TRUE(has(live));
  EXPECT_TRUE(has("state.tmp.x"));
  EXPECT_TRUE(has("other.tmp.999999999.1"));
  EXPECT_TRUE(has("lmk"));
}

// kill -9 at random moments of a stream of EKs: every restart loads the
// state file, each index holds the key last acknowledged or the one being
// loaded, and no temporary file outlives the restart.
TEST(StateFile, SurvivesKillNineDuringKeyLoads) {
  TempDir dir;
  const int kIndexes = 4;
  Simulator sim;
  ASSERT_TRUE(sim.start(dir.file("lmk"), dir.file("state")));
  KeyPair keys[2];
  Bytes sig[2];
  {
    Client c(sim);
    for (int k = 0; k < 2; ++k) {
      ASSERT_TRUE(split_ej(parse(c.exchange(ei(512, ""))).fields, &keys[k]));
      sig[k] = parse(c.exchange(ew("06", "probe", "99", keys[k].blob))).fields;
      ASSERT_FALSE(sig[k].empty());
    }
  }
  ASSERT_EQ(sim.stop(), 0);

  // -1: no key; 0 or 1: keys[k].
  int acked[kIndexes] = {-1, -1, -1, -1};
  std::mt19937 rng(20261224);
  int killed_with_temporaries = 0;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(sim.start(dir.file("lmk"), dir.file("state")));
    for (const std::string &n : names_in(dir.path)) {
      EXPECT_EQ(n.find(".tmp."), std::string::npos) << n;
    }
    std::atomic<int> inflight_index{-1}, inflight_key{-1};
    {
      Client c(sim);
      for (int i = 0; i < kIndexes; ++i) {
        Response r = parse(c.exchange(ew("06", "probe", "0" + std::to_string(i))));
        int found = r.error == "12" ? -1 : r.fields == sig[0] ? 0 : r.fields == sig[1] ? 1 : -2;
        EXPECT_NE(found, -2) << "index " << i << " holds neither key";
        acked[i] = found;
      }
    }
    std::atomic<bool> go{true};
    unsigned first = rng();
    std::thread loader([&] {
      Client c(sim);
      for (unsigned n = first; go; ++n) {
        int index = static_cast<int>(n % kIndexes), key = static_cast<int>((n / 7) % 2);
        inflight_index = index;
        inflight_key = key;
        Response r = parse(c.exchange(ek("0" + std::to_string(index), keys[key].blob)));
        if (!r.ok) return;  // killed
        if (r.error == "00") acked[index] = key;
        inflight_index = -1;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
    kill(sim.pid(), SIGKILL);
    sim.wait_exit();
    go = false;
    loader.join();
    for (const std::string &n : names_in(dir.path)) {
      if (n.find(".tmp.") != std::string::npos) ++killed_with_temporaries;
    }
    // The index being loaded may hold either key; the others what they
    // were last acknowledged with.
    ASSERT_TRUE(sim.start(dir.file("lmk"), dir.file("state")));
    Client c(sim);
    for (int i = 0; i < kIndexes; ++i) {
      Response r = parse(c.exchange(ew("06", "probe", "0" + std::to_string(i))));
      int found = r.error == "12" ? -1 : r.fields == sig[0] ? 0 : r.fields == sig[1] ? 1 : -2;
      if (i == inflight_index) {
        EXPECT_TRUE(found == acked[i] || found == inflight_key) << "index " << i;
      } else {
        EXPECT_EQ(found, acked[i]) << "index " << i;
      }
    }
    ASSERT_EQ(sim.stop(), 0);
  }
  RecordProperty("kills_leaving_temporaries", killed_with_temporaries);
  std::printf("kills leaving temporaries: %d of 15\n", killed_with_temporaries);
}

}  // namespace
