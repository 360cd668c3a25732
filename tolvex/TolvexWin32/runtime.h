// runtime.h - the one owner of the library's process state.
//
// Lifetime rule. The runtime is created at process attach (the shared
// library's entry point: the loader's hook on POSIX, DllMain on Windows), or
// on the first use of any layer's state in a program that links the core
// without the entry point (tests, tools). It is destroyed at process detach
// of the shared library, after stop, top layer first; in a program without
// the entry point it lives to the end of the process (no static destructor
// tears it down while other threads may still run calls).
//
// It holds one state object per layer as a member, in the layers' order, so
// that it is constructed bottom-up and destroyed top-down; each member is
// installed in its layer's slot (common/process_state.h) while it lives,
// and the layer's own accessor reads the slot:
//
//   settings   tolvex::PublishedSettings  published_config() and the others
//   transport  hsm::TcpTransport          hsm::tcp_transport()
//   transport  hsm_pool::Pools            the kept connections (hsm_pool.h)
//   driver     hsm_cluster::Registry      the set's HSM states (hsm_cluster.h)
//   database   OleDBManager               theDB()
//   API        CTolvexWin32, start-up lock  theTolvex()
//
// A state's constructor and destructor reach only the layers below it. The
// CTolvexWin32 is made on the first theTolvex() (attach makes it at once):
// its constructor points the log at the initial directory, which a program
// without the entry point may have pointed elsewhere by then.
//
// What keeps storage of its own, outliving the runtime, and why:
// - the log (common/log.cpp): the runtime's members write to it while they
//   go, and detach closes its file only after the runtime is gone;
// - the resolver's registry (platform/shared/resolve.cpp): a look-up thread
//   that outlived its callers' wait may still end after the runtime;
// - the platform's directory overrides (platform/shared/platform.cpp): read
//   during stop after static destructors, and by libzelmo_base, which has no
//   runtime.
#pragma once

#include <atomic>
#include <mutex>

#include "Db/db_state.h"
#include "Racal/hsm_cluster_state.h"
#include "Tcp/transport_state.h"
#include "TolvexWin32/TolvexWin32.h"
#include "settings/published.h"

namespace tolvex {

class Runtime {
 public:
  Runtime() = default;
  ~Runtime();
  Runtime(const Runtime &) = delete;
  Runtime &operator=(const Runtime &) = delete;

  // The process's runtime, made when there is none (ensure_runtime).
  static Runtime &instance();
  // Destroys the runtime of the shared library at detach; the next use
  // makes a new one. No-op when there is none.
  static void destroy();

  // The library's CTolvexWin32, made on first use.
  CTolvexWin32 &library();
  // Start-up, stop and database connect run one at a time under it.
  std::recursive_mutex &lifecycle_lock() { return lifecycle_; }

 private:
  // Members in the layers' order, bottom first.
  Installed<PublishedSettings, published_slot> settings_;
  Installed<hsm::TcpTransport, hsm::tcp_transport_slot> transport_;
  Installed<hsm_pool::Pools, hsm_pool::pools_slot> pools_;
  Installed<hsm_cluster::Registry, hsm_cluster::registry_slot> cluster_;
  Installed<OleDBManager, db_slot> db_;
  std::recursive_mutex lifecycle_;
  // The API layer's own state, destroyed first (by ~Runtime).
  std::once_flag libraryMade_;
  alignas(CTolvexWin32) unsigned char libraryStorage_[sizeof(CTolvexWin32)];
  std::atomic<CTolvexWin32 *> library_{nullptr};
};

}  // namespace tolvex
