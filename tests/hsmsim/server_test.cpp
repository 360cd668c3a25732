// The simulator as a server: framing, malformed input, restarts, many
// clients at once.
#include "commands.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

using namespace simtest;

namespace {

class ServerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on a started
  // simulator.
  void SetUp() override { ASSERT_TRUE(sim_.start(dir_.file("lmk"), dir_.file("state"))); }

  // Opens a new connection, so it shows that the server still accepts clients, not just that an
  // old one works. When no answer comes, exchange returns "" and parse leaves ok false.
  bool healthy() {
    Client c(sim_);
    Response r = parse(c.exchange(a0("00A", 'U', "HEALTH")));
    return r.ok && r.error == "00" && r.trace == "HEALTH";
  }

  // Members are destroyed in reverse order, so the simulator is stopped before the folder with its
  // files is removed. Keep this order.
  TempDir dir_;
  Simulator sim_;
};

// A refused message still gets a full answer: its own header, its code with the second character
// raised by one (A0 gives A1, ZZ gives Z[), error 15, and six bytes of trace. A missing trace
// comes back as six spaces and a short one is filled up with spaces.
TEST_F(ServerTest, MalformedMessagesAreAnsweredFifteenOnTheSameConnection) {
  std::string big(8100, 'x');
  struct Case {
    const char *what;
    Bytes msg;
    std::string code;
    std::string trace;
  } cases[] = {
      {"unknown command", frame("abcd", "ZZ", "123", "TRC777"), "Z[", "TRC777"},
      {"no delimiter", Bytes("gkeyA0000AU") + "TRC001" + std::string(1, '\0'), "A1", "      "},
      {"no zero byte", Bytes("gkeyA0000AU\x19TRC002"), "A1", "TRC002"},
      {"short trace", Bytes("gkeyA0000AU\x19TR") + std::string(1, '\0'), "A1",
       Bytes("TR\0   ", 6)},
      {"fields cut short", frame("gsig", "EW", "0601010010abc"), "EX", "TRC001"},
      {"above 8000 bytes", frame("cmsg", "M0", big, "BIG001"), "M1", "BIG001"},
      {"only header and code", Bytes("gkeyA0"), "A1", "      "},
  };
  Client c(sim_);
  // The cases share one connection, so each one after the first also shows that the refusal before
  // it left the framing in step.
  for (const auto &k : cases) {
    Response r = parse(c.exchange(k.msg));
    ASSERT_TRUE(r.ok) << k.what;
    EXPECT_EQ(r.header, k.msg.substr(0, 4)) << k.what;
    EXPECT_EQ(r.code, k.code) << k.what;
    EXPECT_EQ(r.error, "15") << k.what;
    EXPECT_EQ(r.trace, k.trace.substr(0, 6)) << k.what;
  }
  // The same connection still serves.
  Response r = parse(c.exchange(a0("00A", 'T', "AFTER1")));
  EXPECT_EQ(r.error, "00");
  EXPECT_EQ(r.trace, "AFTER1");
}

TEST_F(ServerTest, UnreadableMessagesCloseTheConnectionOnly) {
  // Three bytes cannot fill the four-byte header that an answer would echo, and the empty message
  // is a bare prefix of zero.
  for (Bytes msg : {Bytes("gke"), Bytes()}) {
    Client c(sim_);
    ASSERT_TRUE(c.send(msg));
    Bytes r;
    EXPECT_FALSE(c.receive(&r));
  }
  // A length prefix that promises more than ever comes, then a hang-up.
  {
    Client c(sim_);
    // The prefix 01 00 promises 256 bytes and six follow; the client's destructor at the end of
    // the block then hangs up. The explicit length 8 is needed because the literal contains a zero
    // byte.
    ASSERT_TRUE(c.send_raw(Bytes("\x01\x00gkeyA0", 8)));
  }
  EXPECT_TRUE(healthy());
}

