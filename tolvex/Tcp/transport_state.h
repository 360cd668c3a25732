// transport_state.h - the transport layer's process state, owned by the
// runtime (TolvexWin32/runtime.h): the TCP transport and the kept HSM
// connections.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Tcp/tcp_racal.h"
#include "common/process_state.h"
#include "settings/Settings.h"

namespace hsm {

// The transport over the TCP functions of tcp_racal.h.
class TcpTransport final : public Transport {
 public:
  int connect(CallContext &ctx, const char *host, int port, tcp_conn_t *conn) override;
  SendOutcome send(CallContext &ctx, tcp_conn_t conn, const char *data, int length) override;
  int receive(CallContext &ctx, tcp_conn_t conn, char *buffer, int *length) override;
  void close(tcp_conn_t conn) override;
};

// Where the runtime installs it; tcp_transport() reads it.
tolvex::StateSlot<TcpTransport> &tcp_transport_slot();

}  // namespace hsm

namespace hsm_pool {

// An open connection and the transport that opened it (and closes it).
struct Kept {
  tcp_conn_t conn;
  hsm::Transport *transport;
};

struct Pool {
  std::mutex lock;
  std::condition_variable freed;
  std::string host;
  int port = 0;
  int capacity = 0;
  unsigned generation = 1;
  int open = 0;  // of this generation, idle and in use
  std::vector<Kept> idle;
};

// Pools of the HSMs in use: a set has at most 8, and a re-read of the
// settings may name others while operations of the old ones still run.
constexpr int kSlots = 2 * TolvexConfig::kMaxHsmHosts;

// The pools of every HSM. Destroyed with the runtime: the idle connections
// still kept are closed then, each by the transport that opened it.
struct Pools {
  Pools() = default;
  ~Pools();
  Pools(const Pools &) = delete;
  Pools &operator=(const Pools &) = delete;

  std::mutex lock;  // guards which HSM each slot serves
  Pool slot[kSlots];
};

// Where the runtime installs it; the functions of hsm_pool.h read it.
tolvex::StateSlot<Pools> &pools_slot();

}  // namespace hsm_pool
