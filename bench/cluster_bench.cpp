// cluster_bench - RSA signatures a second through the driver alone (no key
// database) over a set of 1, 2 and 3 HSM simulators sharing one LMK, with
// HSMBalance=spread, kept connections and 16 threads. Each simulator runs a
// fixed number of worker threads, so that one simulator is what limits a
// one-host set. The runs of the three set sizes are interleaved, several
// rounds, and the median of each is reported with its ratio to one host,
// each host's share of the requests and the driver's own CPU time per
// signature.
//   cluster_bench [--seconds S] [--rounds R] [--threads T] [--sim-threads N]
//   HSMSIM=/path/to/hsmsim overrides the simulator built with the tree.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Racal/drvracal.h"
#include "driver_call.h"
#include "Racal/hsm_cluster.h"
#include "common/log.h"
#include "hsm_child.h"
#include "hsm_helpers.h"
#include "settings/Settings.h"

#ifndef HSMSIM_PATH
#define HSMSIM_PATH "hsmsim"
#endif

namespace {

// Sizes the pid, port and result arrays. use_hosts fills one hsmHosts entry per simulator, so
// raising this needs room for as many in TolvexConfig.
constexpr int kMaxSims = 3;
// Used both to load the private key with EK and to name it in each EW request, so the two have to
// agree.
constexpr const char *kIndex = "05";

// Owns the child processes and the scratch directory. main returns early from several points and
// relies on this destructor to end whatever had started by then.
struct Sims {
  // -1 marks a simulator that was not started. The p > 0 tests below matter, because kill with -1
  // would signal every process the user may signal.
  pid_t pid[kMaxSims] = {-1, -1, -1};
  int port[kMaxSims] = {0, 0, 0};
  std::string dir;
  ~Sims() {
    // All are signalled before the first wait, so they shut down side by side rather than one
    // after another.
    for (pid_t p : pid)
      if (p > 0) kill(p, SIGTERM);
    for (pid_t p : pid)
      if (p > 0) hsmtest::wait_child(p);
    // Removed only after the children have ended, since their LMK and state files live in it.
    if (!dir.empty()) {
      int rc = std::system(("rm -rf '" + dir + "'").c_str());
      (void)rc;
    }
  }
};

// One raw exchange with a simulator: the framed message out, its response
// back; empty on failure.
std::string raw_exchange(int port, const std::string &msg) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    std::string f = hsmtest::framed(msg);
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed send instead of a SIGPIPE
    // that would end the benchmark.
    if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size())) {
      char buf[8200];
      std::size_t got = 0, want = 2;
      // Reads the 2-byte length first, then the body. With a prefix of 00 0A, want goes from 2 to
      // 12 and ten more bytes are read. A length that would not fit in buf ends the loop with got
      // still 2, which gives the empty result.
      while (got < want && want <= sizeof buf) {
        ssize_t r = recv(fd, buf + got, want - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
        if (got == 2)
          want = 2 + ((static_cast<unsigned char>(buf[0]) << 8) | static_cast<unsigned char>(buf[1]));
      }
      // A short read leaves got below want, and a zero-length response leaves both at 2; either
      // returns empty.
      if (got == want && got > 2) out.assign(buf + 2, got - 2);
    }
  }
  close(fd);
  return out;
}

// Points the driver at the first n simulators; entries from n on keep what they held. main passes
// 0 connections for the key set-up and one per thread for the measured runs.
void use_hosts(const Sims &sims, int n, int connections) {
  tolvex::edit_config([&](TolvexConfig &c) {
    c.hsmHostCount = n;
    for (int i = 0; i < n; ++i) {
      // Clears the fields of the entry that are not set here, so nothing from an earlier
      // configuration stays in them.
      std::memset(&c.hsmHosts[i], 0, sizeof c.hsmHosts[i]);
      std::snprintf(c.hsmHosts[i].host, sizeof c.hsmHosts[i].host, "127.0.0.1");
      c.hsmHosts[i].port = sims.port[i];
    }
    c.hsmBalance = kHsmSpread;
    c.hsmConnections = connections;
    c.hsmTimeoutSec = 10;
    c.useExplicitLMK = 0;
  });
}

