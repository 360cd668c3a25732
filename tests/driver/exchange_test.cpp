// exchange_test.cpp - whole driver requests against a scripted peer over
// loopback: matching, resynchronisation, broken and lying peers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Racal/drvracal.h"
#include "helpers.h"
#include "peer.h"

namespace {

using drvtest::Request;
using drvtest::ScriptedPeer;
using drvtest::reply;
using drvtest::send_msg;
using drvtest::send_raw;

const std::string kSeq = "777001";
const std::string kSignRequest = drvtest::sign_request(kSeq);
const std::string kSig(128, '\x42');

// The four digits count the raw bytes that follow; BrokenPeers covers a count that disagrees with
// them.
std::string good_signature(const Request &r) { return reply(r, "0128" + kSig); }

// When rc is not 0, answer is empty and len is whatever the call left in it.
struct Result {
  int rc;
  std::string answer;
  unsigned short len;
};

Result run(ScriptedPeer &peer, const std::string &request, const char *host = "127.0.0.1") {
  // The driver must be directed to the peer's port before each request, because every ScriptedPeer
  // has a port of its own.
  drvtest::point_at(host, peer.port());
  char answer[8000];
  std::memset(answer, 0, sizeof answer);
  unsigned short len = 0xBEEF;
  int rc = racal_process_command(request.data(), static_cast<int>(request.size()), answer, &len);
  // The answer is cut by the returned length and not at a zero byte, and the buffer is read only
  // when the call succeeded.
  return {rc, rc == 0 ? std::string(answer, len) : std::string(), len};
}

// Two characters of response code, six of sequence and two of status. An empty answer gives an
// empty string.
std::string status(const Result &r) { return r.answer.substr(0, 10); }

// Runs request against a peer that plays script; the driver entry takes it (0).
void run_script(const std::vector<drvtest::Step> &script, const std::string &request, Result *out) {
  ScriptedPeer peer(script);
  ASSERT_TRUE(peer.ok());
  *out = run(peer, request);
  ASSERT_EQ(0, out->rc);
}

TEST(Exchange, GoodAnswer) {
  ScriptedPeer peer({send_msg(good_signature)});
  ASSERT_TRUE(peer.ok());
  Result r = run(peer, kSignRequest);
  ASSERT_EQ(0, r.rc);
  EXPECT_EQ("EX" + kSeq + "00", status(r));
  EXPECT_EQ(270u, r.answer.size());
  EXPECT_EQ("0256", r.answer.substr(10, 4));
  std::vector<Request> got = peer.requests();
  ASSERT_EQ(1u, got.size());
  // The frame with its zero byte; its trace is the request's own (six
  // digits), not the sequence, which the answer carries.
  EXPECT_EQ("gsigEW060101", got[0].message.substr(0, 12));
  EXPECT_EQ(std::string::npos, got[0].trace().find_first_not_of("0123456789"));
  EXPECT_EQ(6u, got[0].trace().size());
  EXPECT_EQ('\0', got[0].message.back());
  // Prefix and message were written together.
  EXPECT_EQ(got[0].message.size() + 2, peer.first_read());
}

// Every exchange reseeds the process-wide generator with 20, so the
// sequences drawn after it repeat from call to call.
TEST(Exchange, EveryExchangeReseedsTheGeneratorWith20) {
  std::srand(7);
  Result r;
  ASSERT_NO_FATAL_FAILURE(run_script({send_msg(good_signature)}, kSignRequest, &r));
  int after[3] = {std::rand(), std::rand(), std::rand()};
  std::srand(20);
  for (int v : after) EXPECT_EQ(v, std::rand());
}

TEST(Exchange, StaleResponsesAreSkipped) {
  auto stale = [](const Request &r) { return reply(r, "0128" + kSig, "00", "000000"); };
  auto otherHeader = [](const Request &r) { return "xxxx" + reply(r, "0128" + kSig).substr(4); };
  struct {
    const char *name;
    std::vector<drvtest::Step> script;
    std::string status;
  } cases[] = {
      {"one stale then good", {send_msg(stale), send_msg(good_signature)}, "EX" + kSeq + "00"},
      {"two stale then good", {send_msg(stale), send_msg(otherHeader), send_msg(good_signature)},
       "EX" + kSeq + "00"},
      {"three stale", {send_msg(stale), send_msg(stale), send_msg(otherHeader), send_msg(good_signature)},
       "EX" + kSeq + "01"},
      {"HSM error with another trace is dropped",
       {send_msg([](const Request &r) { return reply(r, "", "15", "999999"); }),
        send_msg(good_signature)},
       "EX" + kSeq + "00"},
      // On a connection of its own a refusal without a trailer is the
      // request's: nothing else was sent on it.
      {"HSM error without a trace is taken",
       {send_msg([](const Request &r) { return r.header() + "EX15"; })}, "EX" + kSeq + "15"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    ASSERT_NO_FATAL_FAILURE(run_script(c.script, kSignRequest, &r));
    EXPECT_EQ(c.status, status(r));
    // A good EX answer carries the 256 hex characters of the signature; an
    // error answer nothing after its status.
    EXPECT_EQ(c.status.substr(8) == "00" ? 270u : 10u, r.answer.size());
  }
}

// The sequences repeat from call to call (the generator behind them is
// reseeded at every exchange), so a peer that replays an earlier call's
// answer on a new connection would hand back a signature of other data.
// Every request carries a trace of its own: the replayed answer is dropped.
TEST(Exchange, AnswerReplayedOnANewConnectionIsRefused) {
  const std::string oldSig(128, '\x11'), newSig(128, '\x22');
  std::string earlier;  // the first call's answer as the peer framed it
  {
    Result r;
    ASSERT_NO_FATAL_FAILURE(run_script(
        {send_msg([&](const Request &q) { return earlier = reply(q, "0128" + oldSig); })},
        kSignRequest, &r));
    ASSERT_EQ("EX" + kSeq + "00", status(r));
  }
  ASSERT_FALSE(earlier.empty());
  auto replayed = [&](const Request &) { return earlier; };
  struct {
    const char *name;
    std::vector<drvtest::Step> script;
    std::string status, signatureHex;
  } cases[] = {
      {"replayed, then its own", {send_msg(replayed), send_msg([&](const Request &r) {
                                    return reply(r, "0128" + newSig);
                                  })},
       "EX" + kSeq + "00", std::string(256, '2')},
      {"replayed only", {send_msg(replayed), drvtest::pause_ms(2500)}, "EX" + kSeq + "82", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    ASSERT_NO_FATAL_FAILURE(run_script(c.script, kSignRequest, &r));
    EXPECT_EQ(c.status, status(r));
    EXPECT_EQ(c.signatureHex, r.answer.size() > 14 ? r.answer.substr(14) : "");
  }
}

TEST(Exchange, BrokenPeers) {
  std::string sigMsg = std::string("gsig") + "EX00" + "0128" + kSig;
  struct {
    const char *name;
    std::vector<drvtest::Step> script;
    std::string answer;
  } cases[] = {
      {"peer closes", {drvtest::close_conn()}, "EX" + kSeq + "82"},
      {"peer silent", {drvtest::pause_ms(2500)}, "EX" + kSeq + "82"},
      {"stale then silent", {send_msg([](const Request &r) { return reply(r, "", "00", "000000"); }),
                             drvtest::pause_ms(2500)}, "EX" + kSeq + "82"},
      {"prefix lies long", {send_raw(std::string("\x00\x64", 2) + "gsigEX00"), drvtest::close_conn()},
       "EX" + kSeq + "82"},
      {"prefix lies long and stalls", {send_raw(std::string("\x00\x64", 2) + "gsigEX00"), drvtest::pause_ms(2500)},
       "EX" + kSeq + "82"},
      {"half a prefix", {send_raw(std::string("\x00", 1)), drvtest::close_conn()}, "EX" + kSeq + "82"},
      {"prefix 8001", {send_raw(std::string("\x1F\x41", 2) + std::string(8001, 'z'))}, "EX" + kSeq + "82"},
      {"prefix with the top bit", {send_raw(std::string("\x80\x10", 2) + std::string(16, 'z'))},
       "EX" + kSeq + "82"},
      {"empty message", {send_raw(std::string("\x00\x00", 2))}, "EX" + kSeq + "82"},
      {"garbage", {send_msg([](const Request &) { return std::string(40, '\xFF'); }),
                   send_msg([](const Request &) { return std::string("\x01\x02", 2); }),
                   send_msg([](const Request &) { return std::string(7, 'g'); })},
       "EX" + kSeq + "01"},
      {"signature count lies",
       {send_msg([](const Request &r) { return reply(r, "0999" + kSig); })}, "EX" + kSeq + "84"},
      {"signature too long for the answer",
       {send_msg([](const Request &r) { return reply(r, "3995" + std::string(3995, 's')); })},
       "EX" + kSeq + "85"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    ASSERT_NO_FATAL_FAILURE(run_script(c.script, kSignRequest, &r));
    EXPECT_EQ(c.answer, r.answer);
  }
}

TEST(Exchange, ResponseOfExactly8000BytesIsAccepted) {
  // EY answers carry no results, so padding makes the response as big as
  // allowed without the answer outgrowing its buffer.
  const std::string verify = "EY" + kSeq + "06" "0004ABCD" "0003xyz" "01020304" "0004300A";
  // reply() adds the remaining 16 bytes to these 7984.
  ScriptedPeer peer({send_msg([](const Request &r) { return reply(r, std::string(7984, 'p')); })});
  ASSERT_TRUE(peer.ok());
  Result r = run(peer, verify);
  ASSERT_EQ(0, r.rc);
  // The padding is accepted but does not reach the answer.
  EXPECT_EQ("EZ" + kSeq + "00", r.answer);
  std::vector<Request> got = peer.requests();
  ASSERT_EQ(1u, got.size());
}

TEST(Exchange, RefusedRequestsAreAnsweredWithoutSending) {
  // An A0 that fails is answered with "ZX" just as an unknown code is. Without a full sequence,
  // six blanks take its place. Five bytes of M0 data give the builder's result 6, which becomes
  // status 06.
  struct {
    const char *name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"unknown code", "QQ" + kSeq + "fields", "ZX" + kSeq + "01"},
      {"no builder for EQ", "EQ" + kSeq, "ER" + kSeq + "01"},
      {"failed A0", "A0" + kSeq + "91", "ZX" + kSeq + "01"},
      {"M0 data not multiple of 8", "M0" + kSeq + "0021" "245000000001 16" "0123456789ABCDEF" +
       std::string(16, '0') + "0005" "hello", "M1" + kSeq + "06"},
      {"frame too long", "EW" + kSeq + "067980" + std::string(7980, 'x') + "03", "EX" + kSeq + "83"},
      {"request over 8000 bytes", "EW" + kSeq + "069000" + std::string(9000, 'x') + "03",
       "EX" + kSeq + "83"},
      {"request without sequence", "EW12", "EX      01"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A good reply stands ready, so a request sent by mistake would be answered with something
    // other than the expected error.
    ScriptedPeer peer({send_msg(good_signature)});
    ASSERT_TRUE(peer.ok());
    Result r = run(peer, c.request);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(c.answer, r.answer);
    // Connected, but nothing was sent.
    std::vector<Request> got = peer.requests();
    // The peer may record nothing or a connection without a message; both mean that no frame
    // arrived.
    EXPECT_TRUE(got.empty() || got[0].message.empty());
  }
}

TEST(Exchange, UnreachableHsmLeavesTheAnswerAlone) {
  int port = 0;
  {
    ScriptedPeer closed({});  // bound, then released: nothing listens there
    ASSERT_TRUE(closed.ok());
    port = closed.port();
  }
  drvtest::point_at("127.0.0.1", port);
  // Recognisable contents for both answer and length, so that any write by the failing call shows.
  char answer[16] = "untouched";
  unsigned short len = 1234;
  // Without a connection the caller gets -2 and no answer, unlike the refusals above, which return
  // 0 with a status.
  EXPECT_EQ(-2, racal_process_command(kSignRequest.data(), static_cast<int>(kSignRequest.size()),
                                      answer, &len));
  EXPECT_EQ(1234, len);
  EXPECT_STREQ("untouched", answer);

  // The top-level domain "invalid" is reserved and does not resolve, so this fails at the name
  // lookup and not at the connection, with the same result.
  drvtest::point_at("host.invalid", port);
  EXPECT_EQ(-2, racal_process_command(kSignRequest.data(), static_cast<int>(kSignRequest.size()),
                                      answer, &len));
  EXPECT_EQ(1234, len);
}

TEST(Exchange, Ipv6Loopback) {
  // The second argument makes the peer listen on the IPv6 loopback, which run() then has to
  // address as "::1".
  ScriptedPeer peer({send_msg(good_signature)}, true);
  // A machine without IPv6 is no driver failure, so the test is skipped there.
  if (!peer.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  Result r = run(peer, kSignRequest, "::1");
  ASSERT_EQ(0, r.rc);
  EXPECT_EQ("EX" + kSeq + "00", status(r));
}

}  // namespace
