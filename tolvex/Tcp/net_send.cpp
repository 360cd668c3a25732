// net_send.cpp - one length-prefixed message to the HSM, prefix and data in
// a single write.
#include <cstring>

#include "Tcp/tcp_racal.h"
#include "common/log.h"
#include "platform.h"

int net_send(tcp_conn_t conn, const char *data, int length) {
  hsm::CallContext ctx = hsm::CallContext::unbounded();
  int written = 0;
  return net_send(ctx, conn, data, length, &written);
}

int net_send(hsm::CallContext &ctx, tcp_conn_t conn, const char *data, int length, int *written) {
  LOG('I', "sending %d bytes to HSM", length);
  // -1: refused before any write was tried.
  *written = -1;
  if (length < 0 || length > kTcpMaxMessage) {
    LOG('E', "message too long max(%d) len(%d)", kTcpMaxMessage, length);
    return -1;
  }
  *written = 0;
  int rc = tcp_chksock(ctx, conn, 2);
  if (rc != 0) {
    LOG('E', "tcp_chksock return rc(%d)", rc);
    return -1;
  }
  char buf[kTcpMaxMessage + 2];
  std::memset(buf, 0, sizeof buf);
  buf[0] = static_cast<char>((length >> 8) & 0xFF);
  buf[1] = static_cast<char>(length & 0xFF);
  if (length) std::memcpy(buf + 2, data, static_cast<std::size_t>(length));
  int n = net_writen(ctx, conn, buf, length + 2, written);
  // The message may carry clear data of the caller.
  platform::secure_zero(buf, static_cast<std::size_t>(length) + 2);
  if (n != length + 2) {
    LOG('E', "write error rc(%d) len(%d)", n, length + 2);
    return -1;
  }
  return n;
}

int net_writen(tcp_conn_t conn, const char *data, int length) {
  hsm::CallContext ctx = hsm::CallContext::unbounded();
  return net_writen(ctx, conn, data, length, nullptr);
}

int net_writen(hsm::CallContext &ctx, tcp_conn_t conn, const char *data, int length, int *written) {
  LOG('D', "data net writen(%d)", length);
  int done = 0;
  while (done < length) {
    // Later pieces wait for room like the first one did.
    if (done > 0 && tcp_chksock(ctx, conn, 2) != 0) return -1;
    int err = 0;
    long n = platform::sock_send(conn, data + done, static_cast<std::size_t>(length - done), &err);
    if (n <= 0) return static_cast<int>(n);
    done += static_cast<int>(n);
    if (written) *written = done;
  }
  return done;
}
