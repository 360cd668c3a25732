// drvracal.cpp - the HSM driver's entry: one driver request, one TCP
// connection (new, or kept with HSMConnections), one exchange, one answer.
#include "Racal/drvracal.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "Racal/frame_util.h"
#include "Racal/rutdes.h"
#include "Racal/rutseg1.h"
#include "Racal/rutvalida.h"
#include "Tcp/hsm_pool.h"
#include "Tcp/tcp_racal.h"
#include "codes.h"
#include "common/log.h"
#include "platform.h"
#include "settings/Settings.h"

namespace {

// Work storage of one call; wiped when the call ends, since the buffers of
// the protected commands hold clear message data.
struct WorkBuffers {
  char request[racal::kWorkBufSize + 1];
  char frame[racal::kWorkBufSize];
  char response[racal::kWorkBufSize];
  char answer[racal::kWorkBufSize];
  char sequence[7];
};
struct Work : WorkBuffers {
  Work() : WorkBuffers() {}
  ~Work() { platform::secure_zero(static_cast<WorkBuffers *>(this), sizeof(WorkBuffers)); }
};

void copy_out(const Work &w, int len, char *answer, unsigned short *answerLen) {
  std::memcpy(answer, w.answer, static_cast<std::size_t>(len));
  // A terminator after the answer when the 8000-byte buffer has room.
  if (len < racal::kWorkBufSize) answer[len] = '\0';
  *answerLen = static_cast<unsigned short>(len);
}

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

// On a kept connection the frame's trace (its last 6 characters) is the
// next value of a process-wide counter, not the request's sequence: the
// sequences repeat (the generator behind them is reseeded at every
// exchange), so an answer duplicated, delivered late or meant for another
// connection would pass the response check. A counter gives every request
// of every kept connection a trace that none of the million before it had.
void stamp_kept_trace(char *frame, int frameLen) {
  if (frameLen < 7) return;  // every builder closes its frame with X'19' and a trace
  static std::atomic<unsigned> next{trace_start()};
  unsigned value = next.fetch_add(1, std::memory_order_relaxed) % 1000000u;
  char text[8];
  std::snprintf(text, sizeof text, "%06u", value);
  std::memcpy(frame + frameLen - 6, text, 6);
  LOG('D', "Traza en la conexion mantenida [%.6s]", text);
}

}  // namespace

int racal_process_command(const char *request, int requestLen, char *answer,
                          unsigned short *answerLen) {
  // The HSM of the operation's settings snapshot, and the limits of this
  // exchange: every wait within HSMTimeout, the whole exchange within a
  // small multiple of it.
  tolvex::ConfigPtr cfg = tolvex::active_config();
  TcpExchangeLimits limits(cfg->hsmTimeoutSec);
  hsm_pool::Lease lease;
  int rc = hsm_pool::acquire(*cfg, &lease);
  if (rc != 0) return rc;
  LOG('D', "Se abrio el puerto");

  // The process-wide generator restarts from the same seed at every
  // exchange.
  std::srand(20);

  Work w;
  // The sequence of a request too short to carry one is left blank.
  std::memset(w.sequence, ' ', 6);
  if (requestLen >= 8) std::memcpy(w.sequence, request + 2, 6);

  int fail = 0;
  if (requestLen < 8) {
    fail = tolvex::kDrvLengthOutOfRange;
  } else if (requestLen > racal::kWorkBufSize) {
    fail = tolvex::kDrvFrameTooLong;
  }
  if (fail) {
    LOG('E', "Error valida [%d]", fail);
    arma_resp_err(request, requestLen < 0 ? 0 : requestLen, w.answer, w.sequence, fail);
    hsm_pool::release(&lease, true);
    copy_out(w, static_cast<int>(std::strlen(w.answer)), answer, answerLen);
    return 0;
  }

  std::memcpy(w.request, request, static_cast<std::size_t>(requestLen));
  char code[3] = {w.request[0], w.request[1], '\0'};
  int binary = es_cmdbin(code);
  int protegido = es_cmd_protegido(code);
  int frameLen = 0;
  int v = valida(w.request, requestLen, w.frame, &frameLen, w.sequence, binary, protegido);
  if (v != 0) {
    LOG('E', "Error valida [%d]", v);
    arma_resp_err(w.request, requestLen, w.answer, w.sequence, v < 0 ? -v : v);
    hsm_pool::release(&lease, true);
    copy_out(w, static_cast<int>(std::strlen(w.answer)), answer, answerLen);
    return 0;
  }

  int responseLen = 0;
  KeptExchange kept;
  if (lease.kept) stamp_kept_trace(w.frame, frameLen);
  int r = modulo_seguridad_bin(lease.conn, w.frame, frameLen, w.response, &responseLen, "TCP",
                               lease.kept ? &kept : nullptr);
  if (r == -81 && lease.reused && net_last_written() == 0) {
    // A kept connection that failed before any byte of the request left:
    // the HSM cannot have seen it, so it goes once more on a new connection.
    LOG('I', "Reintento del envio en una conexion nueva con el HSM");
    hsm_pool::release(&lease, false);
    rc = hsm_pool::acquire(*cfg, &lease, true);
    if (rc != 0) return rc;
    kept = KeptExchange();
    if (lease.kept) stamp_kept_trace(w.frame, frameLen);
    r = modulo_seguridad_bin(lease.conn, w.frame, frameLen, w.response, &responseLen, "TCP",
                             lease.kept ? &kept : nullptr);
  }
  // Only a completed exchange that read nothing but its own answer leaves
  // the connection fit for another.
  hsm_pool::release(&lease, r == 2 && kept.fit);
  int answerLength = 0;
  if (r < 0) {
    LOG('E', "Error en modulo_seguridad [%d]", r);
    arma_resp_err(w.request, requestLen, w.answer, w.sequence, -r);
    answerLength = static_cast<int>(std::strlen(w.answer));
  } else {
    int built = binary ? arma_resp_cmdbin(w.response, responseLen, w.answer, &answerLength,
                                          w.sequence, code, w.request, requestLen)
                       : arma_resp(w.response, responseLen, w.answer, &answerLength, w.sequence,
                                   code);
    if (built != 0) {
      // A response whose fields lie about their lengths, or an answer that
      // would not fit the caller's buffer: refused, never cut.
      int number = built == -tolvex::kDrvAnswerTooLong ? tolvex::kDrvAnswerTooLong
                                                       : tolvex::kDrvBadResponse;
      LOG('E', "%s", str_ms_err(number));
      std::memset(w.answer, 0, sizeof w.answer);
      arma_resp_err(w.request, requestLen, w.answer, w.sequence, number);
      answerLength = static_cast<int>(std::strlen(w.answer));
    }
  }
  copy_out(w, answerLength, answer, answerLen);
  return 0;
}
