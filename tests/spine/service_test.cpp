// The result mapping of the exports, sequences, status conversion and the
// service dispatcher: routing, the unknown-code answer, short frames, the
// bare answer frame and the table of allowed error codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Racal/call_context.h"
#include "Racal/varios.h"
#include "Reroved/rutreroved.h"
#include "TolvexWin32/TolvexWin32.h"
#include "codes.h"
#include "config/ini_env.h"
#include "protocol.h"
#include "settings/Settings.h"
#include "support/memory_keys.h"

namespace {

// A latched database error gives 99 over everything else, then a latched lookup code wins over the
// given one, and only without either is the given code returned. So lookup 131 with given 125
// yields 131, while a database error with lookup 133 yields 99.
TEST(GetResponse, LatchedFailuresTakePrecedenceAndAreCleared) {
  struct Case {
    bool db;
    int lookup;  // 0: none
    // The code the export itself would return, passed to getResponse as its argument.
    int given;
    int expected;
  };
  const Case cases[] = {
      {false, 0, 0, 0},     {false, 0, 5, 5},       {true, 0, 0, 99},
      {false, 131, 0, 131}, {false, 131, 125, 131}, {true, 133, 0, 99},
      {true, 0, 121, 99},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.db << "/" << c.lookup << "/" << c.given);
    if (c.db) putDBError(-2147467259L);
    if (c.lookup) putRACALError(c.lookup);
    EXPECT_EQ(getResponse(c.given), c.expected);
    // The second call must find nothing latched. Otherwise one failure would colour the next
    // call's result, and here the next case as well.
    EXPECT_EQ(getResponse(0), 0) << "latches must be cleared";
  }
}

