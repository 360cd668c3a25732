// tcp_racal.cpp - the HSM connection as the driver sees it: connect by
// host and port, send one message, receive one message.
#include "Tcp/tcp_racal.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include <chrono>

#include "Tcp/tcp_internal.h"
#include "common/log.h"
#include "settings/Settings.h"

namespace {

// The limits of this thread's exchange; waitSec 0 means no exchange scope.
thread_local int t_waitSec = 0;
thread_local long long t_deadlineMs = 0;
// The end of one answer's limit (TcpAnswerLimit) when it is what binds
// t_deadlineMs, else 0.
thread_local long long t_answerByMs = 0;

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int configured_wait_sec() {
  int t = tolvex::active_config()->hsmTimeoutSec;
  return t > 0 ? t : tolvex::kDefaultHsmTimeoutSec;
}

}  // namespace

TcpExchangeLimits::TcpExchangeLimits(int waitSec)
    : prevWait_(t_waitSec), prevDeadlineMs_(t_deadlineMs) {
  t_waitSec = waitSec > 0 ? waitSec : tolvex::kDefaultHsmTimeoutSec;
  t_deadlineMs = now_ms() + static_cast<long long>(t_waitSec) * 1000 * tolvex::kHsmDeadlineFactor;
}

TcpExchangeLimits::~TcpExchangeLimits() {
  t_waitSec = prevWait_;
  t_deadlineMs = prevDeadlineMs_;
}

TcpAnswerLimit::TcpAnswerLimit(int ms)
    : prevDeadlineMs_(t_deadlineMs), prevAnswerByMs_(t_answerByMs) {
  if (t_waitSec == 0 || ms <= 0) return;
  long long by = now_ms() + ms;
  if (by < t_deadlineMs) t_deadlineMs = t_answerByMs = by;
}

TcpAnswerLimit::~TcpAnswerLimit() {
  t_deadlineMs = prevDeadlineMs_;
  t_answerByMs = prevAnswerByMs_;
}

int tcp_timeout_ms() {
  // Milliseconds, not whole seconds: a wait rounded up to the next second
  // could end up to a second past the exchange's deadline.
  long long waitMs = static_cast<long long>(t_waitSec ? t_waitSec : configured_wait_sec()) * 1000;
  if (t_waitSec == 0) return static_cast<int>(waitMs);
  long long left = t_deadlineMs - now_ms();
  if (left <= 0) return 0;
  return static_cast<int>(left < waitMs ? left : waitMs);
}

int tcp_wait_limit_ms() { return (t_waitSec ? t_waitSec : configured_wait_sec()) * 1000; }

int tcp_timeout_sec() {
  int ms = tcp_timeout_ms();
  return ms <= 0 ? 0 : (ms + 999) / 1000;
}

int tcp_wait(tcp_conn_t conn, int direction, int *err) {
  int t = tcp_timeout_ms();
  if (t > 0) {
    int rc = platform::sock_wait_ms(conn, direction, t, err);
    // A wait cut short by the deadline that times out has reached it.
    bool cut = t_waitSec != 0 && t < t_waitSec * 1000;
    if (rc != 0 || !cut) return rc;
  }
  if (t_answerByMs != 0 && t_answerByMs == t_deadlineMs)
    LOG('E', "Error, el HSM no completo su respuesta en %d s", t_waitSec);
  else
    LOG('E', "Error, la operacion con el HSM excedio su plazo de %d s",
        t_waitSec * tolvex::kHsmDeadlineFactor);
  return 0;
}

int call_tcp_racal(const char *host, int port, tcp_conn_t *conn) {
  char hostText[81];
  char portText[81];
  std::snprintf(hostText, sizeof hostText, "%s", host ? host : "");
  // The port is kept in 16 bits; read them unsigned so that every TCP port
  // is reachable.
  std::snprintf(portText, sizeof portText, "%d", static_cast<int>(static_cast<std::uint16_t>(port)));
  LOG('D', "host_remoto[%s] puerto_servicio [%s]", hostText, portText);
  tcp_conn_t c = llama_tcp_racal(hostText, portText);
  if (c == -1) {
    LOG('E', "Error conectando a servidor [%d]", -1);
    return -2;
  }
  *conn = c;
  return 0;
}

tcp_conn_t llama_tcp_racal(const char *host, const char *port) {
  tcp_set_last_error(0);
  tcp_conn_t c = tcp_open(host, port);
  if (c == -1) {
    int err = tcp_last_error();
    std::string text = err ? platform::sock_error_text(err) : std::string("host not resolved");
    LOG('E', "Error en la conexion, errno(%d): %s", err, text.c_str());
  }
  return c;
}

int envia_tcp_racal(tcp_conn_t conn, const char *data, int length) {
  if (net_send(conn, data, length) <= 0) {
    LOG('E', "Error en el envio TCP/IP");
    return -1;
  }
  return 1;
}

int recibe_racal_tcp(tcp_conn_t conn, char *buffer, int *length, int timeoutTag) {
  LOG('D', "to_msg [%d]", timeoutTag);
  *length = 0;
  int n = net_recv(conn, buffer, kTcpMaxMessage);
  if (n <= 0) {
    LOG('E', "Error en la recepcion tcp");
    return n;
  }
  *length = n;
  LOG('D', "Recepcion tcp [%d] bytes", n);
  return kTcpMessageReceived;
}