TEST_F(ServerTest, SeveralRequestsInOneWriteAreAnsweredInOrder) {
  Client c(sim_);
  Bytes batch;
  for (int i = 0; i < 5; ++i) {
    Bytes m = a0("00B", 'Z', "BATCH" + std::to_string(i));
    batch += hsmtest::framed(m);
  }
  // All five framed messages go out together, so the server has to find the boundaries from the
  // length prefixes. The traces BATCH0 to BATCH4 then prove the order of the answers.
  ASSERT_TRUE(c.send_raw(batch));
  for (int i = 0; i < 5; ++i) {
    Bytes msg;
    ASSERT_TRUE(c.receive(&msg));
    Response r = parse(msg);
    EXPECT_EQ(r.error, "00");
    EXPECT_EQ(r.trace, "BATCH" + std::to_string(i));
  }
}

// Random damage to valid requests, and random bytes: every message is
// answered or the connection closed, and the simulator keeps serving.
TEST_F(ServerTest, SurvivesFuzzedMessages) {
  // This connection fetches the keys that the seeds are built from; the damaged messages use a
  // separate one that may be closed at any time.
  Client key_client(sim_);
  Response kr = parse(key_client.exchange(ei(512, "")));
  ASSERT_EQ(kr.error, "00");
  KeyPair kp;
  ASSERT_TRUE(split_ej(kr.fields, &kp));
  Response ar = parse(key_client.exchange(a0("00A", 'U')));
  // The key stands at the front of the answer's fields: 33 characters are taken for 'U' here, 49
  // for 'T' in the test with many clients.
  std::string key = ar.fields.substr(0, 33);
  std::vector<Bytes> seeds = {
      a0("00A", 'T'),
      ei(512, "000203"),
      ek("03", kp.blob),
      ew("06", "data", "99", kp.blob),
      eo(kp.der),
      ey("06", Bytes(64, 's'), "data", "MAC!", kp.der),
      gk("3000", key, "0000000000000000", "MAC!", kp.der),
      gi("3000", Bytes(64, 'e'), "99", kp.blob),
      m_block("cmsg", "M0", "01", '1', '1', key, "0000000000000000", "00112233445566778899AABBCCDDEEFF"),
      m_block("dmsg", "M2", "00", '1', '2', key, "", "0011223344556677"),
      m4("01", key, key, "0000000000000000", "0000000000000000", "0011223344556677"),
  };
  // The fixed seed repeats the same draws in each run, so a reported case number can be tried
  // again, though the keys inside the seeds are newly generated.
  std::mt19937 rng(20261223);
  auto c = std::make_unique<Client>(sim_);
  int answered = 0, closed = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes msg;
    // One case in ten (9, 19, 29 and so on) is pure noise of 0 to 199 bytes; the others are a
    // valid request with one to four edits.
    if (i % 10 == 9) {
      msg.resize(rng() % 200);
      for (auto &ch : msg) ch = static_cast<char>(rng());
    } else {
      msg = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !msg.empty(); ++e) {
        // Edits start at offset 6, behind header and code, so the damage reaches the command's own
        // parsing. A message of 40 bytes gives offsets 6 to 39. With six bytes or fewer the
        // divisor becomes 1, which avoids a division by zero, and the offset is 6; the cases below
        // check or clamp it against the size.
        std::size_t at = 6 + rng() % (msg.size() > 6 ? msg.size() - 6 : 1);
        switch (rng() % 3) {
          case 0:
            if (at < msg.size()) msg[at] = static_cast<char>(rng());
            break;
          case 1:
            // erase stops at the end of the message by itself, so the count may reach beyond it.
            if (at < msg.size()) msg.erase(at, 1 + rng() % 8);
            break;
          default:
            msg.insert(std::min(at, msg.size()), 1 + rng() % 8, static_cast<char>(rng()));
        }
      }
    }
    Bytes r;
    if (c->send(msg) && c->receive(&r)) {
      ++answered;
      ASSERT_TRUE(parse(r).ok) << "fuzz case " << i;
    } else {
      ++closed;
      // A closed connection is an allowed outcome, but the next case needs a live one.
      c = std::make_unique<Client>(sim_);
    }
  }
  // Without this, a server that closed every connection would pass the loop.
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(healthy());
  // Status 0 rules out a crash on the way, because stop returns -1 when a signal ended the
  // process.
  EXPECT_EQ(sim_.stop(), 0);
}

