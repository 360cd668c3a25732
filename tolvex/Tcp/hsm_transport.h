// hsm_transport.h - what one driver call carries down to the HSM connection:
// the transport it speaks through (connect, send, receive, close), the
// limits of its exchange, and how its last send ended.
#pragma once

#include "net.h"

using tcp_conn_t = platform::Socket;  // 0 stands for none

struct TolvexConfig;

namespace hsm {

class CallContext;

// How a send of one request message ended. written counts the bytes that
// reached the connection, the length prefix included: 0 means the HSM cannot
// have seen any of the request, so it may go to another connection as it is;
// -1 that the message was refused before any write was tried.
struct SendOutcome {
  bool sent = false;  // the whole message was written
  int written = 0;
};

// The results of one exchange (one request out, its answer back) and of the
// use of the set around it. The numbers are the ones that reach a log line,
// the HSM set's status and the operator tool.
enum class Result : int {
  kAnswered = 2,         // an answer of this request (it may carry an HSM error code)
  kNone = 0,             // no exchange took place (a refused request)
  kNotOurs = -1,         // answers came, none of them this request's
  kUnreachable = -2,     // no connection could be made
  kNoneLeft = -3,        // every HSM of the set was tried
  kBusy = -4,            // every kept connection stayed in use
  kFailingAnswer = -41,  // answered with an error code of the HSM's own failure
  kSendFailed = -81,     // the request could not be sent
  kReceiveFailed = -82,  // sent, and no answer came in time
};
constexpr int code(Result r) { return static_cast<int>(r); }

// The outcome of one exchange: its result, and the bytes of the request that
// reached the connection (as SendOutcome's).
struct ExchangeOutcome {
  Result result = Result::kNone;
  int written = 0;
  bool answered() const { return result == Result::kAnswered; }
  // Refused or failed before any byte of the request left.
  bool never_sent() const { return result == Result::kSendFailed && written == 0; }
};

// The HSM connection as the exchange speaks to it. One message is the
// payload of one length-prefixed record. Each call waits within the limits
// of the context it is given.
class Transport {
 public:
  virtual ~Transport() = default;
  // Connects to host:port. 0 with *conn set, or -2 (nothing stored).
  virtual int connect(CallContext &ctx, const char *host, int port, tcp_conn_t *conn) = 0;
  // Sends one message of length bytes (at most kTcpMaxMessage).
  virtual SendOutcome send(CallContext &ctx, tcp_conn_t conn, const char *data, int length) = 0;
  // Receives one message into buffer (kTcpMaxMessage bytes): kTcpMessageReceived
  // with *length set, or 0 / -1 when none came.
  virtual int receive(CallContext &ctx, tcp_conn_t conn, char *buffer, int *length) = 0;
  virtual void close(tcp_conn_t conn) = 0;
};

// The TCP transport of the library.
Transport &tcp_transport();
// The transport every driver call made from now on carries: t, or the TCP
// one again when t is null. For tests, fuzz targets and benchmarks that put
// a scripted, stalling or lying peer behind the exported calls; t must
// outlive the calls that use it.
void install_transport(Transport *t);
Transport &installed_transport();

// One driver call's way to the HSM: its transport, and the limits of its
// exchange. Each single wait takes at most waitSec seconds, and all waits
// together (connect, send, every read, failover included) end
// kHsmDeadlineFactor * waitSec seconds after the context was made, so that
// a peer that trickles its answer cannot hold the call for longer. A
// context made unbounded waits HSMTimeout of its settings snapshot (of the
// published settings when it has none) each time and has no deadline (a
// transport function called on its own).
class CallContext {
 public:
  explicit CallContext(int waitSec, Transport &transport = installed_transport());
  static CallContext unbounded(Transport &transport = installed_transport());
  CallContext(const CallContext &) = delete;
  CallContext &operator=(const CallContext &) = delete;
  CallContext(CallContext &&) = default;

  Transport &transport() { return *transport_; }

  // Time-out, in milliseconds, of the next wait on the HSM connection (the
  // connect, a free kept connection, writable, readable): the call's wait,
  // cut to what remains of its deadline to the millisecond; 0 once the
  // deadline has passed.
  int timeout_ms() const;
  // The same in whole seconds, rounded up.
  int timeout_sec() const;
  // Milliseconds of one whole wait, whatever remains of the deadline.
  int wait_limit_ms() const;
  // Waits like platform::sock_wait within timeout_ms(); 0 (time-out, also
  // when the deadline has already passed, logged), 1 ready, -1 error.
  int wait(tcp_conn_t conn, int direction, int *err) const;

  // System error number of the last failed connect of this call.
  int connect_error = 0;
  // The settings snapshot of the call (HSMRetryAfter of its look-ups,
  // HSMTimeout of an unbounded wait); null for a context made on its own,
  // which reads the published settings.
  const TolvexConfig *settings = nullptr;

 private:
  friend class AnswerLimit;
  CallContext(Transport &transport, int waitSec, bool bounded);

  Transport *transport_;
  int waitSec_;  // 0: unbounded
  long long deadlineMs_ = 0;
  // The end of one answer's limit (AnswerLimit) when it is what binds
  // deadlineMs_, else 0.
  long long answerByMs_ = 0;
};

// Within a call's limits, what one HSM may take for one answer, for the
// scope's lifetime: every wait ends at most ms milliseconds after the scope
// began, or at the call's deadline when that comes first. A host that
// trickles its answer then leaves the rest of the deadline for another HSM
// of the set. On an unbounded context, or with ms <= 0, it does nothing.
class AnswerLimit {
 public:
  AnswerLimit(CallContext &ctx, int ms);
  ~AnswerLimit();
  AnswerLimit(const AnswerLimit &) = delete;
  AnswerLimit &operator=(const AnswerLimit &) = delete;

 private:
  CallContext &ctx_;
  long long prevDeadlineMs_;
  long long prevAnswerByMs_;
};

}  // namespace hsm
