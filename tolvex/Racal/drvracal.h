// drvracal.h - entry point of the HSM driver.
#pragma once

#include "Racal/call_context.h"
#include "Tcp/hsm_transport.h"

namespace racal {
// What a driver call ended with; the numbers are the entry's results.
enum class DriverResult : int {
  kAnswered = 0,      // an answer was written (it may carry an error code)
  kNotSent = -1,      // the call's database failure stopped the command (nothing written)
  kUnreachable = -2,  // no connection could be opened (nothing written)
};
}  // namespace racal

// Turns one driver request into an HSM host command, exchanges it and writes
// the driver answer. 0 when an answer was written (it may carry an error
// code), -2 when no connection could be opened (nothing written).
int racal_process_command(const char *request, int requestLen, char *answer,
                          unsigned short *answerLen);
// The same within the limits of ctx and through its transport, on the
// settings in force and the key database.
racal::DriverResult racal_process_command(hsm::CallContext &ctx, const char *request,
                                          int requestLen, char *answer, unsigned short *answerLen);
// The driver request of call: its settings, keys and latches, an exchange
// context made afresh from its HSMTimeout and its transport. The forms
// above make a call of their own (racal::OutsideCall).
racal::DriverResult racal_process_command(racal::CallContext &call, const char *request,
                                          int requestLen, char *answer, unsigned short *answerLen);
