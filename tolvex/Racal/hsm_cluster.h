// hsm_cluster.h - the set of HSMs that hold one LMK ([HSM] HSMHosts): which
// HSM takes a driver request, which HSMs are up, and where a request goes
// when its HSM fails. The exchange over one connection stays
// modulo_seguridad_bin's; the connections are the per-HSM pools of
// hsm_pool.
#pragma once

#include <optional>

#include "Racal/rutdes.h"
#include "Tcp/hsm_pool.h"
#include "settings/Settings.h"

namespace hsm_cluster {

// One driver request's use of the set, from its connection to the end of
// its exchange. The whole of it runs within the limits of the call's
// context, failover included, and speaks through its transport.
class Call {
 public:
  Call(hsm::CallContext &ctx, const TolvexConfig &cfg);
  // With a context of its own: cfg's HSMTimeout and the installed transport.
  explicit Call(const TolvexConfig &cfg);
  ~Call();  // releases a connection still held (closed: not known sound)
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

  // Takes a connection to the HSM the balance rule picks: failover, the
  // first HSM up in the listed order; spread, the HSM up with the fewest
  // requests in flight, ties in turn. A down HSM whose HSMRetryAfter has
  // passed takes one request as its probe. An HSM that cannot be connected
  // is marked down and the next one tried at once; with none up, each is
  // tried in the listed order. An HSM whose kept connections all stayed
  // busy for HSMTimeout is not marked down: the next one is tried, and
  // when none is left the busy ones are waited for again until the
  // exchange's deadline. 0, or -2 when none could be connected in time.
  int connect();
  // A connection to member host of the set, no other: the exchange of this
  // call then never goes to another HSM. 0, or -2.
  int connect_to(int host);

  // Exchanges frame over the held connection (modulo_seguridad_bin: 2, -1,
  // -81, -82). An HSM that fails (send, receive, time-out, responses that
  // do not belong to the request) is marked down; so is one whose answers
  // carried an error code of its own failure (is_hsm_failure_code) several
  // times in a row. An exchange judges the HSM only in the state it found:
  // one begun before the HSM went down or came back changes nothing. With a
  // set, one HSM has HSMTimeout for its answer. A request that was never
  // sent goes to the next HSM at once; one that was sent without a valid
  // answer, or answered with such a code, goes once more to another HSM
  // when resendable (the first answer stands when the second HSM gives
  // none). -2 when the request was never sent and no other HSM could be
  // connected. The connection is released when the call returns.
  // The frame's trace is replaced by a fresh one (exchange_on_connection),
  // so frame is written to. An HSM error answer without a trace on a kept
  // connection that carried earlier requests is not taken: the request
  // goes once more on a new connection to the same HSM.
  int exchange(char *frame, int frameLen, bool resendable, char *response, int *responseLen);

  // Gives the held connection back unused (a refused request).
  void release_unused();

  int host() const { return host_; }
  int hosts() const { return n_; }
  const HsmEndpoint &endpoint(int i) const { return eps_[i]; }

 private:
  enum { kNoHost = -1 };
  using Result = hsm::Result;
  int take(int host, bool fresh);
  void finish(bool sound, Result result, long long micros);
  Result connect_next();
  // The request over a new connection to the HSM held (a kept one failed
  // before sending, or gave an answer that may not be this request's);
  // busy or unreachable, with nothing written, when none could be had.
  hsm::ExchangeOutcome exchange_on_new_connection(char *frame, int frameLen, int answerMs,
                                                  char *response, int *responseLen,
                                                  TracedExchange *te);
  int answer_limit_ms() const;
  // The steps of exchange: the request over the held connection (once more
  // on a new one when a kept one may not have carried it); what an answer,
  // or a failure, leaves: the call's result, or none to send again to the
  // HSM now held.
  struct Resend;
  hsm::ExchangeOutcome exchange_on_held(char *frame, int frameLen, int answerMs, char *response,
                                        int *responseLen, TracedExchange *te, long long *t0);
  std::optional<int> after_answer(const TracedExchange &te, long long t0, char *response,
                                  int *responseLen, Resend &resend);
  std::optional<int> after_failure(hsm::ExchangeOutcome o, char *response, int *responseLen,
                                   Resend &resend);
  int give_back_failing(const Resend &resend, char *response, int *responseLen);

  std::optional<hsm::CallContext> own_;
  hsm::CallContext &ctx_;
  const TolvexConfig &cfg_;
  HsmEndpoint eps_[TolvexConfig::kMaxHsmHosts];
  int n_ = 0;
  int host_ = kNoHost;
  bool probe_ = false;   // this call is the probe of a down HSM
  bool pinned_ = false;  // connect_to: this HSM only
  unsigned tried_ = 0;  // hosts this call has connected to or tried
  unsigned busy_ = 0;   // of those, hosts whose kept connections stayed busy
  unsigned epoch_ = 0;  // the state of host_ when this call took it
  hsm_pool::Lease lease_;
};

// What the process knows of one HSM of the set.
struct HostStatus {
  HsmEndpoint endpoint;
  bool up;
  int lastError;        // result of its last failed exchange (-2, -1, -81, -82; -41 an
                        // answer that said it failed), 0 none
  long long lastMicros; // duration of its last exchange that got an answer, -1 none
  unsigned long long requests;  // calls that took it, probes included
  unsigned long long served;    // exchanges that got an answer
  int inFlight;
};
// The state of each HSM of cfg's set, in its order (an HSM not yet used is
// up with nothing served). Returns the count.
int status(const TolvexConfig &cfg, HostStatus *out);

// HSM error codes that report the HSM's own failure rather than a verdict on
// the request: 13 (LMK parity), 17 (not authorised), 33 (LMK change storage
// corrupted), 40 (firmware checksum), 41 (internal hardware or software
// error), 42 (DES failure).
bool is_hsm_failure_code(int code);

// The text for an exchange result (-2, -1, -81, -82), or for a host marked
// down for its failing answers.
const char *result_text(int result);

// Forgets every HSM's state and frees it (tolvex_stop, unload).
void reset();

}  // namespace hsm_cluster
