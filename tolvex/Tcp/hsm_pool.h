// hsm_pool.h - the HSM connections kept between driver requests
// ([HSM] HSMConnections), one pool per HSM of the set. With 0 every request
// opens and closes its own connection; with N > 0 up to N connections per
// HSM stay open and each is used by one exchange at a time.
#pragma once

#include "Tcp/tcp_racal.h"

struct TolvexConfig;
struct HsmEndpoint;

namespace hsm_pool {

// A connection taken for one exchange.
struct Lease {
  tcp_conn_t conn = platform::kNoSocket;
  hsm::Transport *transport = nullptr;  // the one that opened conn
  bool kept = false;       // belongs to the pool (HSMConnections > 0)
  bool reused = false;     // was idle in the pool before this exchange
  unsigned generation = 0;
  int slot = -1;           // the pool of its HSM
};

// Takes a connection to the HSM host (a member of cfg's set): an idle kept
// one that is still sound (one the HSM closed, or that holds unread bytes,
// is closed and skipped), else a new one while fewer than HSMConnections are
// open to that HSM, else waits for one within the call's time-out. A new
// connection is opened through the call's transport; an idle one is taken
// only when that transport opened it. fresh skips the idle ones. 0, -2 (no
// connection; logged), or kBusy when every kept connection stayed in use for
// the whole wait (logged): the HSM is busy, not failed.
constexpr int kBusy = static_cast<int>(hsm::Result::kBusy);
int acquire(hsm::CallContext &ctx, const TolvexConfig &cfg, const HsmEndpoint &host, Lease *out,
            bool fresh = false);

// Ends the exchange's use of the connection. sound: the exchange completed
// with a matching response, so the connection may serve another; anything
// else (send or receive failure, time-out, mismatching responses) closes it,
// so that a late answer is never read by a later request.
void release(Lease *lease, bool sound);

// Retires the connections of every HSM that cfg's set does not name (new
// settings): idle ones are closed now, those in use when released.
void keep_only(const TolvexConfig &cfg);

// Closes every idle connection and frees the pool's storage; those in use
// are closed when released.
void close_all();

// Open kept connections (idle and in use) to every HSM, for tests.
int open_count();

}  // namespace hsm_pool
