// pkcs11_bench - signatures per second through the PKCS #11 module's C_Sign
// against tolvex_generate_rsa_signature of the same loaded libtolvex, at 1
// and 8 threads, over one token stack (tests/pkcs11/stack.sh: the
// simulator over loopback, an SQLite key database, a 2048-bit key). The
// module's share is the ratio of the two times per signature; both paths
// write the same audit rows.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <memory>
#include <string>

#include "pkcs11/p11_stack.h"
#include "tolvex.h"

namespace {

std::unique_ptr<p11test::Stack> g_stack;
CK_FUNCTION_LIST *g_p11 = nullptr;
CK_OBJECT_HANDLE g_key = CK_INVALID_HANDLE;
decltype(&::tolvex_generate_rsa_signature) g_sign = nullptr;
const std::string kData = "pay 100 to account 12-345; reference 0001";

bool setup() {
  g_stack.reset(new p11test::Stack);
  if (!g_stack->start()) return false;
  g_p11 = p11test::functions();
  if (!g_p11 || g_p11->C_Initialize(nullptr) != CKR_OK) return false;
  CK_SESSION_HANDLE s = 0;
  const std::string pin = g_stack->pin;
  if (g_p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK ||
      g_p11->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)pin.data(), pin.size()) != CKR_OK)
    return false;
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
  CK_ULONG n = 0;
  g_p11->C_FindObjectsInit(s, &t, 1);
  g_p11->C_FindObjects(s, &g_key, 1, &n);
  g_p11->C_FindObjectsFinal(s);
  // The library the module loaded (dlopen gives the same copy).
  void *lib = dlopen((p11test::kBuild + "/tolvex/libtolvex.so.0").c_str(), RTLD_NOW | RTLD_LOCAL);
  g_sign = lib ? reinterpret_cast<decltype(g_sign)>(dlsym(lib, "tolvex_generate_rsa_signature"))
               : nullptr;
  return n == 1 && g_sign;  // the login session stays open: the login holds
}

void BM_CSign(benchmark::State &state) {
  CK_SESSION_HANDLE s = 0;
  if (g_p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
    state.SkipWithError("C_OpenSession");
    return;
  }
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  unsigned char sig[512];
  for (auto _ : state) {
    CK_ULONG len = sizeof sig;
    if (g_p11->C_SignInit(s, &mech, g_key) != CKR_OK ||
        g_p11->C_Sign(s, (CK_BYTE_PTR)kData.data(), kData.size(), sig, &len) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      break;
    }
  }
  g_p11->C_CloseSession(s);
  state.SetItemsProcessed(state.iterations());
}

void BM_Export(benchmark::State &state) {
  char sig[1024];
  for (auto _ : state) {
    int len = 0;
    if (g_sign(6, static_cast<int>(kData.size()), kData.data(), "P11BANK", 2, &len, sig) != 0) {
      state.SkipWithError("tolvex_generate_rsa_signature failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Export)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CSign)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!setup()) {
    std::fprintf(stderr, "pkcs11_bench: the token stack did not start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  g_p11->C_Finalize(nullptr);
  g_stack->stop();
  return 0;
}
