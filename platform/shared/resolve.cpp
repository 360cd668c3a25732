// resolve.cpp - host name resolution within a time limit: the system's
// resolver has no bound of its own (a name server that does not answer
// holds it for its own time-outs and retries), so a name is looked up on a
// thread the caller waits for only as long as it may.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "net.h"
#include "shared/side.h"

namespace platform {

namespace {

struct Lookup {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting
  std::string host, port;
  bool hasPort = false;
  int rc = 0;
  std::vector<SockAddress> addrs;
};

// Runs on the look-up's thread. true when the caller has stopped waiting:
// the look-up is freed here then.
bool run_lookup(void *arg) {
  Lookup *l = static_cast<Lookup *>(arg);
  std::vector<SockAddress> addrs;
  int rc = sock_resolve(l->host.c_str(), l->hasPort ? l->port.c_str() : nullptr, &addrs);
  bool abandoned = false;
  {
    std::lock_guard<std::mutex> g(l->m);
    l->rc = rc;
    l->addrs.swap(addrs);
    l->done = true;
    abandoned = l->abandoned;
    l->cv.notify_all();
  }
  if (abandoned) delete l;
  return abandoned;
}

}  // namespace

int sock_resolve_within(const char *host, const char *port, int timeoutMs,
                        std::vector<SockAddress> *out) {
  out->clear();
  if (side::resolve_numeric(host, port, out) == 0) return 0;
  out->clear();
  if (timeoutMs <= 0) return kResolveTimedOut;
  Lookup *l = new (std::nothrow) Lookup;
  if (!l) return -1;
  l->host = host ? host : "";
  l->hasPort = port != nullptr;
  if (port) l->port = port;
  side::PinnedThread t;
  if (!side::start_pinned(run_lookup, l, &t)) {
    delete l;
    return -1;
  }
  bool finished = false;
  {
    std::unique_lock<std::mutex> g(l->m);
    finished = l->cv.wait_for(g, std::chrono::milliseconds(side::clamp_ms(timeoutMs)),
                              [l] { return l->done; });
    if (!finished) l->abandoned = true;
  }
  if (!finished) {
    // The thread frees the look-up when it ends.
    side::detach_pinned(&t);
    return kResolveTimedOut;
  }
  side::join_pinned(&t);
  int rc = l->rc;
  out->swap(l->addrs);
  delete l;
  return rc;
}

}  // namespace platform
