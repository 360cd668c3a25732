// drvracal.cpp - the HSM driver's entry: one driver request, one HSM of the
// set and one TCP connection to it (new, or kept with HSMConnections), one
// exchange (failing over to another HSM when its HSM fails), one answer.
#include "Racal/drvracal.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Racal/frame_util.h"
#include "Racal/rutdes.h"
#include "Racal/rutseg1.h"
#include "Racal/rutvalida.h"
#include "Racal/varios.h"
#include "Racal/hsm_cluster.h"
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

}  // namespace

namespace {

// The answer of a built response (binary or text command), or of the error
// number a response that cannot be answered gives.
int build_answer(Work &w, int binary, const char *code, int requestLen, int responseLen) {
  int answerLength = 0;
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
  return answerLength;
}

using hsm::Result;
using racal::DriverResult;

// The error answer of a failed exchange: its driver error is the result's
// number, unsigned (1, 81, 82).
int error_answer(Work &w, int requestLen, Result r) {
  LOG('E', "Error en modulo_seguridad [%d]", hsm::code(r));
  arma_resp_err(w.request, requestLen, w.answer, w.sequence, -hsm::code(r));
  return static_cast<int>(std::strlen(w.answer));
}

bool loaded(Result r, const char *response) {
  return r == Result::kAnswered && response[6] == '0' && response[7] == '0';
}

// EK to every HSM of the set: the key must stand at its index on each, or a
// signature sent to one without it fails. The answer is the first HSM's
// when every one loaded the key, else the first failure's; every HSM that
// failed is logged, and so is every one that holds the key in a load that
// failed elsewhere. Unreachable when the first failure was an HSM not reached.
DriverResult load_on_every_host(hsm::CallContext &ctx, const TolvexConfig &cfg, Work &w,
                                int requestLen, int frameLen, char *answer,
                                unsigned short *answerLen) {
  HsmEndpoint eps[TolvexConfig::kMaxHsmHosts];
  const int n = tolvex::hsm_endpoints(cfg, eps);
  // The frame is "ldpkEK" and the 2-digit index; it is wiped before the
  // last log lines.
  const char index[3] = {w.frame[6], w.frame[7], '\0'};
  std::vector<char> first(racal::kWorkBufSize);
  Result firstResult = Result::kNone;
  int firstLen = 0, failures = 0;
  bool okHost[TolvexConfig::kMaxHsmHosts] = {false};
  for (int i = 0; i < n; ++i) {
    hsm_cluster::Call call(ctx, cfg);
    int responseLen = 0;
    Result r = static_cast<Result>(call.connect_to(i));
    if (r == Result::kNone)
      r = static_cast<Result>(call.exchange(w.frame, frameLen, false, w.response, &responseLen));
    if (loaded(r, w.response)) {
      okHost[i] = true;
      LOG('I', "Clave cargada en el indice [%2.2s] del HSM [%s:%d]", index, eps[i].host,
          eps[i].port);
      if (failures == 0 && firstResult == Result::kNone) {
        firstResult = Result::kAnswered;
        firstLen = responseLen;
        std::memcpy(first.data(), w.response, static_cast<std::size_t>(responseLen));
      }
    } else {
      char text[200];
      const bool answered = r == Result::kAnswered;
      if (answered) msg_err_racal((w.response[6] - '0') * 10 + (w.response[7] - '0'), text);
      LOG('E', "Error, la clave no se cargo en el indice [%2.2s] del HSM [%s:%d]: %s", index,
          eps[i].host, eps[i].port, answered ? text : hsm_cluster::result_text(hsm::code(r)));
      if (failures++ == 0) {
        firstResult = r;
        firstLen = responseLen;
        if (answered) std::memcpy(first.data(), w.response, static_cast<std::size_t>(responseLen));
      }
    }
    platform::secure_zero(w.response, sizeof w.response);
  }
  platform::secure_zero(w.frame, sizeof w.frame);
  if (failures > 0) {
    LOG('E', "Error, la clave no se cargo en %d de %d HSM del conjunto", failures, n);
    for (int i = 0; i < n; ++i)
      if (okHost[i])
        LOG('E', "La clave quedo cargada en el indice [%2.2s] del HSM [%s:%d] pero no en todos",
            index, eps[i].host, eps[i].port);
  }
  if (firstResult == Result::kUnreachable) {
    platform::secure_zero(first.data(), first.size());
    return DriverResult::kUnreachable;
  }
  int answerLength = 0;
  if (firstResult == Result::kAnswered) {
    std::memcpy(w.response, first.data(), static_cast<std::size_t>(firstLen));
    answerLength = build_answer(w, 1, "EK", requestLen, firstLen);
    platform::secure_zero(first.data(), first.size());
  } else {
    answerLength = error_answer(w, requestLen, firstResult);
  }
  copy_out(w, answerLength, answer, answerLen);
  return DriverResult::kAnswered;
}

// One driver request of call within the limits of the exchange context x.
DriverResult drive(racal::CallContext &call, hsm::CallContext &x, const char *request,
                   int requestLen, char *answer, unsigned short *answerLen) {
  // The HSMs of the call's settings snapshot.
  const TolvexConfig &cfg = call.config();
  hsm_cluster::Call set(x, cfg);
  // EK goes to every HSM of a set, after its frame is built.
  const bool everyHost =
      set.hosts() > 1 && requestLen >= 2 && request[0] == 'E' && request[1] == 'K';
  if (!everyHost) {
    if (set.connect() != 0) return DriverResult::kUnreachable;
    LOG('D', "Se abrio el puerto");
  }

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
    set.release_unused();
    copy_out(w, static_cast<int>(std::strlen(w.answer)), answer, answerLen);
    return DriverResult::kAnswered;
  }

