// hsm_pool.cpp - the kept HSM connections: per host and port a set of idle
// sockets, a count of those open, and a generation that retires every
// connection of that HSM at once (tolvex_stop, or other HSM settings).
#include "Tcp/hsm_pool.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Tcp/transport_state.h"
#include "common/log.h"
#include "settings/Settings.h"

namespace hsm_pool {
namespace {

Pools &pools() { return pools_slot().get(); }

Pool &pool(int slot) { return pools().slot[slot]; }

// The slot of host (claiming an unused one for an HSM not yet served), or -1
// when every slot serves another HSM with connections open.
int slot_of(const HsmEndpoint &host) {
  Pools &all = pools();
  std::lock_guard<std::mutex> g(all.lock);
  int unused = -1;
  for (int i = 0; i < kSlots; ++i) {
    Pool &p = all.slot[i];
    std::lock_guard<std::mutex> one(p.lock);
    if (p.port == host.port && p.host == host.host) return i;
    if (unused < 0 && (p.host.empty() || (p.open == 0 && p.idle.empty()))) unused = i;
  }
  if (unused >= 0) {
    Pool &p = all.slot[unused];
    std::lock_guard<std::mutex> one(p.lock);
    p.host = host.host;
    p.port = host.port;
    p.capacity = 0;
    ++p.generation;
  }
  return unused;
}

// Retires the connections of the current generation; p.lock held. The idle
// ones are handed back in *toClose, to be closed outside the lock.
void retire(Pool &p, std::vector<Kept> *toClose) {
  toClose->insert(toClose->end(), p.idle.begin(), p.idle.end());
  p.idle.clear();
  p.open = 0;
  ++p.generation;
  p.freed.notify_all();
}

void close_each(const std::vector<Kept> &conns) {
  for (const Kept &c : conns) c.transport->close(c.conn);
}

// An idle connection is sound when nothing is waiting to be read on it: a
// readable idle connection has been closed by the HSM (end of stream) or
// holds bytes nobody asked for.
bool idle_sound(tcp_conn_t c) {
  int err = 0;
  return platform::sock_wait(c, 1, 0, &err) == 0;
}

// Takes the newest idle connection of p that is sound and that transport
// opened into *out; p.lock held. The others met on the way are no longer
// counted as open and go to *stale, to be closed outside the lock.
bool take_idle(Pool &p, hsm::Transport &transport, std::vector<Kept> *stale, Lease *out) {
  while (!p.idle.empty()) {
    Kept k = p.idle.back();
    p.idle.pop_back();
    if (k.transport == &transport && idle_sound(k.conn)) {
      out->conn = k.conn;
      out->kept = true;
      out->reused = true;
      out->generation = p.generation;
      return true;
    }
    // One opened through another transport (one a test put in place) is
    // not this call's to use.
    if (k.transport == &transport)
      LOG('I', "Conexion con el HSM cerrada por el HSM o con datos pendientes: se descarta");
    --p.open;
    stale->push_back(k);
  }
  return false;
}

}  // namespace

int acquire(hsm::CallContext &ctx, const TolvexConfig &cfg, const HsmEndpoint &host, Lease *out,
            bool fresh) {
  *out = Lease();
  hsm::Transport &transport = ctx.transport();
  out->transport = &transport;
  int slot = cfg.hsmConnections > 0 ? slot_of(host) : -1;
  if (slot < 0) {
    if (cfg.hsmConnections > 0)
      LOG('E', "Error, sin lugar para conexiones mantenidas con el HSM [%s:%d]: conexion de un uso",
          host.host, host.port);
    tcp_conn_t c = platform::kNoSocket;
    int rc = transport.connect(ctx, host.host, host.port, &c);
    if (rc == 0) out->conn = c;
    return rc;
  }
  out->slot = slot;
  Pool &p = pool(slot);
  std::vector<Kept> stale;
  std::unique_lock<std::mutex> g(p.lock);
  if (p.host != host.host || p.port != host.port || p.capacity != cfg.hsmConnections) {
    retire(p, &stale);
    p.host = host.host;
    p.port = host.port;
    p.capacity = cfg.hsmConnections;
  }
  // To the millisecond: what remains of the exchange's deadline, at most
  // HSMTimeout.
  auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.timeout_ms());
  for (;;) {
    if (!fresh && take_idle(p, transport, &stale, out)) {
      g.unlock();
      close_each(stale);
      return 0;
    }
    if (p.open < p.capacity) break;
    // fresh: the oldest idle connection gives its place to a new one.
    if (fresh && !p.idle.empty()) {
      stale.push_back(p.idle.front());
      p.idle.erase(p.idle.begin());
      --p.open;
      break;
    }
    if (p.freed.wait_until(g, giveUpAt) == std::cv_status::timeout && p.open >= p.capacity &&
        p.idle.empty()) {
      g.unlock();
      close_each(stale);
      LOG('E', "Error, las %d conexiones con el HSM [%s:%d] siguen ocupadas", cfg.hsmConnections,
          host.host, host.port);
      return kBusy;
    }
  }
  ++p.open;
  unsigned generation = p.generation;
  g.unlock();
  close_each(stale);

