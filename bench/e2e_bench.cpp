// e2e_bench - tolvex_generate_rsa_signature and tolvex_encrypt_message_3des
// through the whole stack (HSM simulator over loopback, SQLite key database),
// with 1, 8 and as many threads as cores, next to the parts no
// implementation can avoid, measured alone: one TCP connect and exchange of
// the same HSM command with the simulator, and the same SQL statements over a
// raw ODBC connection. The single-thread share of the library comes from
// runs that interleave the operation with its parts. The manager, the driver
// and the service alone give a breakdown. Prints latency percentiles at the
// end. TOLVEX_BENCH_LOG=DEB|INF|ERR sets the log level (INF by default).
// Everything runs twice in one run: first with the default settings ("off":
// a new HSM connection per request, one database session), then with kept
// HSM connections and several database sessions ("on"), where the HSM part
// is the same command on a kept connection and the SQL part runs on one raw
// session per thread.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Db/OleDBManager.h"
#include "Db/dialect.h"
#include "Racal/drvracal.h"
#include "Racal/frame_util.h"
#include "Racal/rutseg1.h"
#include "Reroved/rutreroved.h"
#include "Reroved/service_helpers.h"
#include "codes.h"
#include "common/bytes.h"
#include "e2e/stack.h"
#include "odbc.h"

