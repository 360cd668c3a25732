// runtime.cpp - the runtime's storage, its creation on first use or at
// load, and its teardown at unload.
#include "TolvexWin32/runtime.h"

#include <atomic>
#include <mutex>
#include <new>

#include "common/log.h"
#include "entry.h"

namespace tolvex {
namespace {

// In the library's own storage, so that the runtime itself is no heap block
// that one load and unload of the library would leave behind. The pointer
// and the mutex are constant-initialised: the entry point may make the
// runtime before any dynamic initialiser of the library has run.
alignas(Runtime) unsigned char g_storage[sizeof(Runtime)];
std::atomic<Runtime *> g_runtime{nullptr};
std::mutex g_lifetime;  // orders making and destroying it

}  // namespace

void ensure_runtime() { Runtime::instance(); }

Runtime &Runtime::instance() {
  Runtime *r = g_runtime.load(std::memory_order_acquire);
  if (r) return *r;
  std::lock_guard<std::mutex> g(g_lifetime);
  r = g_runtime.load(std::memory_order_relaxed);
  if (!r) {
    r = new (g_storage) Runtime();
    g_runtime.store(r, std::memory_order_release);
  }
  return *r;
}

void Runtime::destroy() {
  std::lock_guard<std::mutex> g(g_lifetime);
  Runtime *r = g_runtime.load(std::memory_order_relaxed);
  if (!r) return;
  g_runtime.store(nullptr, std::memory_order_release);
  r->~Runtime();
}

Runtime::~Runtime() {
  if (CTolvexWin32 *t = library_.load(std::memory_order_acquire)) t->~CTolvexWin32();
}

CTolvexWin32 &Runtime::library() {
  std::call_once(libraryMade_, [this] {
    library_.store(new (libraryStorage_) CTolvexWin32(), std::memory_order_release);
  });
  return *library_.load(std::memory_order_acquire);
}

}  // namespace tolvex

CTolvexWin32 &theTolvex() { return tolvex::Runtime::instance().library(); }

extern "C" void tolvex_process_attach() {
  // A failed start-up does not fail the load: it shows in later results.
  theTolvex().initTolvex();
}

extern "C" void tolvex_process_detach() {
  // Nothing to stop when nothing was made (a load that never started).
  {
    std::lock_guard<std::mutex> g(tolvex::g_lifetime);
    if (!tolvex::g_runtime.load(std::memory_order_relaxed)) return;
  }
  theTolvex().stopTolvex();
  // Top layer first: the CTolvexWin32, the database manager, the set, the
  // kept connections, the transport, and last the published settings (with
  // their password, wiped), so that the library may be loaded again with no
  // state of this load left.
  tolvex::Runtime::destroy();
  // No open log file left behind; the log outlives the runtime for the
  // lines above.
  log_reset_file();
}
