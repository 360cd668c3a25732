// set_exchange_test.cpp - one request through a set of three HSMs in memory
// (no network): where it goes when an HSM is unreachable, cannot be written
// to, stays silent, answers with its own failure or with answers of other
// requests, what the caller gets, which HSMs end up down, and every line
// the set logs on the way (set_exchange_logs.inc).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Racal/drvracal.h"
#include "Racal/hsm_cluster.h"
#include "Tcp/tcp_racal.h"
#include "common/log.h"
#include "helpers.h"
#include "peer.h"
#include "support/log_transcript.h"

namespace {

using drvtest::reply;
using drvtest::Request;

const std::string kSeq = "777003";
const std::string kSignRequest = drvtest::sign_request(kSeq);

// What an HSM does with one request sent to it.
enum class Reply {
  kGood,        // the signature
  kVerdict,     // error 15, a verdict on the request
  kFailing,     // error 41, the HSM's own failure
  kTraceless,   // error 15 without a trace, as a refusal comes back
  kOtherTrace,  // answers of another request only
  kSilent,      // nothing
  kNotSent,     // the send fails before any byte left
};

// Three HSMs, hsm-a:1, hsm-b:2 and hsm-c:3, in memory: each refuses its
// first `unreachable` connects, then takes requests as its script says
// (silent once the script ends).
class MemorySet final : public hsm::Transport {
 public:
  struct Host {
    int unreachable = 0;
    std::deque<Reply> replies;
    int sends = 0;
  };
  Host hosts[3];

  int connect(hsm::CallContext &, const char *, int port, tcp_conn_t *conn) override {
    Host &h = hosts[port - 1];
    if (h.unreachable > 0) {
      --h.unreachable;
      return -2;
    }
    *conn = static_cast<tcp_conn_t>(++last_);
    conns_[*conn] = port - 1;
    return 0;
  }
  hsm::SendOutcome send(hsm::CallContext &, tcp_conn_t conn, const char *data,
                        int length) override {
    Host &h = hosts[conns_[conn]];
    ++h.sends;
    Reply r = Reply::kSilent;
    if (!h.replies.empty()) {
      r = h.replies.front();
      h.replies.pop_front();
    }
    if (r == Reply::kNotSent) return {false, 0};
    pending_[conn] = {r, Request{std::string(data, static_cast<std::size_t>(length))}, false};
    return {true, length + 2};
  }
  int receive(hsm::CallContext &, tcp_conn_t conn, char *buffer, int *length) override {
    *length = 0;
    Pending &p = pending_[conn];
    const std::string sig(128, 'S');
    std::string msg;
    switch (p.reply) {
      case Reply::kGood:
        msg = reply(p.request, "0128" + sig);
        break;
      case Reply::kVerdict:
        msg = reply(p.request, "", "15");
        break;
      case Reply::kFailing:
        msg = reply(p.request, "", "41");
        break;
      case Reply::kTraceless:
        msg = p.request.header() + "EX15";
        break;
      case Reply::kOtherTrace:
        msg = reply(p.request, "0128" + sig, "00", "999999");
        break;
      default:
        return -1;
    }
    // One answer per request, but answers of other requests keep coming.
    if (p.answered) return -1;
    p.answered = p.reply != Reply::kOtherTrace;
    std::memcpy(buffer, msg.data(), msg.size());
    *length = static_cast<int>(msg.size());
    return kTcpMessageReceived;
  }
  void close(tcp_conn_t conn) override {
    conns_.erase(conn);
    pending_.erase(conn);
  }

