// tcp_racal.cpp - the HSM connection as the driver sees it: connect by
// host and port, send one message, receive one message; the limits of a
// call's exchange, and the TCP transport over these functions.
#include "Tcp/tcp_racal.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include <chrono>

#include "Tcp/transport_state.h"
#include "common/log.h"
#include "settings/Settings.h"

namespace {

// Steady clock, so a change of the system time neither shortens nor extends a deadline.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// HSMTimeout of the exchange's settings snapshot, or of those published
// for a context made on its own.
int configured_wait_sec(const TolvexConfig *settings) {
  tolvex::ConfigPtr inForce;
  int t = (settings ? *settings : *(inForce = tolvex::published_config())).hsmTimeoutSec;
  return t > 0 ? t : tolvex::kDefaultHsmTimeoutSec;
}

std::atomic<hsm::Transport *> g_installed{nullptr};

}  // namespace

namespace hsm {

int TcpTransport::connect(CallContext &ctx, const char *host, int port, tcp_conn_t *conn) {
  return call_tcp_racal(ctx, host, port, conn);
}

SendOutcome TcpTransport::send(CallContext &ctx, tcp_conn_t conn, const char *data, int length) {
  return envia_tcp_racal(ctx, conn, data, length);
}

int TcpTransport::receive(CallContext &ctx, tcp_conn_t conn, char *buffer, int *length) {
  return recibe_racal_tcp(ctx, conn, buffer, length, 60);
}

void TcpTransport::close(tcp_conn_t conn) { tcp_close(conn); }

tolvex::StateSlot<TcpTransport> &tcp_transport_slot() {
  static tolvex::StateSlot<TcpTransport> slot;
  return slot;
}

// The runtime's.
Transport &tcp_transport() { return tcp_transport_slot().get(); }

void install_transport(Transport *t) { g_installed.store(t, std::memory_order_release); }

Transport &installed_transport() {
  Transport *t = g_installed.load(std::memory_order_acquire);
  return t ? *t : tcp_transport();
}

CallContext::CallContext(Transport &transport, int waitSec, bool bounded)
    : transport_(&transport), waitSec_(0) {
  if (!bounded) return;
  waitSec_ = waitSec > 0 ? waitSec : tolvex::kDefaultHsmTimeoutSec;
  deadlineMs_ = now_ms() + static_cast<long long>(waitSec_) * 1000 * tolvex::kHsmDeadlineFactor;
}

CallContext::CallContext(int waitSec, Transport &transport)
    : CallContext(transport, waitSec, true) {}

CallContext CallContext::unbounded(Transport &transport) {
  return CallContext(transport, 0, false);
}

int CallContext::timeout_ms() const {
  // Milliseconds, not whole seconds: a wait rounded up to the next second
  // could end up to a second past the exchange's deadline.
  long long waitMs =
      static_cast<long long>(waitSec_ ? waitSec_ : configured_wait_sec(settings)) * 1000;
  if (waitSec_ == 0) return static_cast<int>(waitMs);
  long long left = deadlineMs_ - now_ms();
  if (left <= 0) return 0;
  return static_cast<int>(left < waitMs ? left : waitMs);
}

int CallContext::wait_limit_ms() const {
  return (waitSec_ ? waitSec_ : configured_wait_sec(settings)) * 1000;
}

int CallContext::timeout_sec() const {
  int ms = timeout_ms();
  return ms <= 0 ? 0 : (ms + 999) / 1000;
}

int CallContext::wait(tcp_conn_t conn, int direction, int *err) const {
  int t = timeout_ms();
  if (t > 0) {
    int rc = platform::sock_wait_ms(conn, direction, t, err);
    // A wait cut short by the deadline that times out has reached it.
    bool cut = waitSec_ != 0 && t < waitSec_ * 1000;
    if (rc != 0 || !cut) return rc;
  }
  if (answerByMs_ != 0 && answerByMs_ == deadlineMs_)
    LOG('E', "Error, el HSM no completo su respuesta en %d s", waitSec_);
  else
    LOG('E', "Error, la operacion con el HSM excedio su plazo de %d s",
        waitSec_ * tolvex::kHsmDeadlineFactor);
  return 0;
}

AnswerLimit::AnswerLimit(CallContext &ctx, int ms)
    : ctx_(ctx), prevDeadlineMs_(ctx.deadlineMs_), prevAnswerByMs_(ctx.answerByMs_) {
  if (ctx.waitSec_ == 0 || ms <= 0) return;
  long long by = now_ms() + ms;
  if (by < ctx.deadlineMs_) ctx.deadlineMs_ = ctx.answerByMs_ = by;
}

AnswerLimit::~AnswerLimit() {
  ctx_.deadlineMs_ = prevDeadlineMs_;
  ctx_.answerByMs_ = prevAnswerByMs_;
}

}  // namespace hsm