namespace {

e2e::Stack g_stack;
const std::string g_data(64, 'd');     // data to sign
const std::string g_message(64, 'm');  // message to encipher

// ---- latency records ---------------------------------------------------------

std::mutex g_latMu;
std::map<std::string, std::vector<double>> g_lat;  // microseconds, by benchmark

using Clock = std::chrono::steady_clock;

struct Recorder {
  std::string key;
  std::vector<double> v;
  explicit Recorder(std::string k) : key(std::move(k)) { v.reserve(4096); }
  ~Recorder() {
    std::lock_guard<std::mutex> g(g_latMu);
    auto &all = g_lat[key];
    all.insert(all.end(), v.begin(), v.end());
  }
  template <typename F>
  bool time(F &&f) {
    auto t0 = Clock::now();
    bool ok = f();
    v.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    return ok;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}
double mean(const std::vector<double> &v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// ---- the whole stack -------------------------------------------------------------

void BM_Signature(benchmark::State &state, std::string key) {
  Recorder rec(key);
  char sig[4096];
  int sigLen = 0;
  for (auto _ : state) {
    bool ok = rec.time([&] {
      return tolvex_generate_rsa_signature(1, static_cast<int>(g_data.size()), g_data.data(),
                                           g_stack.names.bank.c_str(), 2, &sigLen, sig) == 0;
    });
    if (!ok) {
      state.SkipWithError("tolvex_generate_rsa_signature failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Encrypt3des(benchmark::State &state, std::string key) {
  Recorder rec(key);
  char out[4096];
  int outLen = 0;
  for (auto _ : state) {
    bool ok = rec.time([&] {
      return tolvex_encrypt_message_3des(g_stack.names.dek.c_str(),
                                         static_cast<int>(g_message.size()), g_message.data(),
                                         &outLen, out) == 0;
    });
    if (!ok) {
      state.SkipWithError("tolvex_encrypt_message_3des failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- one TCP connect and exchange with the simulator ---------------------------

// The HSM frames of the two operations, made by the library's own builders
// once, outside the timing.
std::string g_ewFrame, g_m0Frame;

bool build_frames() {
  const char seq[] = "123456";
  char frame[racal::kWorkBufSize];
  int frameLen = 0;
  std::string fields = "01" + std::string("0064") + g_data + "05";
  if (arma_trama_generate_rsa_signature(seq, fields.data(), static_cast<int>(fields.size()),
                                        frame, &frameLen) != 0)
    return false;
  g_ewFrame.assign(frame, static_cast<std::size_t>(frameLen));

  // M0 as the service builds it for "20": the stored DEK, the message as
  // hexadecimal.
  std::string hex;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : g_message) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  reroved::M0Fields f = {0, 1, 2, 2, "           ", 2, 49, g_stack.keys.dekKey.c_str(),
                         "0000000000000000"};
  char req[tolvex::kServiceFrameSize];
  tolvex::ByteWriter w(req, sizeof req);
  if (reroved::arma_trama_M0(seq, f, static_cast<int>(hex.size()), hex.data(), w) != 0)
    return false;
  if (arma_trama_encrypt_data_block(seq, req + 8, static_cast<int>(w.size()) - 8, frame,
                                    &frameLen) != 0)
    return false;
  g_m0Frame.assign(frame, static_cast<std::size_t>(frameLen));
  return true;
}

bool read_all(int fd, char *p, std::size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A TCP connection to the simulator over loopback (with TCP_NODELAY when
// noDelay); -1 when none came.
int connect_hsm(bool noDelay) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_stack.hsm.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (noDelay) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the frame (and its zero byte) with the 2-byte length and reads one
// response: true when it came with error code "00".
bool round_trip(int fd, const std::string &frame) {
  std::string msg;
  std::size_t n = frame.size() + 1;
  msg += static_cast<char>(n >> 8);
  msg += static_cast<char>(n & 0xff);
  msg += frame;
  msg += '\0';
  bool ok = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
  unsigned char len[2];
  char body[8192];
  ok = ok && read_all(fd, reinterpret_cast<char *>(len), 2);
  std::size_t bodyLen = (static_cast<std::size_t>(len[0]) << 8) | len[1];
  ok = ok && bodyLen <= sizeof body && read_all(fd, body, bodyLen);
  // Response code and error code "00".
  return ok && bodyLen >= 8 && body[6] == '0' && body[7] == '0';
}

// Connect, one exchange, close: what the driver does per request.
bool exchange(const std::string &frame) {
  int fd = connect_hsm(false);
  if (fd < 0) return false;
  bool ok = round_trip(fd, frame);
  ::close(fd);
  return ok;
}

// The frame on a connection this thread keeps open: what a kept HSM
// connection leaves of the exchange.
bool kept_exchange(const std::string &frame) {
  static thread_local int fd = -1;
  if (fd < 0 && (fd = connect_hsm(true)) < 0) return false;
  bool ok = round_trip(fd, frame);
  if (!ok) {
    ::close(fd);
    fd = -1;
  }
  return ok;
}

bool g_on = false;  // the second half of the run: settings on

// The HSM part of one request as the settings of the moment make it.
bool hsm_part(const std::string &frame) { return g_on ? kept_exchange(frame) : exchange(frame); }

void BM_HsmExchange(benchmark::State &state, std::string key, const std::string *frame) {
  Recorder rec(key);
  for (auto _ : state) {
    if (!rec.time([&] { return hsm_part(*frame); })) {
      state.SkipWithError("exchange with the simulator failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the same SQL statements over raw ODBC -------------------------------------

struct Raw {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool open(const std::string &file) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::string cs = "DRIVER=SQLite3;Database=" + file + ";";
    SQLCHAR out[1024];
    SQLSMALLINT outLen = 0;
    SQLRETURN rc = SQLDriverConnect(dbc, nullptr, (SQLCHAR *)cs.c_str(), SQL_NTS, out,
                                    sizeof out, &outLen, SQL_DRIVER_NOPROMPT);
    return SQL_SUCCEEDED(rc);
  }
  ~Raw() {
    if (dbc) {
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    if (env) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  // Prepares and runs one statement with text and integer parameters, as the
  // manager does for each lookup; fetches the first row when there is one.
  bool run(const char *sql, const std::vector<std::string> &texts, const int *number) {
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    bool ok = SQL_SUCCEEDED(SQLPrepare(st, (SQLCHAR *)sql, SQL_NTS));
    SQLUSMALLINT i = 1;
    std::vector<SQLLEN> inds(texts.size() + 1, SQL_NTS);
    for (std::size_t k = 0; ok && k < texts.size(); ++k, ++i)
      ok = SQL_SUCCEEDED(SQLBindParameter(st, i, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                          texts[k].size() + 1, 0, (SQLPOINTER)texts[k].c_str(),
                                          0, &inds[k]));
    SQLLEN numInd = 0;
    SQLINTEGER num = number ? *number : 0;
    if (ok && number)
      ok = SQL_SUCCEEDED(SQLBindParameter(st, i, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                          &num, 0, &numInd));
    ok = ok && SQL_SUCCEEDED(SQLExecute(st));
    SQLSMALLINT cols = 0;
    if (ok && SQL_SUCCEEDED(SQLNumResultCols(st, &cols)) && cols > 0) {
      ok = SQL_SUCCEEDED(SQLFetch(st));
      char buf[256];
      SQLLEN ind = 0;
      for (SQLUSMALLINT c = 1; ok && c <= static_cast<SQLUSMALLINT>(cols); ++c)
        SQLGetData(st, c, SQL_C_CHAR, buf, sizeof buf, &ind);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return ok;
  }
};

Raw g_raw;

// With the settings on, every thread has a raw session of its own, with
// the journal settings the library's sessions use.
Raw &raw() {
  if (!g_on) return g_raw;
  static thread_local Raw *mine = nullptr;
  if (!mine) {
    mine = new Raw;
    mine->open(g_stack.db.file);
    mine->run("PRAGMA journal_mode=WAL", {}, nullptr);
    mine->run("PRAGMA synchronous=FULL", {}, nullptr);
  }
  return *mine;
}

// A lookup (its SELECT and its audit row) and the operation's audit row.
bool sql_of_operation(tolvex::db::Stmt lookup, const std::vector<std::string> &keys,
                      const int *number, const char *opText) {
  using tolvex::db::Dialect;
  using tolvex::db::Stmt;
  const char *ins = tolvex::db::statement(Dialect::kSqlite, Stmt::kInsertLog);
  Raw &r = raw();
  return r.run(tolvex::db::statement(Dialect::kSqlite, lookup), keys, number) &&
         r.run(ins, {"C", "Consulta de clave", g_stack.names.user, "TP_PKI", "127.0.0.1",
                     "bench"}, nullptr) &&
         r.run(ins, {"I", opText, g_stack.names.user, "TP_LOG", "127.0.0.1", "bench"},
                   nullptr);
}

void BM_SqlSignature(benchmark::State &state, std::string key) {
  Recorder rec(key);
  int two = 2;
  for (auto _ : state) {
    if (!rec.time([&] {
          return sql_of_operation(tolvex::db::Stmt::kHsmIndex, {g_stack.names.bank}, &two,
                                  "GENFIR - Generacion de firma: InstitutionCode[BANK] "
                                  "KeyNumber[2] LongitudData[64] RC[00]");
        })) {
      state.SkipWithError("SQL failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SqlEncrypt(benchmark::State &state, std::string key) {
  Recorder rec(key);
  for (auto _ : state) {
    if (!rec.time([&] {
          return sql_of_operation(tolvex::db::Stmt::kDekKey, {g_stack.names.dek}, nullptr,
                                  "CIFM3D - Cifrar Mensaje con 3DES: DESKeyCode[DEK01] "
                                  "MessageLength[64] RC[00]");
        })) {
      state.SkipWithError("SQL failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the whole operation and its unavoidable parts, interleaved ---------------

// One call of the operation, then the same HSM exchange and the same SQL
// statements alone, in turn: the machine's drift and the neighbours' load
// reach all three alike.
void BM_Paired(benchmark::State &state, std::string key, bool signature) {
  Recorder whole(key + ":whole"), hsm(key + ":hsm"), sql(key + ":sql");
  char out[4096];
  int outLen = 0;
  int two = 2;
  for (auto _ : state) {
    bool ok =
        whole.time([&] {
          return signature
                     ? tolvex_generate_rsa_signature(1, static_cast<int>(g_data.size()),
                                                     g_data.data(), g_stack.names.bank.c_str(),
                                                     2, &outLen, out) == 0
                     : tolvex_encrypt_message_3des(g_stack.names.dek.c_str(),
                                                   static_cast<int>(g_message.size()),
                                                   g_message.data(), &outLen, out) == 0;
        }) &&
        hsm.time([&] { return hsm_part(signature ? g_ewFrame : g_m0Frame); }) &&
        sql.time([&] {
          return signature
                     ? sql_of_operation(tolvex::db::Stmt::kHsmIndex, {g_stack.names.bank}, &two,
                                        "GENFIR - Generacion de firma: InstitutionCode[BANK] "
                                        "KeyNumber[2] LongitudData[64] RC[00]")
                     : sql_of_operation(tolvex::db::Stmt::kDekKey, {g_stack.names.dek}, nullptr,
                                        "CIFM3D - Cifrar Mensaje con 3DES: DESKeyCode[DEK01] "
                                        "MessageLength[64] RC[00]");
        });
    if (!ok) {
      state.SkipWithError("paired run failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the library's own layers, for a breakdown -----------------------------

// The database manager's share of a signature: the index lookup (with its
// audit row) and the operation's audit row.
void BM_ManagerSignature(benchmark::State &state, std::string key) {
  Recorder rec(key);
  for (auto _ : state) {
    if (!rec.time([&] {
          return theDB().getHSMIndexKey(g_stack.names.bank.c_str(), 2) == e2e::kHsmIndex &&
                 theDB().log('I',
                             "GENFIR - Generacion de firma: InstitutionCode[BANK] KeyNumber[2] "
                             "LongitudData[64] RC[00]",
                             g_stack.names.user.c_str(), "TP_LOG") == 0;
        })) {
      state.SkipWithError("manager failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The driver's share: one EW request, connection included.
void BM_DriverEW(benchmark::State &state, std::string key) {
  Recorder rec(key);
  std::string req = "EW123456" "01" "0064" + g_data + "05";
  static thread_local char ans[8000];
  for (auto _ : state) {
    unsigned short ansLen = 0;
    if (!rec.time([&] {
          return racal_process_command(req.data(), static_cast<int>(req.size()), ans,
                                       &ansLen) == 0 &&
                 ansLen > 10 && ans[8] == '0' && ans[9] == '0';
        })) {
      state.SkipWithError("driver failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The service's share: request "01" through the dispatcher (one EW).
void BM_Service01(benchmark::State &state, std::string key) {
  Recorder rec(key);
  std::string req = "01123456" "01" "0064" + g_data + "05";
  static thread_local char ans[8000];
  for (auto _ : state) {
    unsigned short ansLen = 0;
    if (!rec.time([&] {
          return process_command(req.data(), static_cast<int>(req.size()), ans, &ansLen) == 0 &&
                 ansLen > 10 && ans[8] == '0' && ans[9] == '0';
        })) {
      state.SkipWithError("service failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void report() {
  std::printf("\n%-32s %10s %10s %10s %10s %12s\n", "benchmark", "calls", "mean us", "p50 us",
              "p99 us", "ops/s");
  for (auto &kv : g_lat) {
    const auto &v = kv.second;
    std::size_t at = kv.first.find("threads:");
    int threads = at == std::string::npos ? 1 : std::atoi(kv.first.c_str() + at + 8);
    double m = mean(v);
    std::printf("%-32s %10zu %10.1f %10.1f %10.1f %12.0f\n", kv.first.c_str(), v.size(), m,
                percentile(v, 0.50), percentile(v, 0.99), m > 0 ? threads * 1e6 / m : 0);
  }
  auto m = [](const char *k) {
    auto it = g_lat.find(k);
    return it == g_lat.end() ? 0.0 : mean(it->second);
  };
  auto med = [](const char *k) {
    auto it = g_lat.find(k);
    return it == g_lat.end() ? 0.0 : percentile(it->second, 0.5);
  };
  // Medians of the interleaved runs: the share of the library should not
  // move with a few slow calls.
  for (const char *half : {"off:", "on:"}) {
    std::string h = half;
    std::printf("\n%-26s %10s %10s %10s %14s %9s\n", (h + " single thread (p50)").c_str(),
                "whole us", "hsm us", "sql us", "unavoidable us", "library");
    for (const char *op : {"paired_signature", "paired_encrypt_3des"}) {
      std::string k = h + op;
      double whole = med((k + ":whole").c_str()), hs = med((k + ":hsm").c_str()),
             q = med((k + ":sql").c_str());
      if (whole <= 0) continue;
      std::printf("%-26s %10.1f %10.1f %10.1f %14.1f %8.1f%%\n", op + 7, whole, hs, q, hs + q,
                  hs + q > 0 ? 100.0 * (whole - hs - q) / (hs + q) : 0);
    }
    for (const char *op : {"signature", "encrypt_3des"}) {
      double one = m((h + op + "/threads:1").c_str());
      for (int t = 2; t <= 256; ++t) {
        double many = m((h + op + "/threads:" + std::to_string(t)).c_str());
        if (one > 0 && many > 0)
          std::printf("%s speed-up of %s with %d threads: %.2fx\n", half, op, t,
                      t * one / many);
      }
    }
  }
}

// Registers every benchmark of one half of the run, named and keyed with
// its prefix ("off:" or "on:").
void register_all(const std::string &p) {
  auto reg = [&](const std::string &name, auto fn, auto... args) {
    return benchmark::RegisterBenchmark((p + name).c_str(), fn, p + name, args...)
        ->UseRealTime();
  };
  // 1 and 8 threads, and as many as the machine has cores.
  std::vector<int> counts = {1, 8};
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores > 8) counts.push_back(cores);
  for (int t : counts) {
    std::string suffix = "/threads:" + std::to_string(t);
    reg("signature" + suffix, BM_Signature)->Threads(t);
    reg("encrypt_3des" + suffix, BM_Encrypt3des)->Threads(t);
  }
  for (int t : {1, 8}) {
    std::string suffix = "/threads:" + std::to_string(t);
    reg("hsm_EW" + suffix, BM_HsmExchange, &g_ewFrame)->Threads(t);
    reg("hsm_M0" + suffix, BM_HsmExchange, &g_m0Frame)->Threads(t);
    reg("sql_signature" + suffix, BM_SqlSignature)->Threads(t);
    reg("sql_encrypt" + suffix, BM_SqlEncrypt)->Threads(t);
    reg("manager_signature" + suffix, BM_ManagerSignature)->Threads(t);
    reg("driver_EW" + suffix, BM_DriverEW)->Threads(t);
  }
  reg("service_01/threads:1", BM_Service01);
  reg("paired_signature", BM_Paired, true);
  reg("paired_encrypt_3des", BM_Paired, false);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // The log level of the run: INF unless TOLVEX_BENCH_LOG says DEB or ERR.
  const char *level = std::getenv("TOLVEX_BENCH_LOG");
  g_stack.logLevel = level ? level : "INF";
  std::string why;
  if (!g_stack.start(TOLVEX_SOURCE_DIR, HSMSIM_PATH, "sqlite", &why) ||
      !g_stack.provision(1024, &why) || !build_frames() || !g_raw.open(g_stack.db.file)) {
    std::fprintf(stderr, "e2e_bench: set-up failed: %s\n", why.c_str());
    g_stack.stop();
    return 1;
  }
  // One reporter for both halves: the library's default one does not
  // survive a second run.
  benchmark::ConsoleReporter console;
  register_all("off:");
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::ClearRegisteredBenchmarks();

  // The second half: kept HSM connections and a database session per
  // thread of the largest run.
  g_stack.hsmConnections = 16;
  g_stack.dbConnections = 16;
  if (g_stack.restart_with_port(0) != 0) {
    std::fprintf(stderr, "e2e_bench: tolvex_init with the settings on failed\n");
    g_stack.stop();
    return 1;
  }
  g_on = true;
  register_all("on:");
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  report();
  g_stack.stop();
  return 0;
}
