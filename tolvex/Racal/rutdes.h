// rutdes.h - one exchange with the HSM: the frame out, the matching
// response back.
#pragma once

#include "Tcp/tcp_racal.h"

// Sends frame (frameLen bytes, plus the closing zero byte) and reads up to
// three responses until one belongs to the request. response needs
// kTcpMaxMessage bytes. 2 after an exchange (the response may carry an HSM
// error code), -1 three responses did not match, -81 the send failed, -82
// the receive failed. connectionType is "TCP".
int modulo_seguridad_bin(tcp_conn_t conn, const char *frame, int frameLen, char *response,
                         int *responseLen, const char *connectionType);
