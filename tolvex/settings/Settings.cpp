// Settings.cpp - publication of the settings value and the per-thread
// snapshot of the running operation.
#include "settings/Settings.h"

#include <cstring>
#include <mutex>

#include "platform.h"
#include "settings/published.h"

TolvexConfig::TolvexConfig() {
  // Runs before the defaults, which it would otherwise erase. Zeroing and the memcpy copies treat
  // the object as raw bytes, so a member that owns memory, such as std::string, would break them.
  std::memset(static_cast<void *>(this), 0, sizeof *this);
  hsmTimeoutSec = tolvex::kDefaultHsmTimeoutSec;
  hsmRetryAfterSec = tolvex::kDefaultHsmRetryAfterSec;
  dbConnections = 1;
}

// Copies carry the password too, so each one wipes its own on destruction.
TolvexConfig::~TolvexConfig() { platform::secure_zero(dbPassword, sizeof dbPassword); }

TolvexConfig::TolvexConfig(const TolvexConfig &other) {
  std::memcpy(static_cast<void *>(this), &other, sizeof *this);
}

TolvexConfig &TolvexConfig::operator=(const TolvexConfig &other) {
  if (this != &other) std::memcpy(static_cast<void *>(this), &other, sizeof *this);
  return *this;
}

namespace tolvex {

// Returns how many entries of out were filled; out needs room for kMaxHsmHosts. Without a host
// list, the single hsmHost/hsmPort pair becomes the one entry.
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

StateSlot<PublishedSettings> g_published;

// The published settings of the runtime; the empty value is its own member.
const TolvexConfig &empty_config() { return published_slot().get().empty; }

PublishedSettings &published() { return published_slot().get(); }

}  // namespace

StateSlot<PublishedSettings> &published_slot() { return g_published; }

ConfigPtr published_config() {
  PublishedSettings &p = published();
  {
    std::lock_guard<std::mutex> g(p.pointerLock);
    if (p.value) return p.value;
  }
  // Aliasing an empty pointer gives a non-null ConfigPtr that owns nothing, so callers can
  // dereference it unchecked, but only while the runtime's state exists.
  return ConfigPtr(ConfigPtr(), &empty_config());
}

void release_config() { publish_config(nullptr); }

void publish_config(ConfigPtr next) {
  PublishedSettings &p = published();
  ConfigPtr old;
  {
    std::lock_guard<std::mutex> g(p.pointerLock);
    old.swap(p.value);
    p.value = std::move(next);
  }
  // old goes (and wipes its password) outside the lock.
}

void edit_config_impl(void (*apply)(TolvexConfig &, void *), void *ctx) {
  PublishedSettings &p = published();
  // Held from copy to publication, so that two concurrent edits cannot lose one another's change.
  // pointerLock is taken inside it, never the reverse; apply must not start another edit, which
  // would deadlock.
  std::lock_guard<std::mutex> g(p.editLock);
  auto next = std::make_shared<TolvexConfig>(*published_config());
  apply(*next, ctx);
  publish_config(std::move(next));
}

// Publishes a copy without the password; the replaced value wipes its own once its last holder
// lets go.
void wipe_published_password() {
  edit_config([](TolvexConfig &c) { platform::secure_zero(c.dbPassword, sizeof c.dbPassword); });
}

}  // namespace tolvex
