// call_context.cpp - the context one call carries down the layers.
#include "Racal/call_context.h"

#include "Racal/varios.h"

namespace racal {

// A null settings pointer falls back to the published snapshot; keys and transport are kept as
// pointers, so both must outlive the context.
CallContext::CallContext(tolvex::ConfigPtr settings, KeySource &keys, hsm::Transport &transport)
    : settings_(settings ? std::move(settings) : tolvex::published_config()),
      keys_(&keys),
      transport_(&transport) {}

CallContext::CallContext() : CallContext(tolvex::published_config(), database_keys()) {}

// Replaces any earlier exchange in place, so references to the previous one must no longer be
// used.
hsm::CallContext &CallContext::begin_exchange() {
  exchange_.emplace(settings_->hsmTimeoutSec, *transport_);
  exchange_->settings = settings_.get();
  return *exchange_;
}

OutsideCall::OutsideCall() { takeThreadLatches(ctx.latches); }

// Runs before ctx is destroyed, so its latches are still readable here.
OutsideCall::~OutsideCall() { giveThreadLatches(ctx.latches); }

}  // namespace racal
