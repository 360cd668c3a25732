// net_recv.cpp - one length-prefixed message from the HSM.
#include <cstdint>

#include "Tcp/tcp_racal.h"
#include "common/log.h"

int net_readn(tcp_conn_t conn, char *buffer, int count) {
  hsm::CallContext ctx = hsm::CallContext::unbounded();
  return net_readn(ctx, conn, buffer, count);
}

int net_readn(hsm::CallContext &ctx, tcp_conn_t conn, char *buffer, int count) {
  int got = 0;
  while (got < count) {
    // Each piece must arrive within the time-out and before the exchange's
    // deadline: a peer that sends part of a message and stalls, or trickles
    // it, ends the read instead of holding it.
    int err = 0;
    int ready = ctx.wait(conn, 1, &err);
    if (ready == 0) {
      LOG('E', "Error Timeout esperando respuesta de servidor");
      return got;
    }
    if (ready < 0) return got > 0 ? got : -1;
    long n = platform::sock_recv(conn, buffer + got, static_cast<std::size_t>(count - got), &err);
    if (n < 0) return got > 0 ? got : -1;
    if (n == 0) break;  // the peer closed
    got += static_cast<int>(n);
  }
  return got;
}

int net_recv(tcp_conn_t conn, char *buffer, int capacity) {
  hsm::CallContext ctx = hsm::CallContext::unbounded();
  return net_recv(ctx, conn, buffer, capacity);
}

int net_recv(hsm::CallContext &ctx, tcp_conn_t conn, char *buffer, int capacity) {
  int rc = tcp_chksock(ctx, conn, 1);
  if (rc != 0) {
    LOG('E', "tcp_chksock return rc(%d)", rc);
    return -1;
  }
  LOG('D', "PASO1 ");
  unsigned char prefix[2] = {0, 0};
  int n = net_readn(ctx, conn, reinterpret_cast<char *>(prefix), 2);
  if (n <= 0) {
    LOG('E', "readn error for length prefix %d errno(%d)", n, platform::sock_last_error());
    return -1;
  }
  LOG('D', "PASO2 ");
  if (n < 2) {
    LOG('E', "error in readn of length prefix %d", n);
    return -1;
  }
  // The prefix is read as a signed 16-bit number: the top bit set gives a
  // negative length, refused below as an empty read.
  int len = static_cast<std::int16_t>(static_cast<std::uint16_t>((prefix[0] << 8) | prefix[1]));
  if (len > capacity) {
    LOG('E', "record length to large max(%d) len(%d)", capacity, len);
    return -1;
  }
  LOG('D', "PASO3 ");
  if (len <= 0) {
    LOG('E', "net_readn error %d", len);
    return -1;
  }
  n = net_readn(ctx, conn, buffer, len);
  if (n <= 0) {
    LOG('E', "net_readn error %d", n);
    return -1;
  }
  if (n < len) {
    LOG('E', "error in readn nb(%d) tm(%d)", n, len);
    return -1;
  }
  LOG('I', "receiving %d bytes from HSM", n);
  return n;
}
