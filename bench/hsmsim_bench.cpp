// hsmsim_bench.cpp - requests per second of the HSM simulator over loopback:
// EW (RSA-2048, SHA-256) from N concurrent clients, and M0 (64 bytes) on one
// connection carrying many requests. scripts/bench-hsmsim.sh runs this next to
// "openssl speed rsa2048" and compares the rates.
//   HSMSIM=/path/to/hsmsim overrides the simulator built with the tree.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bench_sim.h"

namespace {

class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends every framed request of wire in one write and reads `count`
  // responses; the last one lands in *last.
  bool round_trip(const std::string &wire, int count, std::string *last) {
    if (!write_all(wire)) return false;
    for (int i = 0; i < count; ++i) {
      unsigned char p[2];
      if (!read_exact(reinterpret_cast<char *>(p), 2)) return false;
      last->resize((static_cast<std::size_t>(p[0]) << 8) | p[1]);
      if (!read_exact(&(*last)[0], last->size())) return false;
    }
    return true;
  }

 private:
  bool write_all(const std::string &s) {
    std::size_t at = 0;
    while (at < s.size()) {
      ssize_t w = send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (w <= 0) return false;
      at += static_cast<std::size_t>(w);
    }
    return true;
  }
  bool read_exact(char *p, std::size_t n) {
    while (n > 0) {
      ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

// A request with its length prefix: header, code, fields, X'19', trace, 0.
std::string wire(const std::string &header_code, const std::string &fields) {
  return hsmtest::framed(hsmtest::message(header_code + fields, "BENCH1"));
}

bool answered(const std::string &response) {
  return response.size() >= 8 && response.compare(6, 2, "00") == 0;
}

Sim *g_sim = nullptr;

// CPU seconds the simulator process has used so far (user + system).
double sim_cpu_seconds() {
  std::string path = "/proc/" + std::to_string(g_sim->pid) + "/stat";
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char buf[1024] = {0};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Fields after the command name in parentheses: state is field 3, utime
  // and stime are fields 14 and 15.
  const char *p = std::strrchr(buf, ')');
  if (!p) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Requests per CPU second of the simulator: summed over the benchmark's
// threads it gives the run's requests over the simulator's CPU time, the
// rate one core of the simulator sustains.
void per_sim_core(benchmark::State &state, double cpu_before) {
  double used = sim_cpu_seconds() - cpu_before;
  if (used > 0) {
    state.counters["req_per_sim_cpu_s"] = static_cast<double>(state.iterations()) / used;
  }
}
std::string g_des_key;  // a double-length key under the LMK, from A0

// EI makes an RSA-2048 key, EK loads it into index 01; an A0 key for M0.
bool prepare() {
  Client c(g_sim->port);
  std::string r;
  if (!c.ok() || !c.round_trip(wire("grsaEI", "2204801"), 1, &r) || !answered(r)) return false;
  // The DER public key, then the 4-digit byte count and the key under the LMK.
  std::size_t at = 8;
  const unsigned char *u = reinterpret_cast<const unsigned char *>(r.data());
  if (u[at] != 0x30 || u[at + 1] != 0x82) return false;
  std::size_t der = 4 + ((static_cast<std::size_t>(u[at + 2]) << 8) | u[at + 3]);
  std::size_t blob_at = at + der + 4;
  std::size_t blob_len = std::stoul(r.substr(at + der, 4));
  std::string blob = r.substr(blob_at, blob_len);
  if (!c.round_trip(wire("ldpkEK", "01" + hsmtest::dec4(blob.size()) + blob), 1, &r) ||
      !answered(r)) {
    return false;
  }
  if (!c.round_trip(wire("gkeyA0", "000AU"), 1, &r) || !answered(r)) return false;
  g_des_key = r.substr(8, 33);
  return true;
}

// EW with the key at index 01: each benchmark thread is one client with its
// own connection, one request at a time.
void BM_EW_RSA2048_SHA256(benchmark::State &state) {
  Client c(g_sim->port);
  std::string data(32, 'd');
  std::string req = wire("gsigEW", "060101" "0032" + data + ";01");
  std::string r;
  double cpu = sim_cpu_seconds();
  for (auto _ : state) {
    if (!c.round_trip(req, 1, &r) || !answered(r)) {
      state.SkipWithError("EW failed");
      break;
    }
  }
  per_sim_core(state, cpu);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EW_RSA2048_SHA256)->ThreadRange(1, 32)->UseRealTime();

// M0, ECB, 64 bytes of text, on one connection: each iteration sends
// `batch` requests in one write and reads their answers (batch 1: strict
// request-response, bounded by the loopback round trip).
void BM_M0_64Bytes(benchmark::State &state) {
  Client c(g_sim->port);
  int batch = static_cast<int>(state.range(0));
  std::string data(64, 'm');
  std::string one = wire("cmsgM0", "0021" "00A" + g_des_key + "0040" + data);
  std::string req;
  for (int i = 0; i < batch; ++i) req += one;
  std::string r;
  double cpu = sim_cpu_seconds();
  for (auto _ : state) {
    if (!c.round_trip(req, batch, &r) || !answered(r)) {
      state.SkipWithError("M0 failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  double used = sim_cpu_seconds() - cpu;
  if (used > 0) {
    state.counters["req_per_sim_cpu_s"] =
        static_cast<double>(state.iterations() * batch) / used;
  }
}
BENCHMARK(BM_M0_64Bytes)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Sim sim;
  g_sim = &sim;
  if (!sim.start(true) || !prepare()) {
    std::fprintf(stderr, "hsmsim_bench: the simulator did not start or refused the setup\n");
    return 1;
  }
  benchmark::AddCustomContext("hardware_threads",
                              std::to_string(std::thread::hardware_concurrency()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