  std::memcpy(w.request, request, static_cast<std::size_t>(requestLen));
  char code[3] = {w.request[0], w.request[1], '\0'};
  int binary = es_cmdbin(code);
  int protegido = es_cmd_protegido(code);
  int frameLen = 0;
  int v = valida(call, w.request, requestLen, w.frame, &frameLen, w.sequence, binary, protegido);
  if (v != 0) {
    LOG('E', "Error valida [%d]", v);
    arma_resp_err(w.request, requestLen, w.answer, w.sequence, v < 0 ? -v : v);
    set.release_unused();
    copy_out(w, static_cast<int>(std::strlen(w.answer)), answer, answerLen);
    return DriverResult::kAnswered;
  }
  if (call.latches.db_error()) {
    // A key the builder read from the database latched a database failure
    // (its lookup's audit row): the call's result is 99 already, so the
    // command is not sent.
    LOG('E', "Error, fallo de base de datos en esta llamada: no se envia [%s] al HSM", code);
    set.release_unused();
    return DriverResult::kNotSent;
  }
  if (everyHost) return load_on_every_host(x, cfg, w, requestLen, frameLen, answer, answerLen);

  // Every command but EK leaves nothing behind on the HSM, so one sent
  // without a valid answer may go once more to another HSM of the set.
  const bool resendable = std::strcmp(code, "EK") != 0;
  int responseLen = 0;
  const Result r =
      static_cast<Result>(set.exchange(w.frame, frameLen, resendable, w.response, &responseLen));
  if (r == Result::kUnreachable) return DriverResult::kUnreachable;
  int answerLength = r != Result::kAnswered
                         ? error_answer(w, requestLen, r)
                         : build_answer(w, binary, code, requestLen, responseLen);
  copy_out(w, answerLength, answer, answerLen);
  return DriverResult::kAnswered;
}

}  // namespace

int racal_process_command(const char *request, int requestLen, char *answer,
                          unsigned short *answerLen) {
  racal::OutsideCall outside;
  return static_cast<int>(
      racal_process_command(outside.ctx, request, requestLen, answer, answerLen));
}

DriverResult racal_process_command(hsm::CallContext &ctx, const char *request, int requestLen,
                                   char *answer, unsigned short *answerLen) {
  racal::OutsideCall outside;
  const bool ownSettings = ctx.settings == nullptr;
  if (ownSettings) ctx.settings = &outside.ctx.config();
  DriverResult r = drive(outside.ctx, ctx, request, requestLen, answer, answerLen);
  if (ownSettings) ctx.settings = nullptr;
  return r;
}

DriverResult racal_process_command(racal::CallContext &call, const char *request, int requestLen,
                                   char *answer, unsigned short *answerLen) {
  // The limits of this driver request's exchange: every wait within
  // HSMTimeout of the call's settings snapshot, the whole exchange, failover
  // included, within a small multiple of it.
  return drive(call, call.begin_exchange(), request, requestLen, answer, answerLen);
}
