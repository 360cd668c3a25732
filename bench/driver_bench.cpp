// driver_bench.cpp - one driver request against the HSM simulator over
// loopback (connect, one exchange, close), next to a bare client that does
// the same but writes the length prefix and the message in two sends with
// Nagle's algorithm on, to show what the single write with TCP_NODELAY
// saves.
//   HSMSIM=/path/to/hsmsim overrides the simulator built with the tree.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Racal/drvracal.h"
#include "driver_call.h"
#include "TolvexWin32/Config.h"
#include "bench_sim.h"
#include "common/log.h"

namespace {

Sim *g_sim = nullptr;
std::string g_key;  // a double-length DES key under the simulator's LMK

const std::string kData(64, 'm');

std::string m0_request() {
  return "M0" "000001" "00" "2" "2" "2" "45000000001" " " "33" + g_key +
         "0000000000000000" "0064" + kData;
}

// One driver request per iteration; failed names the request in the error.
void run_driver(benchmark::State &state, const std::string &request, const char *failed) {
  for (auto _ : state) {
    std::string a = driver_call(request);
    if (a.size() < 10 || a.compare(8, 2, "00") != 0) {
      state.SkipWithError(failed);
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Driver_A0(benchmark::State &state) { run_driver(state, "A0" "000001" "11", "A0 failed"); }
BENCHMARK(BM_Driver_A0)->UseRealTime();

void BM_Driver_M0_64Bytes(benchmark::State &state) {
  run_driver(state, m0_request(), "M0 failed");
}
BENCHMARK(BM_Driver_M0_64Bytes)->UseRealTime();

// The M0 frame the driver sends, as a bare client writes it.
std::string bare_m0_message() {
  return hsmtest::message("cmsgM0" "0021" "00A" + g_key + "0040" + kData, "000001");
}

// A client socket to the simulator, Nagle's algorithm on or off; -1 when it
// does not connect.
int bare_connect(bool nodelay) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_sim->port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = nodelay ? 1 : 0;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the length prefix and the message in two writes, then reads until
// the announced response is complete. A response larger than buf fails.
bool bare_exchange(int fd, const std::string &msg, char *buf, std::size_t cap) {
  char prefix[2] = {static_cast<char>(msg.size() >> 8), static_cast<char>(msg.size() & 0xFF)};
  if (send(fd, prefix, 2, MSG_NOSIGNAL) != 2 ||
      send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
    return false;
  std::size_t got = 0, want = 2;
  while (got < want) {
    if (want > cap) return false;
    ssize_t r = recv(fd, buf + got, want - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
    if (got == 2) want = 2 + ((static_cast<unsigned char>(buf[0]) << 8) |
                              static_cast<unsigned char>(buf[1]));
  }
  return true;
}

// The same M0 frame the driver sends, from a bare client: a connection per
// request, prefix and message in two sends, Nagle on (range 0) or off (1).
void BM_Bare_M0_SplitWrites(benchmark::State &state) {
  bool nodelay = state.range(0) != 0;
  std::string msg = bare_m0_message();
  char buf[8200];
  for (auto _ : state) {
    int fd = bare_connect(nodelay);
    bool ok = fd >= 0 && bare_exchange(fd, msg, buf, sizeof buf);
    if (fd >= 0) close(fd);
    if (!ok) {
      state.SkipWithError("bare M0 failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bare_M0_SplitWrites)->Arg(0)->Arg(1)->UseRealTime();

// The same split writes on one connection kept open for every request: here
// the second small send waits for the ACK of the first when Nagle is on.
void BM_Bare_M0_SplitWrites_OneConnection(benchmark::State &state) {
  bool nodelay = state.range(0) != 0;
  std::string msg = bare_m0_message();
  int fd = bare_connect(nodelay);
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  char buf[8200];
  for (auto _ : state) {
    if (!bare_exchange(fd, msg, buf, sizeof buf)) {
      state.SkipWithError("bare M0 failed");
      break;
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bare_M0_SplitWrites_OneConnection)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Sim sim;
  if (!sim.start(false)) {
    std::fprintf(stderr, "hsmsim did not start\n");
    return 1;
  }
  g_sim = &sim;
  char dir[] = "/tmp/driver-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  log_set_work_dir(dir);
  log_set_level('E');
  tolvex::edit_config([&](TolvexConfig &c) {
    std::snprintf(c.hsmHost, sizeof c.hsmHost, "127.0.0.1");
    c.hsmPort = static_cast<decltype(c.hsmPort)>(sim.port);
    c.hsmTimeoutSec = 10;
    c.useExplicitLMK = 0;
  });
  std::string a1 = driver_call("A0" "000001" "21");  // key type "00A", double length
  if (a1.size() < 45 || a1.compare(8, 4, "0033") != 0) {
    std::fprintf(stderr, "A0 failed: %s\n", a1.c_str());
    return 1;
  }
  g_key = a1.substr(12, 33);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string cmd = std::string("rm -rf '") + dir + "'";
  int rc = std::system(cmd.c_str());
  (void)rc;
  return 0;
}
