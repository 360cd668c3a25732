// hsm_pool.cpp - the kept HSM connections: per host and port a set of idle
// sockets, a count of those open, and a generation that retires every
// connection of that HSM at once (tolvex_stop, or other HSM settings).
#include "Tcp/hsm_pool.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/log.h"
#include "settings/Settings.h"

namespace hsm_pool {
namespace {

struct Pool {
  std::mutex lock;
  std::condition_variable freed;
  std::string host;
  int port = 0;
  int capacity = 0;
  unsigned generation = 1;
  int open = 0;  // of this generation, idle and in use
  std::vector<tcp_conn_t> idle;
};

// Pools of the HSMs in use: a set has at most 8, and a re-read of the
// settings may name others while operations of the old ones still run.
constexpr int kSlots = 2 * TolvexConfig::kMaxHsmHosts;

struct Pools {
  std::mutex lock;  // guards which HSM each slot serves
  Pool slot[kSlots];
};

Pools &pools() {
  // Never destroyed: exports may still run while static objects go.
  alignas(Pools) static unsigned char storage[sizeof(Pools)];
  static Pools *p = new (storage) Pools();
  return *p;
}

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
void retire(Pool &p, std::vector<tcp_conn_t> *toClose) {
  toClose->insert(toClose->end(), p.idle.begin(), p.idle.end());
  p.idle.clear();
  p.open = 0;
  ++p.generation;
  p.freed.notify_all();
}

void close_each(const std::vector<tcp_conn_t> &conns) {
  for (tcp_conn_t c : conns) tcp_close(c);
}

// An idle connection is sound when nothing is waiting to be read on it: a
// readable idle connection has been closed by the HSM (end of stream) or
// holds bytes nobody asked for.
bool idle_sound(tcp_conn_t c) {
  int err = 0;
  return platform::sock_wait(c, 1, 0, &err) == 0;
}

}  // namespace

int acquire(const TolvexConfig &cfg, Lease *out, bool fresh) {
  HsmEndpoint hosts[TolvexConfig::kMaxHsmHosts];
  tolvex::hsm_endpoints(cfg, hosts);
  return acquire(cfg, hosts[0], out, fresh);
}

int acquire(const TolvexConfig &cfg, const HsmEndpoint &host, Lease *out, bool fresh) {
  *out = Lease();
  int slot = cfg.hsmConnections > 0 ? slot_of(host) : -1;
  if (slot < 0) {
    if (cfg.hsmConnections > 0)
      LOG('E', "Error, sin lugar para conexiones mantenidas con el HSM [%s:%d]: conexion de un uso",
          host.host, host.port);
    tcp_conn_t c = platform::kNoSocket;
    int rc = call_tcp_racal(host.host, host.port, &c);
    if (rc == 0) out->conn = c;
    return rc;
  }
  out->slot = slot;
  Pool &p = pool(slot);
  std::vector<tcp_conn_t> stale;
  std::unique_lock<std::mutex> g(p.lock);
  if (p.host != host.host || p.port != host.port || p.capacity != cfg.hsmConnections) {
    retire(p, &stale);
    p.host = host.host;
    p.port = host.port;
    p.capacity = cfg.hsmConnections;
  }
  // To the millisecond: what remains of the exchange's deadline, at most
  // HSMTimeout.
  auto giveUpAt =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(tcp_timeout_ms());
  for (;;) {
    while (!fresh && !p.idle.empty()) {
      tcp_conn_t c = p.idle.back();
      p.idle.pop_back();
      if (idle_sound(c)) {
        out->conn = c;
        out->kept = true;
        out->reused = true;
        out->generation = p.generation;
        out->slot = slot;
        g.unlock();
        close_each(stale);
        return 0;
      }
      LOG('I', "Conexion con el HSM cerrada por el HSM o con datos pendientes: se descarta");
      --p.open;
      stale.push_back(c);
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
  int rc = call_tcp_racal(host.host, host.port, &c);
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
  tcp_conn_t c = lease->conn;
  lease->conn = platform::kNoSocket;
  if (!lease->kept || lease->slot < 0) {
    tcp_close(c);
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
  tcp_close(c);
}

void keep_only(const TolvexConfig &cfg) {
  HsmEndpoint hosts[TolvexConfig::kMaxHsmHosts];
  int n = tolvex::hsm_endpoints(cfg, hosts);
  Pools &all = pools();
  std::lock_guard<std::mutex> slots(all.lock);
  for (Pool &p : all.slot) {
    std::vector<tcp_conn_t> idle;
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
    std::vector<tcp_conn_t> idle;
    {
      std::lock_guard<std::mutex> g(p.lock);
      retire(p, &idle);
      // Nothing of the pool stays allocated (the library may be unloaded
      // next); the next acquire starts it again.
      std::vector<tcp_conn_t>().swap(p.idle);
      std::string().swap(p.host);
      p.port = 0;
      p.capacity = 0;
    }
    close_each(idle);
  }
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
