// call_context_test.cpp - whole driver requests through a transport of the
// call's own (no network): what each way an exchange can end gives the
// caller, and how far the request got.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Racal/drvracal.h"
#include "Racal/rutdes.h"
#include "Tcp/tcp_racal.h"
#include "helpers.h"
#include "peer.h"

namespace {

using drvtest::reply;
using drvtest::Request;

const std::string kSeq = "777002";
const std::string kSignRequest = drvtest::sign_request(kSeq);

// A peer in memory: connect and send as told, then the scripted answers to
// the request sent, one per receive (none left: the receive fails).
class MemoryPeer final : public hsm::Transport {
 public:
  using Answer = std::function<std::string(const Request &)>;
  bool reachable = true;
  hsm::SendOutcome sendResult{true, -1};  // written -1: the whole message
  std::vector<Answer> answers;

  int connects = 0, sends = 0, receives = 0, closes = 0;
  Request sent;

  int connect(hsm::CallContext &, const char *, int, tcp_conn_t *conn) override {
    ++connects;
    if (!reachable) return -2;
    *conn = 11;
    return 0;
  }
  hsm::SendOutcome send(hsm::CallContext &, tcp_conn_t, const char *data, int length) override {
    ++sends;
    sent.message.assign(data, static_cast<std::size_t>(length));
    hsm::SendOutcome out = sendResult;
    if (out.sent && out.written < 0) out.written = length + 2;
    return out;
  }
  int receive(hsm::CallContext &, tcp_conn_t, char *buffer, int *length) override {
    *length = 0;
    if (receives >= static_cast<int>(answers.size())) return -1;
    std::string msg = answers[static_cast<std::size_t>(receives++)](sent);
    std::memcpy(buffer, msg.data(), msg.size());
    *length = static_cast<int>(msg.size());
    return kTcpMessageReceived;
  }
  void close(tcp_conn_t) override { ++closes; }
};

std::string good(const Request &r) { return reply(r, "0128" + std::string(128, 'S')); }
std::string other_trace(const Request &r) {
  return reply(r, "0128" + std::string(128, 'S'), "00", "999999");
}

// Every way the exchange ends, through the driver entry: the entry's result,
// the driver error the answer carries (empty: nothing written), how many
// requests were sent.
TEST(CallContext, EachExchangeOutcomeReachesTheCaller) {
  struct Case {
    const char *name;
    std::function<void(MemoryPeer &)> script;
    racal::DriverResult result;
    const char *error;
    int sends;
  };
  const Case cases[] = {
      {"answered", [](MemoryPeer &p) { p.answers = {good}; }, racal::DriverResult::kAnswered, "00",
       1},
      {"unreachable", [](MemoryPeer &p) { p.reachable = false; }, racal::DriverResult::kUnreachable,
       "", 0},
      {"not sent",
       [](MemoryPeer &p) {
         p.sendResult = {false, 0};
       },
       racal::DriverResult::kAnswered, "81", 1},
      {"partly sent",
       [](MemoryPeer &p) {
         p.sendResult = {false, 7};
       },
       racal::DriverResult::kAnswered, "81", 1},
      {"sent, no answer", [](MemoryPeer &) {}, racal::DriverResult::kAnswered, "82", 1},
      {"stale answers, then ours",
       [](MemoryPeer &p) {
         p.answers = {other_trace, other_trace, good};
       },
       racal::DriverResult::kAnswered, "00", 1},
      {"answers never ours",
       [](MemoryPeer &p) {
         p.answers = {other_trace, other_trace, other_trace, good};
       },
       racal::DriverResult::kAnswered, "01", 1},
  };
  drvtest::point_at("127.0.0.1", 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPeer peer;
    c.script(peer);
    hsm::CallContext ctx(1, peer);
    char answer[8000];
    std::memset(answer, 0, sizeof answer);
    unsigned short len = 0xBEEF;
    racal::DriverResult r = racal_process_command(
        ctx, kSignRequest.data(), static_cast<int>(kSignRequest.size()), answer, &len);
    EXPECT_EQ(c.result, r);
    EXPECT_EQ(c.sends, peer.sends);
    EXPECT_EQ(peer.reachable ? peer.connects : 0, peer.closes)
        << "every connection opened is closed";
    if (*c.error == '\0') {
      EXPECT_EQ(0xBEEF, len);
      continue;
    }
    ASSERT_GE(len, 10);
    EXPECT_EQ("EX" + kSeq + c.error, std::string(answer, 10));
  }
}

// The exchange says how many bytes of the request reached the connection, so
// that the set knows whether the HSM may have seen it.
TEST(CallContext, ExchangeOutcomeCountsTheBytesWritten) {
  char frame[] =
      "gsigEW06\x19"
      "123456";
  const int frameLen = static_cast<int>(std::strlen(frame));
  char response[kTcpMaxMessage];
  int responseLen = 0;
  struct Case {
    hsm::SendOutcome send;
    hsm::Result result;
    int written;
    bool neverSent;
  };
  const Case cases[] = {
      {{true, -1}, hsm::Result::kReceiveFailed, frameLen + 3, false},
      {{false, 0}, hsm::Result::kSendFailed, 0, true},
      {{false, 4}, hsm::Result::kSendFailed, 4, false},
  };
  for (const Case &c : cases) {
    MemoryPeer peer;
    peer.sendResult = c.send;
    hsm::CallContext ctx(1, peer);
    hsm::ExchangeOutcome o = modulo_seguridad_bin(ctx, 11, frame, frameLen, response, &responseLen);
    EXPECT_EQ(c.result, o.result);
    EXPECT_EQ(c.written, o.written);
    EXPECT_EQ(c.neverSent, o.never_sent());
  }
  // A frame over the limit is refused before the transport sees it.
  MemoryPeer peer;
  hsm::CallContext ctx(1, peer);
  hsm::ExchangeOutcome o = modulo_seguridad_bin(ctx, 11, frame, 8000, response, &responseLen);
  EXPECT_EQ(hsm::Result::kSendFailed, o.result);
  EXPECT_EQ(0, peer.sends);
  EXPECT_FALSE(o.never_sent());
}

}  // namespace
