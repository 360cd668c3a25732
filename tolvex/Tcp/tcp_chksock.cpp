// tcp_chksock.cpp - waiting, within the HSM time-out, for the connection to
// become readable or writable.
#include <string>

#include "Tcp/tcp_racal.h"
#include "common/log.h"

int tcp_chksock(tcp_conn_t conn, int direction) {
  const hsm::CallContext ctx = hsm::CallContext::unbounded();
  return tcp_chksock(ctx, conn, direction);
}

int tcp_chksock(const hsm::CallContext &ctx, tcp_conn_t conn, int direction) {
  if (direction != 1 && direction != 2) return 0;
  int err = 0;
  int rc = ctx.wait(conn, direction, &err);
  if (rc == 0) {
    if (direction == 1)
      LOG('E', "Error Timeout esperando respuesta de servidor");
    else
      LOG('E', "Error Timeout enviando datos a servidor");
    return -1;
  }
  if (rc < 0) {
    LOG('E', "Error haciendo select (%s)", platform::sock_error_text(err).c_str());
    return -1;
  }
  return 0;
}
