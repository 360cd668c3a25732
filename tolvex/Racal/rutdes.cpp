// rutdes.cpp - the exchange of one HSM frame and its response, with the
// resynchronisation over stale responses.
#include "Racal/rutdes.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "Racal/frame_util.h"
#include "Racal/rutseg1.h"
#include "common/log.h"
#include "platform.h"

using hsm::ExchangeOutcome;
using hsm::Result;

int modulo_seguridad_bin(tcp_conn_t conn, const char *frame, int frameLen, char *response,
                         int *responseLen, const char *connectionType, TracedExchange *traced) {
  (void)connectionType;  // TCP is the only transport
  hsm::CallContext ctx = hsm::CallContext::unbounded();
  return hsm::code(
      modulo_seguridad_bin(ctx, conn, frame, frameLen, response, responseLen, traced).result);
}

ExchangeOutcome modulo_seguridad_bin(hsm::CallContext &ctx, tcp_conn_t conn, const char *frame,
                                     int frameLen, char *response, int *responseLen,
                                     TracedExchange *traced) {
  std::memset(response, 0, kTcpMaxMessage);
  *responseLen = 0;
  ExchangeOutcome out;
  if (frameLen < 0 || frameLen > racal::kMaxFrameLen) {
    LOG('E', "Error [%d] enviando el mensaje", -1);
    out.result = Result::kSendFailed;
    out.written = -1;
    return out;
  }
  // The message is the frame and one zero byte.
  char message[racal::kWorkBufSize + 1];
  std::memcpy(message, frame, static_cast<std::size_t>(frameLen));
  message[frameLen] = '\0';
  hsm::SendOutcome sent = ctx.transport().send(ctx, conn, message, frameLen + 1);
  platform::secure_zero(message, static_cast<std::size_t>(frameLen) + 1);
  out.written = sent.written;
  if (!sent.sent) {
    LOG('E', "Error [%d] enviando el mensaje", -1);
    out.result = Result::kSendFailed;
    return out;
  }

  int status = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int len = 0;
    status = ctx.transport().receive(ctx, conn, response, &len);
    if (status != kTcpMessageReceived) break;
    *responseLen = len;
    int check = check_msg_req_rsp(frame, frameLen, response, len, traced != nullptr);
    if (check >= 0) {
      if (check > 0) {
        // An error answer without a trace: nothing proves it is this
        // request's, so the connection is not used again.
        traced->fit = false;
        traced->traceless = true;
      }
      out.result = Result::kAnswered;
      return out;
    }
    // An answer of another request means the peer (or something between)
    // mixes answers up: the connection is not used again.
    if (traced) traced->fit = false;
    LOG('E', "ERROR check_msg: bufftx[%.*s] buffrx[%.*s]", 6, frame, len < 6 ? len : 6, response);
    platform::secure_zero(response, kTcpMaxMessage);
    *responseLen = 0;
  }
  if (status == kTcpMessageReceived) {
    LOG('E', "ERROR de sincronizacion con HSM Racal");
    out.result = Result::kNotOurs;
    return out;
  }
  LOG('E', "Error [%d] recibiendo el mensaje", status);
  out.result = Result::kReceiveFailed;
  return out;
}

namespace {

// Where the counter of the kept connections' traces starts: a random point,
// so that two processes behind one link do not run in step either.
unsigned trace_start() {
  unsigned seed = 0;
  try {
    std::random_device rd;
    seed = rd();
  } catch (...) {
  }
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return seed ^ static_cast<unsigned>(now) ^ static_cast<unsigned>(platform::process_id() << 8);
}

// The frame's trace (its last 6 characters) is the next value of a
// process-wide counter, not the request's sequence: the sequences repeat
// (the generator behind them is reseeded at every exchange), so an answer
// duplicated, replayed, delivered late or meant for another connection
// would pass the response check. A counter gives every request of the
// process a trace that none of the million before it had.
void stamp_trace(char *frame, int frameLen) {
  if (frameLen < 7) return;  // every builder closes its frame with X'19' and a trace
  static std::atomic<unsigned> next{trace_start()};
  unsigned value = next.fetch_add(1, std::memory_order_relaxed) % 1000000u;
  char text[8];
  std::snprintf(text, sizeof text, "%06u", value);
  std::memcpy(frame + frameLen - 6, text, 6);
  LOG('D', "Traza del requerimiento [%.6s]", text);
}

}  // namespace

ExchangeOutcome exchange_on_connection(hsm::CallContext &ctx, tcp_conn_t conn, char *frame,
                                       int frameLen, char *response, int *responseLen,
                                       TracedExchange *traced) {
  *traced = TracedExchange();
  stamp_trace(frame, frameLen);
  ExchangeOutcome out =
      modulo_seguridad_bin(ctx, conn, frame, frameLen, response, responseLen, traced);
  // Only a completed exchange that read nothing but its own answer leaves
  // the connection fit for another.
  traced->fit = out.answered() && traced->fit;
  traced->traceless = out.answered() && traced->traceless;
  return out;
}
