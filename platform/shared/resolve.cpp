// resolve.cpp - host name resolution within a time limit: the system's
// resolver has no bound of its own (a name server that does not answer
// holds it for its own time-outs and retries), so a name is looked up on a
// thread the caller waits for only as long as it may. One look-up per name
// runs at a time, shared by everyone who waits for that name; a bounded
// number run at once; and a name whose look-up outlived its callers' wait is
// not waited for again until holdFailedMs has passed.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "net.h"
#include "shared/side.h"

namespace platform {

namespace {

// One look-up in flight. It stays in the registry's list until its thread
// ends; it is freed by its thread when nobody waits for it then, else by
// the last waiter to leave.
struct Lookup {
  std::string key;  // host, a zero byte, port (empty: none)
  std::string host, port;
  bool hasPort = false;
  long long startedMs = 0;
  int waiters = 0;
  bool done = false;
  bool detached = false;  // the thread is nobody's to join
  int rc = 0;
  std::vector<SockAddress> addrs;
  side::PinnedThread thread;
};

// A name whose look-up outlived its callers' wait, until untilMs.
struct Failed {
  char key[160];
  std::size_t len;
  long long untilMs;  // 0: a free entry
};

constexpr int kMaxFailed = 16;

struct Registry {
  std::mutex m;
  std::condition_variable cv;  // a look-up ended
  // The look-ups running, in a fixed array: the registry is never
  // destroyed, and a heap block it held would outlive an unloaded library.
  Lookup *running[kMaxLookups] = {};
  int runningCount = 0;
  Failed failed[kMaxFailed];
};

Registry &registry() {
  // Never destroyed: a look-up thread may still end after static objects
  // have gone at exit.
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry *r = new (storage) Registry();
  return *r;
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Failed *failed_entry(Registry &r, const std::string &key) {
  for (Failed &f : r.failed)
    if (f.untilMs != 0 && f.len == key.size() && std::memcmp(f.key, key.data(), f.len) == 0)
      return &f;
  return nullptr;
}

// r.m held.
void remember_failed(Registry &r, const std::string &key, long long untilMs) {
  if (key.size() > sizeof r.failed[0].key) return;
  Failed *slot = failed_entry(r, key);
  for (int i = 0; !slot && i < kMaxFailed; ++i)
    if (r.failed[i].untilMs == 0 || r.failed[i].untilMs <= now_ms()) slot = &r.failed[i];
  if (!slot) {
    // Every entry still holds: the one that ends first gives way.
    slot = &r.failed[0];
    for (Failed &f : r.failed)
      if (f.untilMs < slot->untilMs) slot = &f;
  }
  std::memcpy(slot->key, key.data(), key.size());
  slot->len = key.size();
  slot->untilMs = untilMs;
}

void forget_failed(Registry &r, const std::string &key) {
  if (Failed *f = failed_entry(r, key)) f->untilMs = 0;
}

void drop_running(Registry &r, Lookup *l) {
  for (int i = 0; i < r.runningCount; ++i)
    if (r.running[i] == l) {
      r.running[i] = r.running[--r.runningCount];
      r.running[r.runningCount] = nullptr;
      return;
    }
}

// Runs on the look-up's thread; true when nobody will join it.
bool run_lookup(void *arg) {
  Lookup *l = static_cast<Lookup *>(arg);
  std::vector<SockAddress> addrs;
  int rc = sock_resolve(l->host.c_str(), l->hasPort ? l->port.c_str() : nullptr, &addrs);
  Registry &r = registry();
  bool free = false, detached = false;
  {
    std::lock_guard<std::mutex> g(r.m);
    l->rc = rc;
    l->addrs.swap(addrs);
    l->done = true;
    detached = l->detached;
    drop_running(r, l);
    // A name that resolves again is waited for again.
    if (rc == 0) forget_failed(r, l->key);
    free = l->waiters == 0;
  }
  r.cv.notify_all();
  if (free) delete l;
  return detached;
}

}  // namespace

int sock_resolve_within(const char *host, const char *port, int timeoutMs,
                        std::vector<SockAddress> *out, int failAfterMs, int holdFailedMs) {
  out->clear();
  if (side::resolve_numeric(host, port, out) == 0) return 0;
  out->clear();
  if (timeoutMs <= 0) return kResolveTimedOut;
  std::string key = host ? host : "";
  key.push_back('\0');
  if (port) key += port;

  Registry &r = registry();
  std::unique_lock<std::mutex> g(r.m);
  if (Failed *f = failed_entry(r, key)) {
    if (f->untilMs > now_ms()) return kResolveFailedRecently;
    f->untilMs = 0;
  }
  Lookup *l = nullptr;
  for (int i = 0; i < r.runningCount; ++i)
    if (r.running[i]->key == key) l = r.running[i];
  if (l) {
    // The name's look-up is running already: wait for it too.
    ++l->waiters;
  } else {
    if (r.runningCount >= kMaxLookups) return kResolveTooMany;
    l = new (std::nothrow) Lookup;
    if (!l) return -1;
    l->key = key;
    l->host = host ? host : "";
    l->hasPort = port != nullptr;
    if (port) l->port = port;
    l->waiters = 1;
    l->startedMs = now_ms();
    // Started under the lock, so that nobody sees it before its thread is
    // known; the thread takes the lock only when its look-up ends.
    if (!side::start_pinned(run_lookup, l, &l->thread)) {
      delete l;
      return -1;
    }
    r.running[r.runningCount++] = l;
  }

  const bool finished = r.cv.wait_for(g, std::chrono::milliseconds(side::clamp_ms(timeoutMs)),
                                      [l] { return l->done; });
  const bool last = --l->waiters == 0;
  if (!finished) {
    // Only a look-up that has had a whole wait marks its name: a caller
    // whose deadline left it a few milliseconds proves nothing.
    const long long now = now_ms();
    if (holdFailedMs > 0 && now - l->startedMs >= failAfterMs)
      remember_failed(r, key, now + holdFailedMs);
    if (last && !l->detached) {
      // Nobody waits any more: the thread frees the look-up when it ends.
      l->detached = true;
      side::detach_pinned(&l->thread);
    }
    return kResolveTimedOut;
  }
  int rc = l->rc;
  *out = l->addrs;
  if (!last) return rc;
  g.unlock();
  // The last waiter of an ended look-up frees it; the thread has left the
  // registry's lock by now and is on its way out.
  if (!l->detached) side::join_pinned(&l->thread);
  delete l;
  return rc;
}

}  // namespace platform