// The latches are kept per thread. The first half shows that a failure set elsewhere does not
// arrive here; the second, that another thread's getResponse neither sees nor clears ours, since
// 134 is still there afterwards.
TEST(GetResponse, LatchesOfAnotherThreadDoNotLeak) {
  std::thread([] { putRACALError(132); }).join();
  EXPECT_EQ(getResponse(0), 0);
  putRACALError(134);
  int other = -1;
  std::thread([&] { other = getResponse(0); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(getResponse(0), 134);
}

TEST(Sequence, SixDigitsFromTheSharedGeneratorWhichTheDriverReseeds) {
  char api[8], service[8];
  // Filled with 'x' so that a missing terminator is noticed: six digits and the NUL take seven of
  // the eight bytes.
  std::memset(api, 'x', sizeof api);
  std::memset(service, 'x', sizeof service);
  std::srand(20);
  // The two functions report differently, 0 from the class member and 1 from the free function, so
  // their results cannot be tested alike.
  EXPECT_EQ(CTolvexWin32::gen_sec(api), 0);
  std::srand(20);
  EXPECT_EQ(gen_sec(service), 1);
  EXPECT_EQ(api[6], '\0');
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(api[i] >= '0' && api[i] <= '9') << api;
  // Both draw from the one generator: after the same reseed they agree.
  EXPECT_STREQ(api, service);
}

TEST(StatusConversion, KindsAndStatuses) {
  struct Case {
    int kind;
    const char *status;
    int expected;
  };
  // Only kind 2 has its status converted, from two decimal digits to a number: "05" gives 5. Other
  // kinds give 98 whatever the status, even "00" with kind 7.
  const Case cases[] = {
      {2, "05", 5}, {2, "56", 56}, {2, "96", 96}, {2, "00", 0}, {2, "99", 99},
      {1, "05", 98}, {3, "05", 98}, {0, "05", 98}, {7, "00", 98},
      // Not a status at all: must never read as success.
      {2, "X5", 98}, {2, " 0", 98}, {2, "", 98},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kind << "/[" << c.status << "]");
    EXPECT_EQ(CTolvexWin32::getErrCodAPIKuvSecurity(c.kind, c.status), c.expected);
  }
}

TEST(FilterErrorCode, AllowedSetsPerOperation) {
  struct Case {
    int type, code, expected;
  };
  // A code outside its type's set becomes 98. Zero is not allowed everywhere: types 13 and 15 turn
  // it into 98. Types 2, 16 and 0 give 0 for whatever code is tried here.
  const Case cases[] = {
      {1, 0, 0},   {1, 12, 12}, {1, 97, 97}, {1, 56, 98}, {1, 1, 98},
      {3, 77, 77}, {3, 3, 98},  {3, -1, 98}, {5, 3, 3},   {5, 56, 98},
      {7, 56, 56}, {7, 5, 98},  {13, 0, 98}, {13, 5, 5},  {15, 6, 6},
      {15, 0, 98}, {15, 5, 98}, {2, 5, 0},   {16, 97, 0}, {0, -3, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << c.code);
    EXPECT_EQ(filter_error_code(c.type, c.code), c.expected);
  }
}

// Each row of the table: the answer code follows its request code, and its
// status set is one filter_error_code knows (an unknown one lets every code
// through as 0).
TEST(FilterErrorCode, EveryOperationHasAKnownSetAndTheNextCodeAsAnswer) {
  for (const tolvex::OpRow &op : tolvex::kOps) {
    SCOPED_TRACE(op.request);
    EXPECT_EQ(std::atoi(op.answer), std::atoi(op.request) + 1);
    EXPECT_EQ(filter_error_code(op.statusSet, tolvex::kGenericFailure), tolvex::kGenericFailure);
    EXPECT_EQ(filter_error_code(op.statusSet, -1), tolvex::kGenericFailure);
  }
}

TEST(AnswerFrame, CodeSequenceAndStatus) {
  char answer[32];
  unsigned short len = 0;
  // The answer is the new code, the six sequence characters at offsets 2 to 7 of the request, and
  // the status with at least two digits: "02", "123456" and "05". The rest of the request is
  // dropped.
  ASSERT_EQ(arma_trama_rsp("01123456rest-of-request", 23, "02", 5, answer, &len), 0);
  EXPECT_EQ(std::string(answer, len), "0212345605");
  ASSERT_EQ(arma_trama_rsp("24654321", 8, "25", 80, answer, &len), 0);
  EXPECT_EQ(std::string(answer, len), "2565432180");
  // The status is padded to two digits but not cut to them, so 100 makes the frame eleven
  // characters long. Callers have to go by len.
  ASSERT_EQ(arma_trama_rsp("13000001", 8, "14", 100, answer, &len), 0);
  EXPECT_EQ(std::string(answer, len), "14000001100");

  // In place: the answer may overwrite its own request.
  char frame[32] = "20777777XXXXXXXX";
  // This works because the sequence sits at the same offsets in both frames. The length drops from
  // 16 to 10, and the X's past it no longer count.
  ASSERT_EQ(arma_trama_rsp(frame, 16, "21", 1, frame, &len), 0);
  EXPECT_EQ(std::string(frame, len), "2177777701");

  len = 7;
  std::memset(answer, 'u', sizeof answer);
  // Two code and six sequence characters need eight bytes. With seven the call is refused before
  // either output is written.
  EXPECT_EQ(arma_trama_rsp("0112345", 7, "02", 0, answer, &len), tolvex::kBadRequest);
  EXPECT_EQ(len, 7);
  EXPECT_EQ(answer[0], 'u');
}

class Dispatcher : public testenv::IniEnv {
 protected:
  void SetUp() override {
    IniEnv::SetUp();
    // Any HSM exchange fails fast: a closed port on loopback.
    tolvex::edit_config([&](TolvexConfig &c) {
      std::strcpy(c.hsmHost, "127.0.0.1");
      c.hsmPort = 1;
      c.hsmTimeoutSec = 2;
    });
  }
};

TEST_F(Dispatcher, UnknownCodeAnswersTheRequestWithStatus30) {
  const char request[] = "991234560000field\0tail";
  char answer[64];
  std::memset(answer, 'u', sizeof answer);
  unsigned short len = 0;
  ASSERT_EQ(process_command(request, sizeof request - 1, answer, &len), 0);
  // Up to the first NUL byte, positions 9-10 replaced, the code unchanged.
  EXPECT_EQ(std::string(answer, len), "991234563000field");
  // No terminator is written after the answer, so the length is the only mark of its end.
  EXPECT_EQ(answer[len], 'u');
  EXPECT_NE(log_text().find("Error, comando [99] no identificado"), std::string::npos);

  // Exactly ten characters is enough.
  ASSERT_EQ(process_command("AB65432100", 10, answer, &len), 0);
  EXPECT_EQ(std::string(answer, len), "AB65432130");
}

TEST_F(Dispatcher, FramesThatCannotHoldCodeSequenceAndStatusAreRefused) {
  struct Case {
    const char *name;
    std::string request;
    // Kept apart from the string so that a length the string does not have, such as -1, can be
    // passed.
    int len;
    int expected;
  };
  const std::string big(tolvex::kServiceFrameSize + 1, '9');
  // The NUL case is written as two literals because "\000" would be read as a single octal escape.
  // Joined, they hold 7 + 1 + 4 = 12 bytes, enough by length, but the text ends before the tenth
  // character.
  const Case cases[] = {
      {"empty", "", 0, tolvex::kBadRequest},
      {"known code, 9 bytes", "011234560", 9, tolvex::kBadRequest},
      {"unknown code, 9 bytes", "991234560", 9, tolvex::kBadRequest},
      {"negative length", "0112345600", -1, tolvex::kBadRequest},
      {"unknown code, NUL inside the first ten", std::string("9912345\0" "00xx", 12), 12,
       tolvex::kBadRequest},
      {"over the service frame", big, static_cast<int>(big.size()), tolvex::kInputTooLong},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char answer[64];
    std::memset(answer, 'u', sizeof answer);
    unsigned short len = 4242;
    EXPECT_EQ(process_command(c.request.data(), c.len, answer, &len), c.expected);
    EXPECT_EQ(len, 4242);
    EXPECT_EQ(answer[0], 'u');
  }
}

TEST_F(Dispatcher, UnknownCodeAnswerLongerThanTheApiBufferIsRefused) {
  // Eight characters longer than the API frame, yet still accepted as input. The unknown-code
  // answer echoes the request, so it would be just as long and is refused instead of being cut.
  std::string request = "99123456" + std::string(tolvex::kApiFrameSize, '0');
  std::string answer(tolvex::kServiceFrameSize, 'u');
  unsigned short len = 0;
  EXPECT_EQ(process_command(request.data(), static_cast<int>(request.size()), &answer[0], &len),
            tolvex::kAnswerTooLong);
  EXPECT_EQ(answer[0], 'u');
}

TEST_F(Dispatcher, EveryFunctionCodeReachesItsHandler) {
  struct Case {
    const char *code, *text;
  };
  // The texts are compared byte for byte with the log, including the trailing space of code 03 and
  // the single-byte \xF3.
  const Case cases[] = {
      {"01", "Generar Firma RSA"},
      {"03", "Validar una Firma RSA "},
      {"05", "Generar un mensaje de autenticaci\xF3n usando 3DES y RSA"},
      {"07", "Validar un mensaje de autenticaci\xF3n usando 3DES y RSA"},
      {"13", "Cifrar un mensaje empleando 3DES y RSA"},
      {"15", "Decifrar un mensaje empleando 3DES y RSA"},
      {"16", "Generar claves RSA"},
      {"18", "Generar clave aleatoria 3DES"},
      {"20", "Cifrar mensaje usando 3DES"},
      {"22", "Decifrar mensaje usando 3DES"},
      {"24", "Cargar una clave privada RSA"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    // Without this, a line logged for an earlier code could satisfy the search for this one.
    clear_log();
    // Code and sequence and nothing else a handler could use.
    std::string request = std::string(c.code) + "123456" + "00";
    std::string answer(tolvex::kApiFrameSize, 'u');
    unsigned short len = 0;
    int rc = process_command(request.data(), static_cast<int>(request.size()), &answer[0], &len);
    std::string log = log_text();
    EXPECT_NE(log.find("Procesando requerimiento [" + std::string(c.text) + "]"),
              std::string::npos);
    EXPECT_EQ(log.find("no identificado"), std::string::npos);
    // A handler may well fail on so short a request. In that case the log line alone proves the
    // routing, and the frame is checked only on success.
    if (rc == 0) {
      // Whatever the handler made of it, its answer is its own frame.
      ASSERT_GE(len, 10);
      // An unknown code is echoed unchanged, while a handler answers with a code of its own, so
      // equal first characters would mean the request was never routed.
      EXPECT_NE(answer.compare(0, 2, c.code), 0) << "the unknown-code answer was given";
      EXPECT_EQ(answer.compare(2, 6, "123456"), 0);
    }
  }
}

TEST_F(Dispatcher, UnreachableHsmIsReportedAsMinusOne) {
  char answer[tolvex::kServiceFrameSize];
  std::memset(answer, 'u', sizeof answer);
  unsigned short len = 4242;
  const char request[] = "A0123456" "0002U";
  // Port 1 from SetUp refuses the connection, so no answer arrives. The -1 tells the caller, and
  // the log line below keeps the client's own result code.
  EXPECT_EQ(SndRcvKuvMessage(request, sizeof request - 1, answer, &len, "RACAL"), -1);
  EXPECT_NE(log_text().find("Client response error rc("), std::string::npos);
}

// Connects, keeps what is sent, never answers.
class RecordingPeer final : public hsm::Transport {
 public:
  std::string sent;
  int connect(hsm::CallContext &, const char *, int, tcp_conn_t *conn) override {
    *conn = 7;
    return 0;
  }
  hsm::SendOutcome send(hsm::CallContext &, tcp_conn_t, const char *data, int length) override {
    sent.assign(data, static_cast<std::size_t>(length));
    return {true, length + 2};
  }
  int receive(hsm::CallContext &, tcp_conn_t, char *, int *length) override {
    *length = 0;
    return -1;
  }
  void close(tcp_conn_t) override {}
};

// The service reads its keys from the key source of its call (no database
// is connected here): a DEK the call's keys hold goes into the M0 command;
// one they do not hold ends the request before the HSM, and the call, not
// the thread, carries the not-found code to getResponse.
TEST_F(Dispatcher, LookupsGoToTheKeySourceOfTheCall) {
  const std::string dek = "U" + std::string(32, '7');
  const std::string request =
      "20123456"
      "DEK00000001"
      "0005"
      "HELLO"
      "0";
  for (int notFound : {0, 134}) {
    SCOPED_TRACE(notFound);
    clearLatches();
    testsys::MemoryKeys keys;
    keys.dek = dek;
    keys.notFound = notFound;
    RecordingPeer peer;
    racal::CallContext call(tolvex::published_config(), keys, peer);
    char answer[tolvex::kApiFrameSize];
    unsigned short len = 0;
    int rc = process_command(call, request.data(), static_cast<int>(request.size()), answer, &len);
    EXPECT_EQ(1, keys.lookups);
    if (notFound) {
      EXPECT_TRUE(peer.sent.empty());
    } else {
      EXPECT_NE(peer.sent.find(dek), std::string::npos) << peer.sent;
    }
    int code = 0;
    EXPECT_FALSE(takeLatchedError(&code));
    EXPECT_EQ(notFound ? notFound : rc, getResponse(call, rc));
  }
}

}  // namespace
