// published.h - the settings layer's process state: the published settings
// value, owned by the runtime (TolvexWin32/runtime.h).
#pragma once

#include <mutex>

#include "common/process_state.h"
#include "settings/Settings.h"

namespace tolvex {

// The published value; pointerLock guards the pointer only (the value it
// points to never changes once published).
struct PublishedSettings {
  std::mutex pointerLock;
  std::mutex editLock;  // orders edit_config calls
  ConfigPtr value;      // empty: nothing published
  // What is in force while nothing is published: all empty, handed out
  // without an owner.
  const TolvexConfig empty;
};

// Where the runtime installs it; published_config() and the others read it.
StateSlot<PublishedSettings> &published_slot();

}  // namespace tolvex
