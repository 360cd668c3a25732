// tcp_racal.h - the TCP transport of the HSM driver: connect, one
// length-prefixed message out, length-prefixed messages in, close.
#pragma once

#include <cstddef>

#include "net.h"

using tcp_conn_t = platform::Socket;  // 0 stands for none

// Largest message accepted from the HSM, and the receive buffer size.
constexpr int kTcpMaxMessage = 8000;
// Receive status: a whole message arrived.
constexpr int kTcpMessageReceived = 1000;

// Bounds of the HSM exchange running on this thread, for the scope's
// lifetime: each single wait takes at most waitSec seconds, and all waits
// together (connect, send, every read) end kHsmDeadlineFactor * waitSec
// seconds after the scope began, so a peer that trickles its answer cannot
// hold the call for longer.
class TcpExchangeLimits {
 public:
  explicit TcpExchangeLimits(int waitSec);
  ~TcpExchangeLimits();
  TcpExchangeLimits(const TcpExchangeLimits &) = delete;
  TcpExchangeLimits &operator=(const TcpExchangeLimits &) = delete;

 private:
  int prevWait_;
  long long prevDeadlineMs_;
};

// Within an exchange's limits, what one HSM may take for one answer, for
// the scope's lifetime: every wait ends at most ms milliseconds after the
// scope began, or at the exchange's deadline when that comes first. A host
// that trickles its answer then leaves the rest of the deadline for another
// HSM of the set. Without exchange limits on the thread, or with ms <= 0,
// it does nothing.
class TcpAnswerLimit {
 public:
  explicit TcpAnswerLimit(int ms);
  ~TcpAnswerLimit();
  TcpAnswerLimit(const TcpAnswerLimit &) = delete;
  TcpAnswerLimit &operator=(const TcpAnswerLimit &) = delete;

 private:
  long long prevDeadlineMs_;
  long long prevAnswerByMs_;
};

// Time-out, in milliseconds, of the next wait on the HSM connection (the
// connect, a free kept connection, writable, readable): HSMTimeout of the
// active settings (60 s when unset), cut to what remains of the exchange's
// deadline to the millisecond; 0 once the deadline has passed.
int tcp_timeout_ms();
// The same in whole seconds, rounded up (what remains of a deadline that
// has not passed is at least 1).
int tcp_timeout_sec();
// Waits like platform::sock_wait within tcp_timeout_ms(); 0 (time-out, also
// when the deadline has already passed, logged), 1 ready, -1 error.
int tcp_wait(tcp_conn_t conn, int direction, int *err);

// Connects to host:port and stores the connection. 0, or -2 (nothing stored).
int call_tcp_racal(const char *host, int port, tcp_conn_t *conn);
// The connection, or -1 (logged with the system error).
tcp_conn_t llama_tcp_racal(const char *host, const char *port);
// Resolves host (IPv4 or IPv6), connects to the first address that answers,
// sets TCP_NODELAY. The connection, or -1.
tcp_conn_t tcp_open(const char *host, const char *port);
// 0, or -1 for the handle 0.
int tcp_close(tcp_conn_t conn);

// Sends data with its 2-byte length prefix. 1, or -1.
int envia_tcp_racal(tcp_conn_t conn, const char *data, int length);
// Writes prefix + data in one send. Bytes written including the prefix, or
// -1 (not writable in time, message above 8000 bytes, short write).
int net_send(tcp_conn_t conn, const char *data, int length);
// Bytes of the calling thread's last net_send that reached the connection
// (0: nothing was written, so the request cannot have been seen; -1: the
// message was refused before any write).
int net_last_written();
// Sends until everything is written. Bytes written, or the failing send's
// result (0 or -1).
int net_writen(tcp_conn_t conn, const char *data, int length);

// Receives one length-prefixed message into buffer (kTcpMaxMessage bytes).
// kTcpMessageReceived with *length set, or the receive's result (0 or -1).
// timeoutTag is only logged.
int recibe_racal_tcp(tcp_conn_t conn, char *buffer, int *length, int timeoutTag);
// One message of at most capacity bytes: its byte count, 0 when interrupted,
// -1 on error (time-out, peer closed, bad or oversize prefix, short read).
int net_recv(tcp_conn_t conn, char *buffer, int capacity);
// Reads count bytes, waiting for each piece within the time-out. The bytes
// read (fewer when the peer closed or went silent), or a negative receive
// result.
int net_readn(tcp_conn_t conn, char *buffer, int count);

// Waits until readable (direction 1) or writable (2). 0 ready, -1 time-out
// or error; any other direction gives 0 at once.
int tcp_chksock(tcp_conn_t conn, int direction);

// The local host's address as numeric text (IPv4 preferred) and its name.
// address needs 46 bytes, hostName 81 (the name is cut at 80). 0 or -1.
int getLocalIP(char *address, char *hostName);