int call_tcp_racal(const char *host, int port, tcp_conn_t *conn) {
  hsm::CallContext ctx = hsm::CallContext::unbounded();
  return call_tcp_racal(ctx, host, port, conn);
}

int call_tcp_racal(hsm::CallContext &ctx, const char *host, int port, tcp_conn_t *conn) {
  char hostText[81];
  char portText[81];
  std::snprintf(hostText, sizeof hostText, "%s", host ? host : "");
  // The port is kept in 16 bits; read them unsigned so that every TCP port
  // is reachable.
  std::snprintf(portText, sizeof portText, "%d", static_cast<int>(static_cast<std::uint16_t>(port)));
  LOG('D', "host_remoto[%s] puerto_servicio [%s]", hostText, portText);
  tcp_conn_t c = llama_tcp_racal(ctx, hostText, portText);
  if (c == -1) {
    LOG('E', "Error conectando a servidor [%d]", -1);
    return -2;
  }
  *conn = c;
  return 0;
}

tcp_conn_t llama_tcp_racal(const char *host, const char *port) {
  hsm::CallContext ctx = hsm::CallContext::unbounded();
  return llama_tcp_racal(ctx, host, port);
}

tcp_conn_t llama_tcp_racal(hsm::CallContext &ctx, const char *host, const char *port) {
  ctx.connect_error = 0;
  tcp_conn_t c = tcp_open(ctx, host, port);
  if (c == -1) {
    int err = ctx.connect_error;
    std::string text = err ? platform::sock_error_text(err) : std::string("host not resolved");
    LOG('E', "Error en la conexion, errno(%d): %s", err, text.c_str());
  }
  return c;
}

int envia_tcp_racal(tcp_conn_t conn, const char *data, int length) {
  hsm::CallContext ctx = hsm::CallContext::unbounded();
  return envia_tcp_racal(ctx, conn, data, length).sent ? 1 : -1;
}

hsm::SendOutcome envia_tcp_racal(hsm::CallContext &ctx, tcp_conn_t conn, const char *data,
                                 int length) {
  hsm::SendOutcome out;
  if (net_send(ctx, conn, data, length, &out.written) <= 0) {
    LOG('E', "Error en el envio TCP/IP");
    return out;
  }
  out.sent = true;
  return out;
}

int recibe_racal_tcp(tcp_conn_t conn, char *buffer, int *length, int timeoutTag) {
  hsm::CallContext ctx = hsm::CallContext::unbounded();
  return recibe_racal_tcp(ctx, conn, buffer, length, timeoutTag);
}

int recibe_racal_tcp(hsm::CallContext &ctx, tcp_conn_t conn, char *buffer, int *length,
                     int timeoutTag) {
  LOG('D', "to_msg [%d]", timeoutTag);
  *length = 0;
  int n = net_recv(ctx, conn, buffer, kTcpMaxMessage);
  if (n <= 0) {
    LOG('E', "Error en la recepcion tcp");
    return n;
  }
  *length = n;
  LOG('D', "Recepcion tcp [%d] bytes", n);
  return kTcpMessageReceived;
}
