// process_state.h - how a layer reaches its part of the process state: the
// library's runtime (TolvexWin32/runtime.h) owns one state object per layer
// and installs it in that layer's slot; the layer's accessor reads the slot.
#pragma once

#include <atomic>

namespace tolvex {

// Makes the process's runtime when there is none yet: a program that links
// the core without the library's entry point (tests, tools) makes it on
// first use. Defined by the API layer (TolvexWin32/runtime.cpp).
void ensure_runtime();

// A layer's slot for the instance the runtime installed. Constant-initialised
// and trivially destroyed, so it can be read at any point of loading and
// unloading; get() makes the runtime when nothing is installed.
template <class T>
class StateSlot {
 public:
  constexpr StateSlot() = default;
  StateSlot(const StateSlot &) = delete;
  StateSlot &operator=(const StateSlot &) = delete;

  void attach(T *state) { p_.store(state, std::memory_order_release); }
  void detach() { p_.store(nullptr, std::memory_order_release); }
  T &get() {
    T *t = p_.load(std::memory_order_acquire);
    if (!t) {
      ensure_runtime();
      t = p_.load(std::memory_order_acquire);
    }
    return *t;
  }

 private:
  std::atomic<T *> p_{nullptr};
};

// A runtime member: the state of one layer, installed in its slot for its
// whole life (constructed, then attached; detached, then destroyed).
template <class T, StateSlot<T> &(*Slot)()>
class Installed {
 public:
  Installed() { Slot().attach(&value_); }
  ~Installed() { Slot().detach(); }
  Installed(const Installed &) = delete;
  Installed &operator=(const Installed &) = delete;
  T &get() { return value_; }

 private:
  T value_;
};

}  // namespace tolvex