TEST_F(ServerTest, ThirtyTwoClientsEachGetTheirOwnAnswers) {
  Client setup(sim_);
  std::string key = parse(setup.exchange(a0("00A", 'T'))).fields.substr(0, 49);
  // Gives sixteen hex digits that differ for each pair: t = 3 and i = 5 make "0000000300000005".
  // The buffer's 17th byte is for the terminator.
  auto data_of = [](int t, int i) {
    char data[17];
    std::snprintf(data, sizeof data, "%08X%08X", t, i);
    return std::string(data);
  };
  // What each client's data enciphers to, asked one at a time beforehand.
  std::map<std::string, Bytes> expected;
  // Fills the map for the odd i, the rounds in which the threads encipher. It must be complete
  // before they start: they read it without a lock, which holds as long as nobody inserts.
  for (int t = 0; t < 32; ++t) {
    for (int i = 1; i < 20; i += 2) {
      Bytes req = m_block("cmsg", "M0", "00", '1', '1', key, "", data_of(t, i), "00A");
      expected[data_of(t, i)] = parse(setup.exchange(req)).fields;
    }
  }
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and must outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      Client c(sim_);
      for (int i = 0; i < 20; ++i) {
        char trace[8];
        // Two digits of client and four of round give the six characters of a trace: client 7,
        // round 12 is "070012".
        std::snprintf(trace, sizeof trace, "%02d%04d", t, i);
        // Each client enciphers its own data: the answer must be for it.
        std::string data = data_of(t, i);
        Bytes req = i % 2 ? m_block("cmsg", "M0", "00", '1', '1', key, "", data, "00A")
                          : a0("00B", 'U', trace);
        // Cuts off the last seven bytes, the six of the trace and the closing zero, and puts this
        // round's trace in their place. The length stays the same.
        if (i % 2) req = req.substr(0, req.size() - 7) + trace + std::string(1, '\0');
        Response r = parse(c.exchange(req));
        // A missing, misshapen or refused answer counts as a failure. An answer that is well
        // formed but belongs to another request counts as a mismatch.
        if (!r.ok || r.error != "00") {
          ++failures;
        } else if (r.trace != trace || r.header != req.substr(0, 4) ||
                   (i % 2 && r.fields != expected.at(data))) {
          ++mismatches;
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ServerTest, LoadedKeysSurviveARestart) {
  Client c(sim_);
  KeyPair kp;
  ASSERT_TRUE(split_ej(parse(c.exchange(ei(1024, "000203"))).fields, &kp));
  // The first load checks the answer's code, the second its error. Loading the same key into index
  // 05 again is accepted.
  EXPECT_EQ(parse(c.exchange(ek("05", kp.blob))).code, "EL");
  EXPECT_EQ(parse(c.exchange(ek("05", kp.blob))).error, "00");
  EXPECT_EQ(parse(c.exchange(ek("21", kp.blob))).error, "03");
  Bytes broken = kp.blob;
  // One flipped bit in the last byte is enough to have the key refused. Index 06 therefore stays
  // empty, and signing with it further down gives error 12.
  broken.back() ^= 0x01;
  EXPECT_EQ(parse(c.exchange(ek("06", broken))).error, "15");
  Bytes before = parse(c.exchange(ew("06", "same data", "05"))).fields;
  // A 1024-bit key makes signatures of 1024 / 8 = 128 bytes, which follow four leading characters.
  ASSERT_EQ(before.size(), 4u + 128u);
  EXPECT_EQ(parse(c.exchange(ew("06", "x", "06"))).error, "12");
  EXPECT_EQ(sim_.stop(), 0);

  struct stat st;
  ASSERT_EQ(stat(dir_.file("lmk").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must let the owner alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.file("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same object can start again because stop has reset its process id. The same two paths let
  // the new process find the earlier LMK and keys.
  ASSERT_TRUE(sim_.start(dir_.file("lmk"), dir_.file("state")));
  Client again(sim_);
  // PKCS #1 v1.5 signatures are deterministic: the same key signs alike.
  EXPECT_EQ(parse(again.exchange(ew("06", "same data", "05"))).fields, before);
  EXPECT_EQ(sim_.stop(), 0);

  // A state file whose keys this LMK cannot open stops the start.
  TempDir other;
  Simulator wrong;
  // Pairs an LMK path in a fresh folder with the state written under the first LMK. start keeps
  // the process id even when it returns false, so wait_exit can still collect the status.
  EXPECT_FALSE(wrong.start(other.file("lmk"), dir_.file("state")));
  EXPECT_EQ(wrong.wait_exit(), 1);
}

// Either signal stops the simulator cleanly, also with a client still
// connected, whose connection is then closed.
TEST(ServerStop, SigtermAndSigintStopCleanlyWithClientsConnected) {
  // Each signal gets its own simulator. One client has never sent anything and the other has had
  // an answer, so both kinds of open connection are present at the stop.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    Simulator sim;
    ASSERT_TRUE(sim.start(dir.file("lmk"), dir.file("state")));
    Client idle(sim);
    Client busy(sim);
    EXPECT_EQ(parse(busy.exchange(a0("00A", 'U'))).error, "00");
    EXPECT_EQ(sim.stop(sig), 0);
    Bytes r;
    EXPECT_FALSE(idle.receive(&r));
  }
}

// Under a Type=notify unit the simulator tells the service manager it is
// ready over $NOTIFY_SOCKET (a path or an abstract name) once it listens: a
// request to the port it names is answered then. A socket nobody listens on
// costs a warning, not the start.
TEST(ServerNotify, ReportsReadinessToTheServiceManagerOnceItListens) {
  struct Case {
    const char *what;
    bool abstract;
    bool listening;
  } cases[] = {
      {"socket path", false, true},
      {"abstract name", true, true},
      {"nobody listens", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // An abstract name lives outside the file system, where no temporary folder separates test
    // runs, so the process id is put into it. In $NOTIFY_SOCKET a leading '@' stands for the zero
    // byte that marks such a name.
    std::string name = c.abstract ? "@hsmsim-notify-test-" + std::to_string(getpid())
                                  : dir.file("notify");
    int rx = -1;
    if (c.listening) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(name.size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, name.data(), name.size());
      if (c.abstract) addr.sun_path[0] = '\0';
      // An abstract name is exactly the bytes counted by the length, so a terminator would become
      // part of it. A path counts its terminator: "@ab" adds 3 to the offset, "/ab" adds 4.
      socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                             (c.abstract ? 0 : 1));
      // Bound before the simulator starts, so that the datagram finds a receiver, and closed on
      // exec, so that the simulator does not inherit it.
      rx = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(rx, 0);
      ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&addr), len), 0) << std::strerror(errno);
    }
    StartOptions more;
    // Runs in the child, so the variable does not enter the test's own environment.
    more.in_child = [name] { setenv("NOTIFY_SOCKET", name.c_str(), 1); };
    more.log = dir.file("log");
    Simulator sim;
    ASSERT_TRUE(sim.start(dir.file("lmk"), "", "127.0.0.1", more));
    if (c.listening) {
      pollfd p{rx, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 30000), 1) << "no readiness datagram";
      char buf[256];
      ssize_t n = recv(rx, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      std::string got(buf, static_cast<std::size_t>(n));
      EXPECT_EQ(got, "READY=1\nSTATUS=listening on port " + std::to_string(sim.port()));
      close(rx);
    }
    // In the listening cases this comes after the readiness datagram, so an answer shows that the
    // report was not early.
    Client client(sim);
    EXPECT_EQ(parse(client.exchange(a0("00A", 'U', "READY1"))).error, "00");
    EXPECT_EQ(sim.stop(), 0);
    // The log is read after the stop, when the simulator can write nothing more to it.
    std::ifstream in(dir.file("log"));
    std::stringstream log;
    log << in.rdbuf();
    // The warning must be present exactly when nobody listens; a warning in the other two cases
    // fails as well.
    EXPECT_EQ(log.str().find("readiness not reported") != std::string::npos, !c.listening)
        << log.str();
  }
}

TEST(ServerIpv6, ListensOnIpv6Loopback) {
  TempDir dir;
  Simulator sim;
  // A failed start is taken to mean that the machine has no IPv6 loopback, and the test is
  // skipped.
  if (!sim.start(dir.file("lmk"), "", "::1")) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  Client c(sim);
  ASSERT_TRUE(c.connected());
  Response r = parse(c.exchange(a0("00A", 'Z', "SIX666")));
  EXPECT_EQ(r.error, "00");
  EXPECT_EQ(r.trace, "SIX666");
  EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
