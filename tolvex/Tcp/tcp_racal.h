// tcp_racal.h - the TCP transport of the HSM driver: connect, one
// length-prefixed message out, length-prefixed messages in, close.
#pragma once

#include <cstddef>

#include "Tcp/hsm_transport.h"

// Largest message accepted from the HSM, and the receive buffer size.
constexpr int kTcpMaxMessage = 8000;
// Receive status: a whole message arrived.
constexpr int kTcpMessageReceived = 1000;

// Each function below that waits has a form taking the call's context,
// whose limits bound the wait; the form without it waits HSMTimeout of the
// active settings, with no deadline.

// Connects to host:port and stores the connection. 0, or -2 (nothing stored).
int call_tcp_racal(const char *host, int port, tcp_conn_t *conn);
int call_tcp_racal(hsm::CallContext &ctx, const char *host, int port, tcp_conn_t *conn);
// The connection, or -1 (logged with the system error).
tcp_conn_t llama_tcp_racal(const char *host, const char *port);
tcp_conn_t llama_tcp_racal(hsm::CallContext &ctx, const char *host, const char *port);
// Resolves host (IPv4 or IPv6), connects to the first address that answers,
// sets TCP_NODELAY. The connection, or -1 (ctx.connect_error set).
tcp_conn_t tcp_open(const char *host, const char *port);
tcp_conn_t tcp_open(hsm::CallContext &ctx, const char *host, const char *port);
// 0, or -1 for the handle 0.
int tcp_close(tcp_conn_t conn);

// Sends data with its 2-byte length prefix. 1, or -1.
int envia_tcp_racal(tcp_conn_t conn, const char *data, int length);
// The same, with the bytes that reached the connection.
hsm::SendOutcome envia_tcp_racal(hsm::CallContext &ctx, tcp_conn_t conn, const char *data,
                                 int length);
// Writes prefix + data in one send. Bytes written including the prefix, or
// -1 (not writable in time, message above 8000 bytes, short write). With
// written, the bytes that reached the connection (0: nothing was written,
// so the request cannot have been seen).
int net_send(tcp_conn_t conn, const char *data, int length);
int net_send(hsm::CallContext &ctx, tcp_conn_t conn, const char *data, int length, int *written);
// Sends until everything is written. Bytes written, or the failing send's
// result (0 or -1); *written (when given) the bytes written before it.
int net_writen(tcp_conn_t conn, const char *data, int length);
int net_writen(hsm::CallContext &ctx, tcp_conn_t conn, const char *data, int length, int *written);

// Receives one length-prefixed message into buffer (kTcpMaxMessage bytes).
// kTcpMessageReceived with *length set, or the receive's result (0 or -1).
// timeoutTag is only logged.
int recibe_racal_tcp(tcp_conn_t conn, char *buffer, int *length, int timeoutTag);
int recibe_racal_tcp(hsm::CallContext &ctx, tcp_conn_t conn, char *buffer, int *length,
                     int timeoutTag);
// One message of at most capacity bytes: its byte count, 0 when interrupted,
// -1 on error (time-out, peer closed, bad or oversize prefix, short read).
int net_recv(tcp_conn_t conn, char *buffer, int capacity);
int net_recv(hsm::CallContext &ctx, tcp_conn_t conn, char *buffer, int capacity);
// Reads count bytes, waiting for each piece within the time-out. The bytes
// read (fewer when the peer closed or went silent), or a negative receive
// result.
int net_readn(tcp_conn_t conn, char *buffer, int count);
int net_readn(hsm::CallContext &ctx, tcp_conn_t conn, char *buffer, int count);

// Waits until readable (direction 1) or writable (2). 0 ready, -1 time-out
// or error; any other direction gives 0 at once.
int tcp_chksock(tcp_conn_t conn, int direction);
int tcp_chksock(const hsm::CallContext &ctx, tcp_conn_t conn, int direction);

// The local host's address as numeric text (IPv4 preferred) and its name.
// address needs 46 bytes, hostName 81 (the name is cut at 80). 0 or -1.
int getLocalIP(char *address, char *hostName);
