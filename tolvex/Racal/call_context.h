// call_context.h - the state one call carries from the export down to the
// HSM set: its settings snapshot, its result latches, its key source and the
// context of the HSM exchange under way. Made once per export (forward())
// and passed by reference; nothing of it lives in a thread_local.
#pragma once

#include <optional>

#include "Racal/key_source.h"
#include "Tcp/hsm_transport.h"
#include "common/latches.h"
#include "settings/Settings.h"

namespace racal {

class CallContext {
 public:
  // A call on the settings snapshot, reading keys from keys and reaching
  // the HSMs through transport.
  CallContext(tolvex::ConfigPtr settings, KeySource &keys,
              hsm::Transport &transport = hsm::installed_transport());
  // The same on the published settings and the process's key database.
  CallContext();
  CallContext(const CallContext &) = delete;
  CallContext &operator=(const CallContext &) = delete;

  const TolvexConfig &config() const { return *settings_; }
  const tolvex::ConfigPtr &settings() const { return settings_; }
  KeySource &keys() { return *keys_; }
  // The call reads its keys from keys from now on: an export's key source
  // is bound to the call's database state, made after the context.
  void use_keys(KeySource &keys) { keys_ = &keys; }
  hsm::Transport &transport() { return *transport_; }

  // A fresh exchange context for the next driver request: each wait within
  // the snapshot's HSMTimeout, the whole exchange within kHsmDeadlineFactor
  // times it, as a driver call has always been bounded.
  hsm::CallContext &begin_exchange();
  // The exchange of the driver request under way (begin_exchange first).
  hsm::CallContext &exchange() { return *exchange_; }

  // Database failures and not-found codes recorded during the call; read
  // and cleared by getResponse.
  tolvex::Latches latches;

 private:
  tolvex::ConfigPtr settings_;
  KeySource *keys_;
  hsm::Transport *transport_;
  std::optional<hsm::CallContext> exchange_;
};

// The context of a call made outside an export (a test or a tool calling
// the service, the driver or a facade method directly): the published
// settings and the key database, each look-up on a state of its own. What
// the thread's latches hold (putDBError and putRACALError of such a
// caller) goes into the call at the start and what the call latched goes
// back at the end, so that callers reading the thread's latches with
// takeLatchedError see what they always saw.
class OutsideCall {
 public:
  OutsideCall();
  ~OutsideCall();
  OutsideCall(const OutsideCall &) = delete;
  OutsideCall &operator=(const OutsideCall &) = delete;

  CallContext ctx;
};

}  // namespace racal
