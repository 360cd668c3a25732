// hsm_cluster_state.h - the driver layer's process state, owned by the
// runtime (TolvexWin32/runtime.h): the state of each HSM of the set, keyed
// by host and port, shared by every thread and every settings snapshot.
#pragma once

#include <mutex>
#include <vector>

#include "common/process_state.h"
#include "settings/Settings.h"

namespace hsm_cluster {

struct HostState {
  HsmEndpoint ep;
  bool up = true;
  bool probing = false;     // a call is probing this down HSM
  long long retryAtMs = 0;  // a down HSM takes a probe from then on
  int inFlight = 0;
  // Counts the changes between up and down: an exchange judges the host
  // only in the state it found it in (see Call::finish).
  unsigned epoch = 0;
  int failingAnswers = 0;  // answers in a row that say the HSM itself failed
  unsigned long long requests = 0;
  unsigned long long served = 0;
  int lastError = 0;
  long long lastMicros = -1;
};

struct Registry {
  std::mutex lock;
  std::vector<HostState> hosts;
  unsigned turn = 0;  // where the next tie of spread starts
};

// Where the runtime installs it; the set's functions read it.
tolvex::StateSlot<Registry> &registry_slot();

}  // namespace hsm_cluster
