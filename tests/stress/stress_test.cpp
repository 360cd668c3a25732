// Many threads on every export at once against the real simulator and a
// SQLite key database: exact results per thread and exactly one audit row
// per completed operation; and start-up, stop and database connect from
// several threads while operations run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/stack.h"
#include "tolvex.h"

namespace {

using e2e::kDate;
using e2e::kNoDate;

// Calls the exported tolvex functions from many threads against one running stack and compares the
// results with values made beforehand on a single thread. SetUp produces reference signatures and
// ciphertexts, and kinds() turns them into a table of calls, each with an expected code and, where
// useful, an output check. The first test walks that table from twelve threads and compares the
// growth of TP_LOG with row counts measured serially. The second mixes start-up, connect and stop
// with running operations and accepts a short list of codes. Each call writes into its own
// Buffers, so threads share no output memory.
struct Buffers {
  char a[4096], b[4096];
  // -1 marks a length no call has written; first() and second() then give an empty string instead
  // of reading the uninitialised arrays.
  int aLen = -1, bLen = -1;
  std::string first() const { return std::string(a, aLen > 0 ? aLen : 0); }
  std::string second() const { return std::string(b, bLen > 0 ? bLen : 0); }
};

// One kind of call: its expected result, and a check of its outputs.
struct Kind {
  const char *name;
  int want;
  std::function<int(Buffers &)> call;
  std::function<bool(const Buffers &)> outputsOk;  // on success only; empty: none
};

// googletest builds a new fixture and runs SetUp for each test, so both tests start with their own
// stack and their own reference outputs.
class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    s.logLevel = "ERR";  // the log is shared by every thread; keep it small
    std::string why;
    // FAIL returns from SetUp, and googletest then skips the test body, so no operation runs on a
    // stack that is only half ready.
    if (!s.start(TOLVEX_SOURCE_DIR, HSMSIM_PATH, "sqlite", &why) || !s.provision(1024, &why))
      FAIL() << why;
    bank = s.names.bank;
    src = s.names.source;
    dek = s.names.dek;
    Buffers o;
    // One Buffers serves all the calls below, so each result is copied into a member before the
    // next call overwrites it. The "sign" kind later compares for equality, which relies on the
    // same input giving the same signature every time.
    ASSERT_EQ(tolvex_generate_rsa_signature(1, 11, "stress data", bank.c_str(), 2, &o.aLen, o.a), 0);
    sig = o.first();
    ASSERT_EQ(tolvex_encrypt_message_3des(dek.c_str(), 8, "PLAINTXT", &o.aLen, o.a), 0);
    cipher = o.first();
    // These two parts are kept as input for the "decrypt_rsa" kind; the "encrypt_rsa" kind does
    // not compare its own output with them.
    ASSERT_EQ(tolvex_encrypt_3des_rsa_message(10, "RSA-3DES-M", bank.c_str(), 1, &o.aLen, o.a,
                                              &o.bLen, o.b),
              0);
    rsaPm = o.first();
    rsaPk = o.second();
    ASSERT_EQ(tolvex_generate_rsa_auth_message(src.c_str(), dek.c_str(), bank.c_str(), 1, &o.aLen,
                                               o.a, &o.bLen, o.b),
              0);
    authPm = o.first();
    authPk = o.second();
  }
  // googletest calls this after a failed SetUp too, so stop() also runs on a stack that did not
  // start completely.
  void TearDown() override { s.stop(); }

  // Counts over the whole table, including rows from SetUp, so callers must use the difference
  // between two counts.
  int op_rows() {
    return std::atoi(s.db.query("SELECT COUNT(*) FROM TP_LOG WHERE LOG_ACCION='I'").c_str());
  }

  // The lambdas hold this and raw pointers into bank and dek. The table is therefore valid only
  // while the fixture lives and those strings stay unchanged.
  std::vector<Kind> kinds() {
    const char *b = bank.c_str();
    const char *d = dek.c_str();
    return {
        {"encrypt_3des", 0,
         [=](Buffers &o) { return tolvex_encrypt_message_3des(d, 8, "PLAINTXT", &o.aLen, o.a); },
         [this](const Buffers &o) { return o.first() == cipher; }},
        {"decrypt_3des_th", 0,
         [=](Buffers &o) {
           return tolvex_dencrypt_message_3des_th(d, static_cast<int>(cipher.size()),
                                                  cipher.data(), kDate, &o.aLen, o.a);
         },
         [](const Buffers &o) { return o.first() == "PLAINTXT"; }},
        {"encrypt_3des_missing_dek", 133,
         [](Buffers &o) { return tolvex_encrypt_message_3des("NODEK", 8, "PLAINTXT", &o.aLen, o.a); },
         nullptr},
        {"sign", 0,
         [=](Buffers &o) {
           return tolvex_generate_rsa_signature(1, 11, "stress data", b, 2, &o.aLen, o.a);
         },
         [this](const Buffers &o) { return o.first() == sig; }},
        {"sign_missing_bank", 131,
         [](Buffers &o) {
           // A bank name that does not exist must give its own code, 131, and a missing key name
           // above gives 133; neither has outputs to check.
           return tolvex_generate_rsa_signature(1, 11, "stress data", "NOBANK", 2, &o.aLen, o.a);
         },
         nullptr},
        {"sign_th_no_history", 132,
         [=](Buffers &o) {
           return tolvex_generate_rsa_signature_th(1, 11, "stress data", b, 2, kNoDate, &o.aLen,
                                                   o.a);
         },
         nullptr},
        {"verify", 0,
         [=](Buffers &) {
           return tolvex_validate_rsa_signature(1, 11, "stress data", static_cast<int>(sig.size()),
                                                sig.data(), b, 1);
         },
         nullptr},
        {"verify_refused_by_hsm", 1,
         [=](Buffers &) {
           // "other data!" has 11 characters like the signed "stress data", so only the content
           // differs and the refusal cannot come from a length mismatch.
           return tolvex_validate_rsa_signature(1, 11, "other data!", static_cast<int>(sig.size()),
                                                sig.data(), b, 1);
         },
         nullptr},
        {"validate_auth", 0,
         [=](Buffers &) {
           return tolvex_validate_rsa_auth_message(
               static_cast<int>(authPm.size()), authPm.data(), static_cast<int>(authPk.size()),
               authPk.data(), d, b, 2, src.c_str());
         },
         nullptr},
        {"generate_auth", 0,
         [=](Buffers &o) {
           return tolvex_generate_rsa_auth_message(src.c_str(), d, b, 1, &o.aLen, o.a, &o.bLen,
                                                   o.b);
         },
         [](const Buffers &o) { return o.aLen > 0 && o.bLen > 0; }},
        {"decrypt_rsa", 0,
         [=](Buffers &o) {
           // The check on the result compares just the first 10 characters, so anything after the
           // message text is ignored, while a shorter result fails.
           return tolvex_decrypt_3des_rsa_message(static_cast<int>(rsaPm.size()), rsaPm.data(),
                                                  static_cast<int>(rsaPk.size()), rsaPk.data(), b,
                                                  2, &o.aLen, o.a);
         },
         [](const Buffers &o) { return o.first().compare(0, 10, "RSA-3DES-M") == 0; }},
        {"encrypt_rsa", 0,
         [=](Buffers &o) {
           return tolvex_encrypt_3des_rsa_message(10, "RSA-3DES-M", b, 1, &o.aLen, o.a, &o.bLen,
                                                  o.b);
         },
         [](const Buffers &o) { return o.aLen > 0 && o.bLen > 0; }},
        {"random_key", 0,
         [](Buffers &o) { return tolvex_generate_random_key_3des(2, 2, &o.aLen, o.a, o.b); },
         [](const Buffers &o) { return o.aLen == 49; }},
        {"load_key", 0, [=](Buffers &) { return tolvex_load_rsa_priv_key(b, 2, e2e::kHsmIndex); },
         nullptr},
        {"error_text", 0,
         [](Buffers &o) {
           // This call returns no length, so aLen stays -1 and first() would be empty; the check
           // looks at the first character of the buffer instead.
           int origin = 0, level = 0;
           return tolvex_get_error_message(131, &origin, &level, o.a);
         },
         [](const Buffers &o) { return o.a[0] != '\0'; }},
    };
  }

  e2e::Stack s;
  // Written in SetUp only. The worker threads read these without a lock, so a test must not assign
  // to them while its threads run.
  std::string bank, src, dek, sig, cipher, rsaPm, rsaPk, authPm, authPk;
};

