// zelmo_intstd_bench - the cost of the intermediate library: each export
// next to the bare zelmo_base call that does the same work (same key
// blocks, same data), single-threaded and with 8 threads on one shared
// handle. The ratio of the two calls-per-second figures is the layer's cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "convert.h"
#include "handle.h"
#include "key_assembly.h"
#include "zelmo.h"

namespace {

// One key file and handle for the whole run.
zelmo_param *shared_handle() {
  static zelmo_param *h = [] {
    char dir[] = "/tmp/zelmo-intstd-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    std::string path = std::string(dir) + "/bench.key";
    const unsigned char master[8] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93};
    unsigned char enc[8];
    zelmo::encipher_master_key(master, enc);
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::fwrite(enc, 1, 8, f);
    std::fclose(f);
    zelmo_setenv(0, dir, 'E');
    zelmo_param *handle = nullptr;
    if (zelmo_set_keyfile(path.c_str(), &handle) != 0) std::abort();
    return handle;
  }();
  return h;
}

// The key blocks the intermediate library assembles for (function, ext 1).
void blocks_for(int function, char *out) {
  zelmo_intstd::Request r;
  char head[7];
  std::snprintf(head, sizeof head, "%02d0101", function);
  r.put(0, head, 6);
  r.put(zelmo_intstd::rq::kRecDomain, "0", 1);  // domain 0 (read by functions 4 to 7)
  zelmo_intstd::Slots s;
  if (zelmo_intstd::assemble_slots(r, &s) != 0) std::abort();
  std::memcpy(out, s.v[0], 64);
}

// A base frame for function 4 (record MAC, no position) or 8 (data).
std::string bare_frame(int function, int method, const std::string &data) {
  std::string f(ZELMO_FRAME_SIZE, '\0');
  char head[7];
  std::snprintf(head, sizeof head, "%02d01%02d", function, method);
  std::memcpy(&f[0], head, 6);
  blocks_for(function, &f[6]);
  std::string area;
  if (function == 4) {
    char len[6];
    std::snprintf(len, sizeof len, "%05zu", data.size());
    area = "XXXXX        " + std::string(len) + data;
  } else {
    char len[6];
    std::snprintf(len, sizeof len, "%05zu", data.size());
    area = std::string(len) + data + std::string(data.size(), '\0');
  }
  char hdr[11];
  std::snprintf(hdr, sizeof hdr, "00000%05zu", area.size());
  std::memcpy(&f[70], hdr, 10);
  std::memcpy(&f[80], area.data(), area.size());
  return f;
}

void BM_Intstd_GenMacRegistro(benchmark::State &state) {
  zelmo_param *h = shared_handle();
  const int method = static_cast<int>(state.range(1));
  std::string rec(static_cast<std::size_t>(state.range(0)), 'r');
  char mac[8];
  for (auto _ : state) {
    int32_t rc = zelmo_gen_mac_registro(h, 1, method, 0, &rec[0], static_cast<int32_t>(rec.size()), -1, mac);
    if (rc != 0) state.SkipWithError("zelmo_gen_mac_registro failed");
    benchmark::DoNotOptimize(mac);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Base_GenMacRegistro(benchmark::State &state) {
  zelmo_param *h = shared_handle();
  const int method = static_cast<int>(state.range(1));
  std::string frame = bare_frame(4, method, std::string(static_cast<std::size_t>(state.range(0)), 'r'));
  for (auto _ : state) {
    int32_t rc = zelmo_base(h, &frame[0]);
    if (rc != 0) state.SkipWithError("zelmo_base failed");
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Intstd_EncriptarData(benchmark::State &state) {
  zelmo_param *h = shared_handle();
  const std::string data(64, 'd');
  char out[64];
  for (auto _ : state) {
    int32_t len = sizeof out;
    int32_t rc = zelmo_encriptar_data(h, 1, 64, data.data(), &len, out);
    if (rc != 0) state.SkipWithError("zelmo_encriptar_data failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Base_EncriptarData(benchmark::State &state) {
  zelmo_param *h = shared_handle();
  std::string frame = bare_frame(8, 1, std::string(64, 'd'));
  for (auto _ : state) {
    int32_t rc = zelmo_base(h, &frame[0]);
    if (rc != 0) state.SkipWithError("zelmo_base failed");
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Records of 100 bytes and of 8174 bytes (the largest record a frame
// carries), DES MAC and keyed MD2.
#define RECORD_ARGS ->Args({100, 1})->Args({8174, 1})->Args({100, 2})->Args({8174, 2})->Threads(1)->Threads(8)->UseRealTime()
BENCHMARK(BM_Intstd_GenMacRegistro) RECORD_ARGS;
BENCHMARK(BM_Base_GenMacRegistro) RECORD_ARGS;
BENCHMARK(BM_Intstd_EncriptarData)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Base_EncriptarData)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
