// Settings.cpp - publication of the settings value and the per-thread
// snapshot of the running operation.
#include "settings/Settings.h"

#include <cstring>
#include <new>
#include <mutex>

#include "platform.h"

TolvexConfig::TolvexConfig() {
  std::memset(static_cast<void *>(this), 0, sizeof *this);
  hsmTimeoutSec = tolvex::kDefaultHsmTimeoutSec;
  hsmRetryAfterSec = tolvex::kDefaultHsmRetryAfterSec;
  dbConnections = 1;
}

TolvexConfig::~TolvexConfig() { platform::secure_zero(dbPassword, sizeof dbPassword); }

TolvexConfig::TolvexConfig(const TolvexConfig &other) {
  std::memcpy(static_cast<void *>(this), &other, sizeof *this);
}

TolvexConfig &TolvexConfig::operator=(const TolvexConfig &other) {
  if (this != &other) std::memcpy(static_cast<void *>(this), &other, sizeof *this);
  return *this;
}

namespace tolvex {

int hsm_endpoints(const TolvexConfig &cfg, HsmEndpoint *out) {
  if (cfg.hsmHostCount > 0) {
    int n = cfg.hsmHostCount < TolvexConfig::kMaxHsmHosts ? cfg.hsmHostCount
                                                          : TolvexConfig::kMaxHsmHosts;
    for (int i = 0; i < n; ++i) out[i] = cfg.hsmHosts[i];
    return n;
  }
  std::memset(&out[0], 0, sizeof out[0]);
  std::memcpy(out[0].host, cfg.hsmHost, sizeof cfg.hsmHost);
  out[0].host[sizeof cfg.hsmHost - 1] = '\0';
  // The port is kept in 16 bits; read them unsigned.
  out[0].port = static_cast<std::uint16_t>(cfg.hsmPort);
  return 1;
}

namespace {

// The published value; the mutex guards the pointer only (the value it
// points to never changes once published).
struct Published {
  std::mutex pointerLock;
  std::mutex editLock;  // orders edit_config calls
  ConfigPtr value;  // empty: nothing published (or released at unload)
};

// What is in force while nothing is published: all empty. Handed out
// without an owner, so that an unloaded library leaves no allocation.
const TolvexConfig &empty_config() {
  alignas(TolvexConfig) static unsigned char storage[sizeof(TolvexConfig)];
  static const TolvexConfig *c = new (storage) TolvexConfig();
  return *c;
}

Published &published() {
  // Never destroyed: exports may still run while static objects go.
  alignas(Published) static unsigned char storage[sizeof(Published)];
  static Published *p = new (storage) Published();
  return *p;
}

thread_local const ConfigPtr *t_active = nullptr;

}  // namespace

ConfigPtr published_config() {
  Published &p = published();
  {
    std::lock_guard<std::mutex> g(p.pointerLock);
    if (p.value) return p.value;
  }
  return ConfigPtr(ConfigPtr(), &empty_config());
}

void release_config() { publish_config(nullptr); }

void publish_config(ConfigPtr next) {
  Published &p = published();
  ConfigPtr old;
  {
    std::lock_guard<std::mutex> g(p.pointerLock);
    old.swap(p.value);
    p.value = std::move(next);
  }
  // old goes (and wipes its password) outside the lock.
}

void edit_config_impl(void (*apply)(TolvexConfig &, void *), void *ctx) {
  Published &p = published();
  std::lock_guard<std::mutex> g(p.editLock);
  auto next = std::make_shared<TolvexConfig>(*published_config());
  apply(*next, ctx);
  publish_config(std::move(next));
}

void wipe_published_password() {
  edit_config([](TolvexConfig &c) { platform::secure_zero(c.dbPassword, sizeof c.dbPassword); });
}

ConfigPtr active_config() {
  if (t_active) return *t_active;
  return published_config();
}

ConfigScope::ConfigScope(ConfigPtr snapshot)
    : mine_(snapshot ? std::move(snapshot) : published_config()), previous_(t_active) {
  t_active = &mine_;
}

ConfigScope::ConfigScope() : ConfigScope(published_config()) {}

ConfigScope::~ConfigScope() { t_active = previous_; }

}  // namespace tolvex
