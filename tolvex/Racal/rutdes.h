// rutdes.h - one exchange with the HSM: the frame out, the matching
// response back.
#pragma once

#include "Tcp/tcp_racal.h"

// An exchange whose frame carries a trace of its own (exchange_on_connection
// writes one), so the response check compares it on every answer that
// carries one, the HSM's error answers included (check_msg_req_rsp,
// uniqueTrace). Afterwards fit says whether the connection may carry
// another exchange: false once any response that was not this request's was
// read, or one whose trace could not be compared; traceless says that the
// answer taken is an HSM error answer without a trace.
struct TracedExchange {
  bool fit = true;
  bool traceless = false;
};

// Sends frame (frameLen bytes, plus the closing zero byte) and reads up to
// three responses until one belongs to the request. response needs
// kTcpMaxMessage bytes. 2 after an exchange (the response may carry an HSM
// error code), -1 three responses did not match, -81 the send failed, -82
// the receive failed. connectionType is "TCP". traced: null when the
// frame's trace is the request's sequence. The connection is spoken to
// through the installed transport, without a deadline.
int modulo_seguridad_bin(tcp_conn_t conn, const char *frame, int frameLen, char *response,
                         int *responseLen, const char *connectionType,
                         TracedExchange *traced = nullptr);
// The same through the call's transport, within its limits; the outcome
// says how far the request got.
hsm::ExchangeOutcome modulo_seguridad_bin(hsm::CallContext &ctx, tcp_conn_t conn, const char *frame,
                                          int frameLen, char *response, int *responseLen,
                                          TracedExchange *traced = nullptr);

// One exchange over a connection of the driver, kept or of this request
// only: the frame's trace is first replaced by a fresh one, which no other
// request of the process had in the last million, and the response check
// compares it. Returns as modulo_seguridad_bin; fit says whether the
// connection may carry another exchange (an exchange that was not answered
// never leaves it fit); traceless whether the answer is an HSM error answer
// without a trace, which on a connection that carried earlier requests may
// be a late answer of one of them.
hsm::ExchangeOutcome exchange_on_connection(hsm::CallContext &ctx, tcp_conn_t conn, char *frame,
                                            int frameLen, char *response, int *responseLen,
                                            TracedExchange *traced);
