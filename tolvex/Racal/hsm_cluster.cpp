// hsm_cluster.cpp - host choice, health and failover over the HSMs of the
// set. The state of each HSM (up or down, when a down one may be probed,
// requests in flight) is process-wide, keyed by host and port, so that
// every thread and every settings snapshot naming the same HSM shares it.
#include "Racal/hsm_cluster.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Racal/frame_util.h"
#include "Racal/hsm_cluster_state.h"
#include "Racal/rutdes.h"
#include "common/log.h"
#include "platform.h"

namespace hsm_cluster {
namespace {

// HSMs remembered at most: a set has 8, re-reads of the settings may name
// others.
constexpr std::size_t kMaxRemembered = 32;

Registry &registry() { return registry_slot().get(); }

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool same(const HsmEndpoint &a, const HsmEndpoint &b) {
  return a.port == b.port && std::strcmp(a.host, b.host) == 0;
}

// Makes a state for each of eps not yet known; r.lock held. When too many
// are remembered, those of HSMs that no call uses and that are not in eps
// are forgotten first (settings no longer in force).
void ensure(Registry &r, const HsmEndpoint *eps, int n) {
  auto known = [&](const HsmEndpoint &ep) {
    for (const HostState &s : r.hosts)
      if (same(s.ep, ep)) return true;
    return false;
  };
  if (r.hosts.size() + static_cast<std::size_t>(n) > kMaxRemembered) {
    std::vector<HostState> kept;
    for (const HostState &s : r.hosts) {
      bool wanted = s.inFlight > 0;
      for (int i = 0; i < n && !wanted; ++i) wanted = same(s.ep, eps[i]);
      if (wanted) kept.push_back(s);
    }
    r.hosts.swap(kept);
  }
  for (int i = 0; i < n; ++i) {
    if (known(eps[i])) continue;
    HostState s;
    s.ep = eps[i];
    r.hosts.push_back(s);
  }
}

// The state of ep, made when first seen; r.lock held. The reference holds
// until the next ensure or state_of.
HostState &state_of(Registry &r, const HsmEndpoint &ep) {
  ensure(r, &ep, 1);
  for (HostState &s : r.hosts)
    if (same(s.ep, ep)) return s;
  return r.hosts.back();  // not reached: ensure made it
}

HostState *find(Registry &r, const HsmEndpoint &ep) {
  for (HostState &s : r.hosts)
    if (same(s.ep, ep)) return &s;
  return nullptr;
}

using hsm::Result;

bool is_host_failure(Result result) {
  return result == Result::kUnreachable || result == Result::kNotOurs ||
         result == Result::kSendFailed || result == Result::kReceiveFailed;
}

// Answers in a row with an error code of the HSM's own failure after which
// the HSM is marked down.
constexpr int kFailingAnswersToDown = 3;

// The result finish() takes for such an answer, and for a wait that found
// every kept connection of the HSM in use.
constexpr Result kFailingAnswer = Result::kFailingAnswer;
constexpr int kBusy = hsm_pool::kBusy;

}  // namespace

bool is_hsm_failure_code(int code) {
  switch (code) {
    case 13:  // Master Key parity error
    case 17:  // HSM not in the Authorized state
    case 33:  // LMK key change storage is corrupted
    case 40:  // Invalid firmware checksum
    case 41:  // Internal hardware/software error
    case 42:  // DES failure
      return true;
    default:
      return false;
  }
}

namespace {
// Whether an HSM response (header, response code, error code, ...) carries
// one of those codes.
bool failing_answer(const char *response, int responseLen) {
  if (responseLen < 8) return false;
  const char a = response[6], b = response[7];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  return is_hsm_failure_code((a - '0') * 10 + (b - '0'));
}
}  // namespace

const char *result_text(int result) {
  switch (result) {
    case -2: return "no se pudo conectar";
    case -1: return "sus respuestas no corresponden al requerimiento";
    case -81: return "fallo el envio del requerimiento";
    case -82: return "no llego una respuesta valida a tiempo";
    case hsm::code(kFailingAnswer):
      return "responde con errores del propio HSM";
    default: return "sin error";
  }
}

Call::Call(hsm::CallContext &ctx, const TolvexConfig &cfg) : ctx_(ctx), cfg_(cfg) {
  n_ = tolvex::hsm_endpoints(cfg, eps_);
}

Call::Call(const TolvexConfig &cfg)
    : own_(std::in_place, cfg.hsmTimeoutSec), ctx_(*own_), cfg_(cfg) {
  n_ = tolvex::hsm_endpoints(cfg, eps_);
}

Call::~Call() {
  if (host_ != kNoHost) finish(false, Result::kNone, 0);
}

void Call::finish(bool sound, Result result, long long micros) {
  hsm_pool::release(&lease_, sound);
  const HsmEndpoint &ep = eps_[host_];
  bool wentDown = false, cameUp = false;
  {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    HostState &s = state_of(r, ep);
    if (s.inFlight > 0) --s.inFlight;
    if (probe_) s.probing = false;
    // An exchange that began before the host last changed state says
    // nothing about the new state: an answer sent just before the HSM died
    // does not bring it back, nor does a failure that began while it was
    // down take it down again once a probe brought it back.
    const bool current = s.epoch == epoch_;
    const long long retryAt =
        now_us() / 1000 + static_cast<long long>(cfg_.hsmRetryAfterSec) * 1000;
    auto go_down = [&] {
      s.retryAtMs = retryAt;
      if (s.up && current) {
        s.up = false;
        ++s.epoch;
        wentDown = true;
      }
    };
    if (result == Result::kAnswered) {
      ++s.served;
      s.lastMicros = micros;
      s.failingAnswers = 0;
      if (!s.up && current) {
        s.up = true;
        ++s.epoch;
        cameUp = true;
      }
    } else if (result == kFailingAnswer) {
      // It answered, but with its own failure: down after several in a row,
      // and kept down by a probe answered so.
      ++s.served;
      s.lastError = hsm::code(result);
      if (!s.up || ++s.failingAnswers >= kFailingAnswersToDown) go_down();
    } else if (is_host_failure(result)) {
      s.lastError = hsm::code(result);
      if (s.up && !current) {
        // Came back up since this exchange began: its failure is older.
      } else {
        go_down();
      }
    }
  }
  // One line per change of state, never one per request.
  if (wentDown)
    LOG('E', "El HSM [%s:%d] queda fuera de servicio: %s", ep.host, ep.port,
        result_text(hsm::code(result)));
  if (cameUp) LOG('I', "El HSM [%s:%d] vuelve a estar en servicio", ep.host, ep.port);
  host_ = kNoHost;
  probe_ = false;
}

int Call::take(int host, bool fresh) {
  host_ = host;
  int rc = hsm_pool::acquire(ctx_, cfg_, eps_[host], &lease_, fresh);
  if (rc == kBusy) {
    // Busy is not failed: the host stays as it was.
    finish(false, Result::kBusy, 0);
    busy_ |= 1u << host;
  } else if (rc != 0) {
    finish(false, Result::kUnreachable, 0);
  }
  return rc;
}

Result Call::connect_next() {
  Registry &r = registry();
  bool attempted = false;
  for (;;) {
    if (ctx_.timeout_ms() <= 0) {
      LOG('E', "Error, la operacion con el HSM excedio su plazo: no se intentan mas HSM");
      return Result::kUnreachable;
    }
    int pick = kNoHost;
    bool probe = false;
    {
      std::lock_guard<std::mutex> g(r.lock);
      const long long now = now_us() / 1000;
      ensure(r, eps_, n_);
      HostState *st[TolvexConfig::kMaxHsmHosts];
      for (int i = 0; i < n_; ++i) st[i] = find(r, eps_[i]);
      auto untried = [&](int i) { return (tried_ & (1u << i)) == 0; };
      auto due = [&](int i) { return !st[i]->up && !st[i]->probing && now >= st[i]->retryAtMs; };
      if (cfg_.hsmBalance == kHsmSpread) {
        for (int i = 0; i < n_ && pick == kNoHost; ++i)
          if (untried(i) && due(i)) pick = i, probe = true;
        for (int j = 0; j < n_ && !probe; ++j) {
          int i = static_cast<int>((r.turn + static_cast<unsigned>(j)) % static_cast<unsigned>(n_));
          if (untried(i) && st[i]->up && (pick == kNoHost || st[i]->inFlight < st[pick]->inFlight))
            pick = i;
        }
        if (pick != kNoHost && !probe) r.turn = static_cast<unsigned>(pick) + 1;
      } else {
        for (int i = 0; i < n_ && pick == kNoHost; ++i)
          if (untried(i) && (st[i]->up || due(i))) pick = i, probe = !st[i]->up;
      }
      // None up: each in the listed order all the same.
      for (int i = 0; i < n_ && pick == kNoHost; ++i)
        if (untried(i)) pick = i;
      if (pick == kNoHost && busy_ != 0) {
        // Every host left was busy for a whole wait: they are waited for
        // again, within the exchange's deadline (checked above).
        tried_ &= ~busy_;
        busy_ = 0;
        continue;
      }
      if (pick == kNoHost) return attempted ? Result::kUnreachable : Result::kNoneLeft;
      tried_ |= 1u << pick;
      ++st[pick]->inFlight;
      ++st[pick]->requests;
      if (probe) st[pick]->probing = true;
      epoch_ = st[pick]->epoch;
    }
    probe_ = probe;
    attempted = true;
    if (take(pick, false) == 0) return Result::kNone;
  }
}

int Call::connect() {
  return connect_next() == Result::kNone ? 0 : hsm::code(Result::kUnreachable);
}

int Call::connect_to(int host) {
  if (host < 0 || host >= n_) return hsm::code(Result::kUnreachable);
  {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    HostState &s = state_of(r, eps_[host]);
    ++s.inFlight;
    ++s.requests;
    epoch_ = s.epoch;
  }
  tried_ |= 1u << host;
  probe_ = false;
  pinned_ = true;
  int rc = take(host, false);
  return rc == 0 ? 0 : hsm::code(Result::kUnreachable);
}

void Call::release_unused() {
  if (host_ != kNoHost) finish(true, Result::kNone, 0);
}

namespace {
// The exchange's log lines name the function the driver called.
constexpr char kExchange[] = "exchange";
}  // namespace

// What one exchange carries from one HSM to the next: whether the request
// may go to another, whether it already went twice, and an answer that said
// the HSM failed, given back when its resend brings no answer at all.
struct Call::Resend {
  explicit Resend(bool mayResend) : resendable(mayResend) {}
  Resend(const Resend &) = delete;
  Resend &operator=(const Resend &) = delete;
  const bool resendable;
  bool resent = false;
  std::string failing;
  ~Resend() {
    if (!failing.empty()) platform::secure_zero(&failing[0], failing.size());
  }
};

int Call::exchange(char *frame, int frameLen, bool resendable, char *response,
                   int *responseLen) {
  if (host_ == kNoHost) return hsm::code(Result::kUnreachable);
  if (frameLen < 0 || frameLen > racal::kMaxFrameLen) {
    // Refused before any byte left: a fault of the request, not of the HSM.
    TracedExchange te;
    hsm::ExchangeOutcome o =
        modulo_seguridad_bin(ctx_, lease_.conn, frame, frameLen, response, responseLen, &te);
    finish(true, Result::kNone, 0);
    return hsm::code(o.result);
  }
  // With somewhere else to go, one HSM gets HSMTimeout for its answer, so
  // that a host trickling it leaves time to resend elsewhere.
  const int answerMs = n_ > 1 && !pinned_ ? answer_limit_ms() : 0;
  Resend resend{resendable};
  for (;;) {
    long long t0 = 0;
    TracedExchange te;
    hsm::ExchangeOutcome o =
        exchange_on_held(frame, frameLen, answerMs, response, responseLen, &te, &t0);
    std::optional<int> rc = o.answered() ? after_answer(te, t0, response, responseLen, resend)
                                         : after_failure(o, response, responseLen, resend);
    if (rc) return *rc;
  }
}

hsm::ExchangeOutcome Call::exchange_on_held(char *frame, int frameLen, int answerMs, char *response,
                                            int *responseLen, TracedExchange *te, long long *t0) {
  *t0 = now_us();
  hsm::ExchangeOutcome o;
  {
    hsm::AnswerLimit limit(ctx_, answerMs);
    o = exchange_on_connection(ctx_, lease_.conn, frame, frameLen, response, responseLen, te);
  }
  // An HSM error answer without a trace on a kept connection that carried
  // earlier requests may be a late answer of one of them: nothing tells.
  const bool unproven = o.answered() && te->traceless && lease_.reused;
  if ((o.never_sent() || unproven) && lease_.reused) {
    // A kept connection that failed before any byte of the request left
    // (the HSM cannot have seen it), or gave an answer that may not be
    // this request's: the request goes once more on a new connection,
    // where no earlier answer can be waiting.
    LOGF('I', kExchange,
         unproven ? "Respuesta de error del HSM sin traza en una conexion mantenida: "
                    "reintento en una conexion nueva con el HSM"
                  : "Reintento del envio en una conexion nueva con el HSM");
    *t0 = now_us();
    o = exchange_on_new_connection(frame, frameLen, answerMs, response, responseLen, te);
  }
  return o;
}

std::optional<int> Call::after_answer(const TracedExchange &te, long long t0, char *response,
                                      int *responseLen, Resend &resend) {
  if (failing_answer(response, *responseLen)) {
    // An answer, but one that says the HSM itself failed: counted against
    // it, and the request goes once to another HSM when it may.
    const HsmEndpoint failed = eps_[host_];
    finish(te.fit, kFailingAnswer, now_us() - t0);
    if (pinned_ || !resend.resendable || resend.resent) return hsm::code(Result::kAnswered);
    resend.failing.assign(response, static_cast<std::size_t>(*responseLen));
    if (connect_next() != Result::kNone) return give_back_failing(resend, response, responseLen);
    resend.resent = true;
    LOGF('D', kExchange,
         "El HSM [%s:%d] respondio con una falla propia: se reenvia el requerimiento al HSM "
         "[%s:%d]",
         failed.host, failed.port, eps_[host_].host, eps_[host_].port);
    return std::nullopt;
  }
  // In a set, an HSM's error answer is logged with the HSM that gave it.
  if (n_ > 1 && *responseLen >= 8 && (response[6] != '0' || response[7] != '0'))
    LOGF('E', kExchange, "Error [%2.2s] en la respuesta del HSM [%s:%d]", response + 6,
         eps_[host_].host, eps_[host_].port);
  // The HSM answered: it is up, whether or not the connection stays.
  finish(te.fit, Result::kAnswered, now_us() - t0);
  return hsm::code(Result::kAnswered);
}

std::optional<int> Call::after_failure(hsm::ExchangeOutcome o, char *response, int *responseLen,
                                       Resend &resend) {
  Result r = o.result;
  bool neverSent = o.never_sent();
  const HsmEndpoint failed = eps_[host_];
  finish(false, r, 0);
  if (r == Result::kUnreachable || r == Result::kBusy) neverSent = true;
  if (r == Result::kBusy) r = Result::kUnreachable;
  const bool failing = !resend.failing.empty();
  // A call pinned to its HSM, EK, and a second failure of a request
  // already sent twice, end here.
  if (pinned_) return hsm::code(r);
  if (!neverSent && (!resend.resendable || resend.resent))
    return failing ? give_back_failing(resend, response, responseLen) : hsm::code(r);
  Result c = connect_next();
  if (c != Result::kNone) {
    if (failing) return give_back_failing(resend, response, responseLen);
    // No other HSM (none left to try) keeps the failure as it was; a
    // request that reached none of the reachable ones is unreachable.
    if (!neverSent || (c == Result::kNoneLeft && r != Result::kUnreachable)) return hsm::code(r);
    return hsm::code(Result::kUnreachable);
  }
  if (neverSent) {
    LOGF('D', kExchange, "El requerimiento no llego al HSM [%s:%d]: se envia al HSM [%s:%d]",
         failed.host, failed.port, eps_[host_].host, eps_[host_].port);
  } else {
    resend.resent = true;
    LOGF('D', kExchange, "El HSM [%s:%d] no respondio: se reenvia el requerimiento al HSM [%s:%d]",
         failed.host, failed.port, eps_[host_].host, eps_[host_].port);
  }
  return std::nullopt;
}

int Call::give_back_failing(const Resend &resend, char *response, int *responseLen) {
  std::memcpy(response, resend.failing.data(), resend.failing.size());
  *responseLen = static_cast<int>(resend.failing.size());
  return hsm::code(Result::kAnswered);
}

hsm::ExchangeOutcome Call::exchange_on_new_connection(char *frame, int frameLen, int answerMs,
                                                      char *response, int *responseLen,
                                                      TracedExchange *te) {
  hsm_pool::release(&lease_, false);
  int rc = hsm_pool::acquire(ctx_, cfg_, eps_[host_], &lease_, true);
  hsm::ExchangeOutcome o;
  if (rc != 0) {
    if (rc == kBusy) busy_ |= 1u << host_;
    o.result = rc == kBusy ? Result::kBusy : Result::kUnreachable;
    return o;
  }
  hsm::AnswerLimit limit(ctx_, answerMs);
  return exchange_on_connection(ctx_, lease_.conn, frame, frameLen, response, responseLen, te);
}

int Call::answer_limit_ms() const {
  int sec = cfg_.hsmTimeoutSec > 0 ? cfg_.hsmTimeoutSec : tolvex::kDefaultHsmTimeoutSec;
  return sec * 1000;
}

int status(const TolvexConfig &cfg, HostStatus *out) {
  HsmEndpoint eps[TolvexConfig::kMaxHsmHosts];
  int n = tolvex::hsm_endpoints(cfg, eps);
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  for (int i = 0; i < n; ++i) {
    const HostState &s = state_of(r, eps[i]);
    out[i].endpoint = s.ep;
    out[i].up = s.up;
    out[i].lastError = s.lastError;
    out[i].lastMicros = s.lastMicros;
    out[i].requests = s.requests;
    out[i].served = s.served;
    out[i].inFlight = s.inFlight;
  }
  return n;
}

tolvex::StateSlot<Registry> &registry_slot() {
  static tolvex::StateSlot<Registry> slot;
  return slot;
}

void reset() {
  Registry &r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  std::vector<HostState>().swap(r.hosts);
  r.turn = 0;
}

}  // namespace hsm_cluster