  tcp_conn_t c = platform::kNoSocket;
  int rc = transport.connect(ctx, host.host, host.port, &c);
  if (rc != 0) {
    std::lock_guard<std::mutex> again(p.lock);
    if (p.generation == generation) --p.open;
    p.freed.notify_one();
    return rc;
  }
  out->conn = c;
  out->kept = true;
  out->generation = generation;
  out->slot = slot;
  return 0;
}

void release(Lease *lease, bool sound) {
  if (lease->conn == platform::kNoSocket) return;
  const Kept c{lease->conn, lease->transport ? lease->transport : &hsm::tcp_transport()};
  lease->conn = platform::kNoSocket;
  if (!lease->kept || lease->slot < 0) {
    c.transport->close(c.conn);
    return;
  }
  Pool &p = pool(lease->slot);
  {
    std::lock_guard<std::mutex> g(p.lock);
    if (p.generation == lease->generation) {
      if (sound) {
        p.idle.push_back(c);
        p.freed.notify_one();
        return;
      }
      --p.open;
      p.freed.notify_one();
    }
  }
  if (!sound) LOG('I', "Conexion con el HSM cerrada tras un intercambio fallido");
  c.transport->close(c.conn);
}

void keep_only(const TolvexConfig &cfg) {
  HsmEndpoint hosts[TolvexConfig::kMaxHsmHosts];
  int n = tolvex::hsm_endpoints(cfg, hosts);
  Pools &all = pools();
  std::lock_guard<std::mutex> slots(all.lock);
  for (Pool &p : all.slot) {
    std::vector<Kept> idle;
    {
      std::lock_guard<std::mutex> g(p.lock);
      bool named = false;
      for (int i = 0; i < n && !named; ++i) named = p.port == hosts[i].port && p.host == hosts[i].host;
      if (named || p.host.empty()) continue;
      retire(p, &idle);
    }
    close_each(idle);
  }
}

void close_all() {
  Pools &all = pools();
  std::lock_guard<std::mutex> slots(all.lock);
  for (Pool &p : all.slot) {
    std::vector<Kept> idle;
    {
      std::lock_guard<std::mutex> g(p.lock);
      retire(p, &idle);
      // Nothing of the pool stays allocated (the library may be unloaded
      // next); the next acquire starts it again.
      std::vector<Kept>().swap(p.idle);
      std::string().swap(p.host);
      p.port = 0;
      p.capacity = 0;
    }
    close_each(idle);
  }
}

Pools::~Pools() {
  for (Pool &p : slot) {
    close_each(p.idle);
    p.idle.clear();
  }
}

tolvex::StateSlot<Pools> &pools_slot() {
  static tolvex::StateSlot<Pools> slot;
  return slot;
}

int open_count() {
  int n = 0;
  for (Pool &p : pools().slot) {
    std::lock_guard<std::mutex> g(p.lock);
    n += p.open;
  }
  return n;
}

}  // namespace hsm_pool