TEST_F(Stress, EveryExportFromManyThreadsGivesExactResultsAndOneAuditRowEach) {
  std::vector<Kind> ks = kinds();
  // The operation rows each kind writes, measured one call at a time.
  std::vector<int> rowsOf(ks.size());
  // This serial pass also proves each expected code before any thread starts. A kind that fails
  // here ends the test, because its row count would be useless as a reference.
  for (std::size_t k = 0; k < ks.size(); ++k) {
    int before = op_rows();
    Buffers o;
    ASSERT_EQ(ks[k].call(o), ks[k].want) << ks[k].name;
    rowsOf[k] = op_rows() - before;
  }

  constexpr int kThreads = 12, kRounds = 100;
  // Taken after the serial pass, so the rows written there do not count towards the threaded
  // total.
  const int before = op_rows();
  std::atomic<int> wantRows{0}, calls{0};
  // One string per thread, sized before the threads start and never resized, so each thread
  // appends to its own element without a lock.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The table has 15 kinds. Because 7 and 15 share no factor, the twelve threads begin at
        // different kinds: thread 2 at 14 ("error_text"), thread 3 at 21 % 15 = 6 ("verify"). In
        // 100 rounds each thread runs every kind six or seven times.
        std::size_t k = static_cast<std::size_t>(t * 7 + i) % ks.size();
        Buffers o;
        int rc = ks[k].call(o);
        ++calls;
        // Added whatever the result was, so a call with an unexpected code can also show up as a
        // difference in the row count.
        wantRows += rowsOf[k];
        if (rc != ks[k].want) {
          failures[t] += std::string(ks[k].name) + " gave " + std::to_string(rc) + "; ";
        } else if (rc == 0 && ks[k].outputsOk && !ks[k].outputsOk(o)) {
          failures[t] += std::string(ks[k].name) + " wrong outputs; ";
        }
      }
    });
  }
  for (auto &th : pool) th.join();
  std::string all;
  for (auto &f : failures) all += f;
  EXPECT_TRUE(all.empty()) << all;
  EXPECT_EQ(calls.load(), kThreads * kRounds);
  EXPECT_EQ(op_rows() - before, wantRows.load()) << "operation audit rows lost or duplicated";
  RecordProperty("calls", calls.load());
  RecordProperty("audit_rows", wantRows.load());
}