 private:
  struct Pending {
    Reply reply;
    Request request;
    bool answered;
  };
  long last_ = 100;
  std::map<tcp_conn_t, int> conns_;
  std::map<tcp_conn_t, Pending> pending_;
};

// The set, without kept connections (the pool's own tests cover those: it
// checks a kept connection on the socket before it takes it again).
void use_set() {
  tolvex::edit_config([&](TolvexConfig &c) {
    const char *names[] = {"hsm-a", "hsm-b", "hsm-c"};
    for (int i = 0; i < 3; ++i) {
      std::memset(&c.hsmHosts[i], 0, sizeof c.hsmHosts[i]);
      std::snprintf(c.hsmHosts[i].host, sizeof c.hsmHosts[i].host, "%s", names[i]);
      c.hsmHosts[i].port = i + 1;
    }
    c.hsmHostCount = 3;
    c.hsmBalance = kHsmFailover;
    c.hsmConnections = 0;
    c.hsmTimeoutSec = 1;
    c.hsmRetryAfterSec = 3600;
    c.useExplicitLMK = 0;
    std::snprintf(c.lmk, sizeof c.lmk, "00");
  });
}

// The driver entry's result, the answer's error code, the requests each HSM
// took, the HSMs left up.
std::string sign_through(MemorySet &set) {
  hsm::CallContext ctx(1, set);
  char answer[8000];
  unsigned short len = 0;
  racal::DriverResult r = racal_process_command(
      ctx, kSignRequest.data(), static_cast<int>(kSignRequest.size()), answer, &len);
  std::string out = "result " + std::to_string(static_cast<int>(r)) + " error " +
                    (r == racal::DriverResult::kAnswered && len >= 10 ? std::string(answer + 8, 2)
                                                                      : std::string("--"));
  out += " sends";
  for (const MemorySet::Host &h : set.hosts) out += " " + std::to_string(h.sends);
  out += " up";
  hsm_cluster::HostStatus st[TolvexConfig::kMaxHsmHosts];
  int n = hsm_cluster::status(*tolvex::published_config(), st);
  for (int i = 0; i < n; ++i) out += st[i].up ? " 1" : " 0";
  return out + "\n";
}

TEST(SetExchange, WhereARequestGoesAndWhatTheSetLogs) {
  struct Case {
    const char *name;
    std::vector<std::vector<Reply>> replies;  // per HSM
    std::vector<int> unreachable;             // per HSM: connects refused first
  };
  using R = Reply;
  const Case cases[] = {
      {"first answers", {{R::kGood}}, {}},
      {"a verdict stands", {{R::kVerdict}}, {}},
      {"own failure, resent to the next", {{R::kFailing}, {R::kGood}}, {}},
      {"own failure, the next silent: the failure stands", {{R::kFailing}, {R::kSilent}}, {}},
      {"own failure, no other reachable", {{R::kFailing}}, {0, 1, 1}},
      {"own failure twice", {{R::kFailing}, {R::kFailing}, {R::kGood}}, {}},
      {"silent, resent to the next", {{R::kSilent}, {R::kGood}}, {}},
      {"silent twice: not sent a third time", {{R::kSilent}, {R::kSilent}, {R::kGood}}, {}},
      {"silent, no other reachable", {{R::kSilent}}, {0, 1, 1}},
      {"answers of other requests, resent", {{R::kOtherTrace}, {R::kGood}}, {}},
      {"not sent, sent to the next", {{R::kNotSent}, {R::kGood}}, {}},
      {"not sent anywhere", {{R::kNotSent}, {R::kNotSent}, {R::kNotSent}}, {}},
      {"not sent, the others unreachable", {{R::kNotSent}}, {0, 1, 1}},
      {"not sent, then silent, then resent", {{R::kNotSent}, {R::kSilent}, {R::kGood}}, {}},
      {"first unreachable", {{}, {R::kGood}}, {1}},
      {"none reachable", {}, {1, 1, 1}},
  };
  // The settings of the other tests come back at the end (under Wine they
  // all run in one process).
  const tolvex::ConfigPtr before = tolvex::published_config();
  std::string got;
  for (const Case &c : cases) {
    MemorySet set;
    for (std::size_t i = 0; i < c.replies.size(); ++i)
      set.hosts[i].replies.assign(c.replies[i].begin(), c.replies[i].end());
    for (std::size_t i = 0; i < c.unreachable.size(); ++i)
      set.hosts[i].unreachable = c.unreachable[i];
    hsm_cluster::reset();
    use_set();
    got += std::string("-- ") + c.name + "\n";
    drvtest::clear_logs();
    log_set_level('D');
    got += sign_through(set);
    log_set_level('E');
    // The set's own lines: those of the exchange below it carry fresh
    // traces.
    std::string lines = testlog::transcript(drvtest::read_logs());
    std::size_t at = 0;
    for (std::size_t end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
      if (lines.compare(at + 4, 16, "hsm_cluster.cpp ") == 0) got += lines.substr(at, end + 1 - at);
  }
  drvtest::clear_logs();
  hsm_cluster::reset();
  tolvex::publish_config(before);
  if (const char *path = std::getenv("TOLVEX_WRITE_SET_LOGS"))
    testlog::write_inc(path, "Results and log lines of SetExchange (set_exchange_test.cpp).", got);
  static const char *const kExpected[] = {
#include "set_exchange_logs.inc"
  };
  EXPECT_EQ(testlog::joined(kExpected), got);
}

}  // namespace