// User plus system time of this whole process, every thread included. The simulators are child
// processes, so their work is not in it. For example, 1.5 s user and 0.25 s system give 1.75.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double perSecond = 0;
  double cpuUsPerSig = 0;
  std::vector<double> share;  // of the requests, per host
  long failures = 0;
};

// Keeps the given number of threads signing for the given time. Counters, CPU time and clock are
// read before the threads start and again after they are joined, and the results come from the
// differences.
Run measure(int threads, double seconds) {
  Run run;
  const std::string data(64, 'd');
  const std::string request = "EW" "000001" "01" + hsmtest::dec4(data.size()) + data + kIndex;
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  hsm_cluster::HostStatus before[TolvexConfig::kMaxHsmHosts], after[TolvexConfig::kMaxHsmHosts];
  // The request counters are compared with a second snapshot, so requests of the warm-up and of
  // earlier runs drop out of the shares.
  hsm_cluster::status(*tolvex::published_config(), before);
  double cpu0 = cpu_seconds();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // The threads use this function's locals by reference, so they must be joined before it
    // returns.
    pool.emplace_back([&] {
      while (!stop) {
        std::string a = driver_call(request);
        // The error code follows the 2-character command and the 6-character trace, hence offset
        // 8. Something must come after it to count as a signature.
        if (a.size() > 10 && a.compare(8, 2, "00") == 0) ++done;
        else ++failed;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto &th : pool) th.join();
  // Taken after the joins: each thread finishes the request it has in flight when stop is set, and
  // that request is counted too.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  int n = hsm_cluster::status(*tolvex::published_config(), after);
  double total = 0;
  for (int i = 0; i < n; ++i) total += static_cast<double>(after[i].requests - before[i].requests);
  // With 300 requests on one host and 100 on another the shares are 0.75 and 0.25.
  for (int i = 0; i < n; ++i)
    run.share.push_back(total > 0 ? static_cast<double>(after[i].requests - before[i].requests) / total
                                  : 0);
  run.perSecond = static_cast<double>(done) / elapsed;
  // 1.2 CPU seconds over 6000 signatures give 200 us. The CPU time of failed calls is included,
  // though only successes divide it.
  run.cpuUsPerSig = done > 0 ? cpu * 1e6 / static_cast<double>(done) : 0;
  run.failures = failed;
  return run;
}

// Sorts its own copy, so the caller's order stays. Five values give the third, four give the upper
// of the middle two, none gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The first match wins. A name given last, without a value, is ignored and the default holds; text
// that is not a number becomes 0.
int arg_int(int argc, char **argv, const char *name, int def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return def;
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = arg_int(argc, argv, "--seconds", 3);
  const int rounds = arg_int(argc, argv, "--rounds", 5);
  const int threads = arg_int(argc, argv, "--threads", 16);
  const int simThreads = arg_int(argc, argv, "--sim-threads", 2);

  Sims sims;
  char tmpl[] = "/tmp/cluster-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  sims.dir = tmpl;
  log_set_work_dir(tmpl);
  log_set_level('E');
  const char *env = std::getenv("HSMSIM");
  for (int i = 0; i < kMaxSims; ++i) {
    // Port 0 lets the system choose a free port, which start_child returns. The LMK path is common
    // to all, while the state files are separate: state0, state1, state2.
    std::vector<std::string> args = {env && *env ? env : HSMSIM_PATH, "--listen", "127.0.0.1:0",
                                     "--lmk", sims.dir + "/lmk", "--state",
                                     sims.dir + "/state" + std::to_string(i), "--threads",
                                     std::to_string(simThreads), "--log-level", "E"};
    sims.port[i] = hsmtest::start_child(args, &sims.pid[i]);
    if (sims.port[i] <= 0) {
      std::fprintf(stderr, "hsmsim %d did not start\n", i);
      return 1;
    }
  }

  // A 1024-bit pair from the first simulator, its private key loaded at
  // index 05 of each (all share the LMK).
  use_hosts(sims, 1, 0);
  std::string ej = driver_call("EI" "000001" "1" "1024" "01" "0000" "00");
  // 18 characters are the command (2), the trace (6), the error code (2) and two 4-digit lengths,
  // the least that the parsing below needs.
  if (ej.size() < 18 || ej.compare(0, 2, "EJ") != 0 || ej.compare(8, 2, "00") != 0) {
    std::fprintf(stderr, "EI failed\n");
    return 1;
  }
  // With a public length of 140, the private length is read at 154 and the private key starts at
  // 158.
  std::size_t pubLen = std::stoul(ej.substr(10, 4));
  std::size_t privLen = std::stoul(ej.substr(14 + pubLen, 4));
  // The key arrives as hex, so privLen counts digits. EK below sends the binary form with the size
  // of that form.
  std::string priv = hsmtest::unhex(ej.substr(18 + pubLen, privLen));
  for (int i = 0; i < kMaxSims; ++i) {
    // Sent to each port directly, because a call through the driver would not choose which
    // simulator receives the key.
    std::string el = raw_exchange(
        sims.port[i], hsmtest::message(std::string("ldpkEK") + kIndex +
                                           hsmtest::dec4(priv.size()) + priv,
                                       "000001"));
    if (el.size() < 8 || el.compare(4, 4, "EL00") != 0) {
      std::fprintf(stderr, "EK on simulator %d failed\n", i);
      return 1;
    }
  }

  std::printf("cluster_bench: %d threads, %d worker threads per simulator, %.0f s per run, %d "
              "rounds, %u cores\n",
              threads, simThreads, seconds, rounds, std::thread::hardware_concurrency());
  // Indexed by the number of hosts, so slot 0 stays unused.
  std::vector<double> rate[kMaxSims + 1], cpu[kMaxSims + 1];
  std::vector<std::vector<double>> shares[kMaxSims + 1];
  long failures = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int n = 1; n <= kMaxSims; ++n) {
      use_hosts(sims, n, threads);
      // The result is dropped, including any failures, so only the measured run affects the
      // totals.
      measure(threads, 0.3);  // warm the kept connections
      Run x = measure(threads, seconds);
      rate[n].push_back(x.perSecond);
      cpu[n].push_back(x.cpuUsPerSig);
      shares[n].push_back(x.share);
      failures += x.failures;
      std::printf("  round %d, %d host(s): %.0f signatures/s\n", r + 1, n, x.perSecond);
      std::fflush(stdout);
    }
  }
  const double one = median(rate[1]);
  std::printf("\n| hosts | signatures/s (median) | vs one host | driver CPU us/signature | "
              "share of requests per host |\n|---|---|---|---|---|\n");
  for (int n = 1; n <= kMaxSims; ++n) {
    std::string share;
    // The median is taken for each host on its own, so the printed shares need not add up to
    // exactly 1.
    for (int i = 0; i < n; ++i) {
      std::vector<double> s;
      for (const auto &v : shares[n]) s.push_back(v[static_cast<std::size_t>(i)]);
      char b[16];
      std::snprintf(b, sizeof b, "%s%.2f", i ? " / " : "", median(s));
      share += b;
    }
    std::printf("| %d | %.0f | %.2f | %.0f | %s |\n", n, median(rate[n]),
                one > 0 ? median(rate[n]) / one : 0, median(cpu[n]), share.c_str());
  }
  std::printf("failed calls: %ld\n", failures);
  // A single failed call in a measured run makes the exit status 1, although the table is still
  // printed.
  return failures == 0 ? 0 : 1;
}
