// zelmo_bench.cpp - the base module on a 64 MiB file through zelmof_base
// (function 11 encipher, 12 decipher, 6 file MAC with the DES and the MD2
// method), next to OpenSSL's single-DES ECB (legacy provider),
// DES_cbc_cksum and nettle's MD2 on the same data in memory, and the
// module's own primitives in memory. Afterwards the peak RSS of one run of
// functions 11, 12 and 6 (DES) on a 16 MiB and on a 256 MiB file, each in a
// child process.
//   ZELMO_BENCH_DIR=/dir puts the files elsewhere (at most 40 characters,
//   no spaces: the frame's path field is 60 bytes).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <nettle/md2.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/des_core.h"
#include "des_mac.h"
#include "handle.h"
#include "md2.h"
#include "zel_log.h"
#include "zelmo_base.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kBenchSize = 64 * kMiB;

std::string g_dir;
std::string g_keyfile;
std::vector<unsigned char> g_data;

const unsigned char kKey[8] = {0x3B, 0x38, 0x98, 0x37, 0x15, 0x20, 0xF7, 0x5E};

void fill(std::vector<unsigned char> *v, std::size_t n) {
  v->resize(n);
  std::uint32_t x = 0x12345678u;
  for (auto &b : *v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 24);
  }
}

// Writes a file of n pseudo-random bytes in 1 MiB pieces.
bool write_file(const std::string &path, std::size_t n) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<unsigned char> piece;
  fill(&piece, kMiB);
  for (std::size_t done = 0; done < n; done += kMiB)
    std::fwrite(piece.data(), 1, n - done < kMiB ? n - done : kMiB, f);
  return std::fclose(f) == 0;
}

// A base frame for a file function: header with key blocks, then path and
// name (and for function 6 the position "XXXXX" and room for the MAC).
std::vector<char> file_frame(int function, int method, const std::string &name) {
  std::vector<char> f(ZELMO_FRAME_SIZE, 0);
  char head[7];
  std::snprintf(head, sizeof head, "%02d01%02d", function, method);
  std::memcpy(f.data(), head, 6);
  const char blocks[] = "3210ABCDEF456789" "1032EFAB54DC9876" "2301CDEF67895432" "0123456789FEDCBA";
  std::memcpy(f.data() + 6, blocks, 64);
  std::memcpy(f.data() + 70, "00000", 5);
  std::string data = g_dir;
  data.resize(60, ' ');
  std::string n = name;
  n.resize(20, ' ');
  data += n;
  if (function == 6) data += "XXXXX" "        ";
  char len[6];
  std::snprintf(len, sizeof len, "%05zu", data.size());
  std::memcpy(f.data() + 75, len, 5);
  std::memcpy(f.data() + 80, data.data(), data.size());
  return f;
}

int run_file_function(int function, int method, const std::string &name) {
  std::vector<char> f = file_frame(function, method, name);
  return zelmof_base(g_keyfile.c_str(), f.data());
}

