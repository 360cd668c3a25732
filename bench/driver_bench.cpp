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
#include "Tcp/tcp_racal.h"
#include "driver_call.h"
#include "settings/Settings.h"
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

// A peer in memory that answers every request with one recorded answer, its
// trace made the request's: the driver's own cost, without the network.
class ReplayPeer final : public hsm::Transport {
 public:
  explicit ReplayPeer(std::string answer) : answer_(std::move(answer)) {}
  int connect(hsm::CallContext &, const char *, int, tcp_conn_t *conn) override {
    *conn = 1;
    return 0;
  }
  hsm::SendOutcome send(hsm::CallContext &, tcp_conn_t, const char *data, int length) override {
    // The frame's trace: the 6 characters before its zero byte.
    if (length >= 7) std::memcpy(trace_, data + length - 7, 6);
    return {true, length + 2};
  }
  int receive(hsm::CallContext &, tcp_conn_t, char *buffer, int *length) override {
    std::memcpy(buffer, answer_.data(), answer_.size());
    // The answer ends with X'19', the trace and a zero byte.
    std::memcpy(buffer + answer_.size() - 7, trace_, 6);
    *length = static_cast<int>(answer_.size());
    return kTcpMessageReceived;
  }
  void close(tcp_conn_t) override {}

 private:
  std::string answer_;
  char trace_[6] = {'0', '0', '0', '0', '0', '0'};
};

// Records the simulator's answer to the first request it carries.
class RecordingPeer final : public hsm::Transport {
 public:
  std::string answer;
  int connect(hsm::CallContext &ctx, const char *host, int port, tcp_conn_t *conn) override {
    return tcp().connect(ctx, host, port, conn);
  }
  hsm::SendOutcome send(hsm::CallContext &ctx, tcp_conn_t c, const char *data, int n) override {
    return tcp().send(ctx, c, data, n);
  }
  int receive(hsm::CallContext &ctx, tcp_conn_t c, char *buffer, int *length) override {
    int rc = tcp().receive(ctx, c, buffer, length);
    if (rc == kTcpMessageReceived) answer.assign(buffer, static_cast<std::size_t>(*length));
    return rc;
  }
  void close(tcp_conn_t c) override { tcp().close(c); }

 private:
  static hsm::Transport &tcp() { return hsm::tcp_transport(); }
};

// One driver request through a transport of the call's own.
std::string driver_call_through(hsm::Transport &t, const std::string &request) {
  hsm::CallContext ctx(10, t);
  char answer[8000];
  unsigned short len = 0;
  if (racal_process_command(ctx, request.data(), static_cast<int>(request.size()), answer, &len) !=
      racal::DriverResult::kAnswered)
    return std::string();
  return std::string(answer, len);
}

// The M0 request against a replay of the simulator's answer to it.
void BM_Driver_M0_64Bytes_InMemory(benchmark::State &state) {
  RecordingPeer rec;
  const std::string first = driver_call_through(rec, m0_request());
  if (first.size() < 10 || first.compare(8, 2, "00") != 0 || rec.answer.size() < 7) {
    state.SkipWithError("M0 failed");
    return;
  }
  ReplayPeer peer(rec.answer);
  for (auto _ : state) {
    std::string a = driver_call_through(peer, m0_request());
    if (a.size() < 10 || a.compare(8, 2, "00") != 0) {
      state.SkipWithError("M0 in memory failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Driver_M0_64Bytes_InMemory)->UseRealTime();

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
