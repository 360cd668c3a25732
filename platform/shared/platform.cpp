// platform.cpp - the part of the platform layer both sides share: the
// directories tests may put in place of the system's.
#include "platform.h"

#include <mutex>
#include <new>
#include <string>

#include "shared/side.h"

namespace platform {

namespace {

struct Override {
  bool set = false;
  std::string dir;
};

// Created on first use, since start-up may run before this file's
// namespace-scope objects are constructed, and never destroyed, since stop
// may run after static destructors.
struct Overrides {
  std::mutex mutex;
  Override windows_dir;
  Override root_dir;
};

Overrides &overrides() {
  // In the library's own storage: nothing is left on the heap when the
  // library is unloaded.
  alignas(Overrides) static unsigned char storage[sizeof(Overrides)];
  static Overrides *o = new (storage) Overrides();
  return *o;
}

std::string overridden_or(const Override &ov, std::string (*system)()) {
  {
    std::lock_guard<std::mutex> lock(overrides().mutex);
    if (ov.set) return ov.dir;
  }
  return system();
}

void set_override(Override &ov, const char *dir) {
  std::lock_guard<std::mutex> lock(overrides().mutex);
  ov.set = dir != nullptr;
  ov.dir = dir ? dir : "";
}

}  // namespace

std::string windows_dir() {
  return overridden_or(overrides().windows_dir, side::system_windows_dir);
}

std::string root_dir() { return overridden_or(overrides().root_dir, side::system_root_dir); }

void set_windows_dir_override(const char *dir) { set_override(overrides().windows_dir, dir); }

void set_root_dir_override(const char *dir) { set_override(overrides().root_dir, dir); }

}  // namespace platform