void file_bench(benchmark::State &state, int function, int method) {
  for (auto _ : state) {
    int rc = run_file_function(function, method, "bench.dat");
    if (rc != 0) {
      state.SkipWithError(("zelmof_base returned " + std::to_string(rc)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBenchSize));
}

void BM_Zelmo_EncipherFile_F11(benchmark::State &s) { file_bench(s, 11, 1); }
void BM_Zelmo_DecipherFile_F12(benchmark::State &s) { file_bench(s, 12, 1); }
void BM_Zelmo_FileMacDes_F6(benchmark::State &s) { file_bench(s, 6, 1); }
void BM_Zelmo_FileMacMd2_F6(benchmark::State &s) { file_bench(s, 6, 2); }

void BM_OpenSSL_DesEcb(benchmark::State &state) {
  OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  if (!c) {
    state.SkipWithError("no DES-ECB (legacy provider)");
    return;
  }
  std::vector<unsigned char> out(g_data.size() + 16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    EVP_EncryptInit_ex(ctx, c, nullptr, kKey, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, g_data.data(), static_cast<int>(g_data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_data.size()));
}

void BM_OpenSSL_DesCbcCksum(benchmark::State &state) {
  DES_cblock key;
  std::memcpy(key, kKey, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&key, &ks);
  DES_cblock iv = {0};
  DES_cblock out;
  for (auto _ : state) {
    DES_cbc_cksum(g_data.data(), &out, static_cast<long>(g_data.size()), &ks, &iv);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_data.size()));
}

void BM_Nettle_Md2(benchmark::State &state) {
  unsigned char d[MD2_DIGEST_SIZE];
  for (auto _ : state) {
    md2_ctx ctx;
    md2_init(&ctx);
    md2_update(&ctx, g_data.size(), g_data.data());
    md2_digest(&ctx, sizeof d, d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_data.size()));
}

void BM_Module_Ecb_InMemory(benchmark::State &state) {
  des_core::Subkeys ks;
  des_core::key_schedule(kKey, &ks);
  std::vector<unsigned char> out(g_data.size());
  for (auto _ : state) {
    zelmo::ecb_encrypt(ks, g_data.data(), out.data(), g_data.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_data.size()));
}

void BM_Module_DesMac_InMemory(benchmark::State &state) {
  des_core::Subkeys ks;
  des_core::key_schedule(kKey, &ks);
  unsigned char y[8];
  for (auto _ : state) {
    zelmo::DesMac mac(ks);
    mac.update(g_data.data(), g_data.size());
    mac.final(y);
    benchmark::DoNotOptimize(y);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_data.size()));
}

void BM_Module_Md2_InMemory(benchmark::State &state) {
  unsigned char d[16];
  for (auto _ : state) {
    zelmo::Md2 md2(zelmo::kMd2StandardTable);
    md2.update(g_data.data(), g_data.size());
    md2.final(d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_data.size()));
}

BENCHMARK(BM_Zelmo_EncipherFile_F11)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSSL_DesEcb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Module_Ecb_InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Zelmo_DecipherFile_F12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Zelmo_FileMacDes_F6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSSL_DesCbcCksum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Module_DesMac_InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Zelmo_FileMacMd2_F6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Nettle_Md2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Module_Md2_InMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Peak RSS (KiB) of a child that runs functions 11, 12 and 6 (DES) once on
// a file of n bytes; -1 on a failure.
long child_peak_rss(std::size_t n) {
  std::string name = "rss" + std::to_string(n / kMiB) + ".dat";
  if (!write_file(g_dir + "/" + name, n)) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = run_file_function(11, 1, name);
    if (rc == 0) rc = run_file_function(12, 1, name);
    if (rc == 0) rc = run_file_function(6, 1, name);
    ::_exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  std::remove((g_dir + "/" + name).c_str());
  std::remove((g_dir + "/" + name + ".ucf").c_str());
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
  const char *env = std::getenv("ZELMO_BENCH_DIR");
  char tmpl[] = "/tmp/zelmo-bench-XXXXXX";
  if (env && *env) {
    g_dir = env;
  } else if (const char *d = ::mkdtemp(tmpl)) {
    g_dir = d;
  }
  if (g_dir.empty() || g_dir.size() > 40 || g_dir.find(' ') != std::string::npos) {
    std::fprintf(stderr, "zelmo_bench: unusable directory [%s]\n", g_dir.c_str());
    return 1;
  }
  // The log stays at 'E' and goes to the bench directory.
  zelmo::zel_log_set_dir(g_dir.c_str());
  zelmo::zel_log_set_level('E');

  g_keyfile = g_dir + "/bench.key";
  const unsigned char master[8] = {0x5A, 0x17, 0xC3, 0x08, 0x9E, 0x41, 0xB2, 0x6D};
  unsigned char enc[8];
  zelmo::encipher_master_key(master, enc);
  std::FILE *kf = std::fopen(g_keyfile.c_str(), "wb");
  if (!kf || std::fwrite(enc, 1, 8, kf) != 8 || std::fclose(kf) != 0) return 1;
  // Measured before the in-memory data exists, so the children inherit
  // nothing large; a first run on 1 MiB lets the parent's own first-use
  // allocations (stdio, the module's tables) happen before the two that count.
  child_peak_rss(kMiB);
  long rss16 = child_peak_rss(16 * kMiB);
  long rss256 = child_peak_rss(256 * kMiB);
  if (!write_file(g_dir + "/bench.dat", kBenchSize)) return 1;
  fill(&g_data, kBenchSize);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nPeak RSS of functions 11, 12 and 6 (DES) in a child process:\n");
  std::printf("  16 MiB file:  %ld KiB\n  256 MiB file: %ld KiB\n  difference:   %ld KiB\n", rss16,
              rss256, rss256 - rss16);

  std::remove((g_dir + "/bench.dat").c_str());
  std::remove((g_dir + "/bench.dat.ucf").c_str());
  std::remove(g_keyfile.c_str());
  if (!env || !*env) {
    std::string log_glob = "rm -f " + g_dir + "/zel*.log";
    if (std::system(log_glob.c_str()) != 0) {
    }
    ::rmdir(g_dir.c_str());
  }
  return 0;
}