// Start-up, stop and database connect from several threads while others
// run operations: no crash, no deadlock, and every call gives one of its
// documented codes. The configuration never changes, so a start-up never
// fails (a connection made with another driver than the one configured
// gave 121 here) and a successful operation always has its exact output.
TEST_F(Stress, LifecycleCallsFromSeveralThreadsAgainstRunningOperations) {
  std::atomic<bool> stop{false};
  std::mutex m;
  std::map<std::string, std::set<int>> seen;
  std::vector<std::string> failures;
  // Every worker reports through this function, and m guards both containers. Good codes are
  // recorded too, so the summary at the end shows which ones really occurred.
  auto note = [&](const std::string &what, int rc, bool bad) {
    std::lock_guard<std::mutex> g(m);
    seen[what].insert(rc);
    if (bad) failures.push_back(what + " gave " + std::to_string(rc));
  };
  // 99: the connection went away between the gate and the audit row.
  const std::set<int> opCodes = {0, TOLVEX_ERR_NOT_INITIALISED, TOLVEX_ERR_NO_DATABASE, 99};
  std::vector<std::thread> pool;
  std::atomic<int> ops{0}, lifecycle{0};
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&, t] {
      while (!stop) {
        Buffers o;
        // Odd threads encrypt and even ones sign, which gives two of each; the check and the note
        // below use the same test on t.
        int rc = t % 2 ? tolvex_encrypt_message_3des(dek.c_str(), 8, "PLAINTXT", &o.aLen, o.a)
                       : tolvex_generate_rsa_signature(1, 11, "stress data", bank.c_str(), 2,
                                                       &o.aLen, o.a);
        ++ops;
        // A listed failure code is accepted at any time, but a 0 must come with exactly the
        // reference output.
        bool bad = !opCodes.count(rc) ||
                   (rc == 0 && o.first() != (t % 2 ? cipher : sig));
        note(t % 2 ? "encrypt" : "sign", rc, bad);
      }
    });
  }
  const std::string server = "localhost", user = s.names.user;
  for (int t = 0; t < 3; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        // Rotates the three calls: in round 0 thread 0 starts up, thread 1 connects and thread 2
        // stops, and in round 1 each moves on by one. Over 12 rounds every thread makes each call
        // four times.
        int which = (t + i) % 3;
        int rc;
        bool bad;
        if (which == 0) {
          rc = tolvex_init();
          bad = rc != 0;
          note("init", rc, bad);
        } else if (which == 1) {
          rc = tolvex_db_connect(server.c_str(), s.db.file.c_str(), user.c_str(),
                                 s.password.c_str());
          // Another thread may have stopped the library just before, so "not initialised" is a
          // proper answer to a connect.
          bad = rc != 0 && rc != TOLVEX_ERR_NOT_INITIALISED;
          note("db_connect", rc, bad);
        } else {
          rc = tolvex_stop();
          note("stop", rc, rc != 0);
        }
        ++lifecycle;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  // The operation threads, entries 0 to 3, loop until stop is set. The lifecycle threads must be
  // joined first; joining from the front would wait forever.
  for (std::size_t i = 4; i < pool.size(); ++i) pool[i].join();
  stop = true;
  for (std::size_t i = 0; i < 4; ++i) pool[i].join();

  std::string all;
  for (auto &f : failures) all += f + "; ";
  EXPECT_TRUE(failures.empty()) << all;
  // Whatever the last call was, a start-up brings the library back.
  ASSERT_EQ(tolvex_init(), 0);
  // No explicit connect comes before this call, so start-up alone must leave the library able to
  // encrypt.
  Buffers o;
  EXPECT_EQ(tolvex_encrypt_message_3des(dek.c_str(), 8, "PLAINTXT", &o.aLen, o.a), 0);
  EXPECT_EQ(o.first(), cipher);
  RecordProperty("operations", ops.load());
  RecordProperty("lifecycle_calls", lifecycle.load());
  for (auto &kv : seen) {
    std::string codes;
    for (int c : kv.second) codes += std::to_string(c) + " ";
    std::printf("%s: %s\n", kv.first.c_str(), codes.c_str());
  }
  std::printf("operations %d, lifecycle calls %d\n", ops.load(), lifecycle.load());
}

}  // namespace
