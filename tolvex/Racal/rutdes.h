// rutdes.h - one exchange with the HSM: the frame out, the matching
// response back.
#pragma once

#include "Tcp/tcp_racal.h"

// An exchange on a kept connection: the frame's trace is unique among the
// requests in flight, so the response check compares it on every answer
// (check_msg_req_rsp, keptConnection); fit says afterwards whether the
// connection may carry another exchange: false once any response that was
// not this request's was read (or one whose trace could not be compared).
struct KeptExchange {
  bool fit = true;
};

// Sends frame (frameLen bytes, plus the closing zero byte) and reads up to
// three responses until one belongs to the request. response needs
// kTcpMaxMessage bytes. 2 after an exchange (the response may carry an HSM
// error code), -1 three responses did not match, -81 the send failed, -82
// the receive failed. connectionType is "TCP". kept: null for a connection
// of this request only.
int modulo_seguridad_bin(tcp_conn_t conn, const char *frame, int frameLen, char *response,
                         int *responseLen, const char *connectionType,
                         KeptExchange *kept = nullptr);

// One exchange over a connection of the driver: on a kept connection (kept
// true) the frame's trace is first replaced by a fresh one and the response
// check is the kept connection's. Returns as modulo_seguridad_bin; *fit
// says whether the connection may carry another exchange (an exchange that
// did not end with 2 never leaves it fit).
int exchange_on_connection(tcp_conn_t conn, bool kept, char *frame, int frameLen, char *response,
                           int *responseLen, bool *fit);
