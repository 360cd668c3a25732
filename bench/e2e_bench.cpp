// e2e_bench - tolvex_generate_rsa_signature through the whole stack (HSM
// simulator over loopback, a SQLite or PostgreSQL key database) with 1, 8
// and 16 threads, next to the ceilings the database allows, measured alone
// on raw ODBC: the same SQL statements prepared once per session, and for
// SQLite the same rows committed in groups by the first waiting thread.
// Each database runs twice: first with the default settings ("off": a new
// HSM connection per request, one database session), then with kept HSM
// connections and 16 database sessions ("on"), where the raw statements run
// on one session per thread (SQLite: WAL, as the library's pooled
// sessions; every SQLite session synchronous=FULL, as the library's). Runs that interleave a signature with its
// unavoidable parts (the same HSM exchange, the same SQL) give the
// single-thread share of the library.
//
// PostgreSQL runs when TOLVEX_TEST_PG_* names a server
// (scripts/pg-test-server.sh; for figures start it with
// TOLVEX_TEST_PG_FSYNC=on). TOLVEX_BENCH_LOG=DEB|INF|ERR sets the log level
// (INF by default); TOLVEX_BENCH_JSON=FILE writes every result as JSON for
// scripts/throughput-report.py; TOLVEX_BENCH_DATABASES=sqlite or
// postgresql runs one database only. "postgresql-sync" (only when
// TOLVEX_BENCH_DATABASES names it) runs the PostgreSQL rows against a
// primary with a synchronous streaming standby of its own
// (scripts/pg-pair.sh, fsync on): the price of the synchronous replica
// beside the single server.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Db/OleDBManager.h"
#include "Db/dialect.h"
#include "Racal/drvracal.h"
#include "Racal/frame_util.h"
#include "Racal/rutseg1.h"
#include "e2e/stack.h"
#include "odbc.h"
#include "sqlite3.h"
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace {

std::unique_ptr<e2e::Stack> g_stack;
const std::string g_data(64, 'd');  // data to sign
bool g_on = false;                  // the second half of a database's run: settings on
const int kThreadCounts[] = {1, 8, 16};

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

bool sign_once() {
  char sig[4096];
  int sigLen = 0;
  return tolvex_generate_rsa_signature(1, static_cast<int>(g_data.size()), g_data.data(),
                                       g_stack->names.bank.c_str(), 2, &sigLen, sig) == 0;
}

// Audit rows per commit of the commit group (SQLite, settings on), by
// benchmark: two rows a signature over the commits made meanwhile.
std::map<std::string, double> g_rowsPerCommit;

// Records the rows per commit of a run that made `made` commits of two
// rows a call.
void rows_per_commit(const benchmark::State &state, const std::string &key, unsigned long made) {
  if (state.thread_index() != 0 || made == 0) return;
  const double perCommit =
      2.0 * static_cast<double>(state.iterations()) * state.threads() / static_cast<double>(made);
  std::lock_guard<std::mutex> g(g_latMu);
  g_rowsPerCommit[key] = perCommit;
}

void BM_Signature(benchmark::State &state, std::string key) {
  Recorder rec(key);
  const unsigned long commits = theDB().auditCommits();
  for (auto _ : state) {
    if (!rec.time(sign_once)) {
      state.SkipWithError("tolvex_generate_rsa_signature failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  rows_per_commit(state, key, theDB().auditCommits() - commits);
}

// ---- one exchange with the simulator -------------------------------------------

// The EW frame of the signature, made by the library's own builder once.
std::string g_ewFrame;

bool build_frame() {
  const char seq[] = "123456";
  char frame[racal::kWorkBufSize];
  int frameLen = 0;
  std::string fields = "01" + std::string("0064") + g_data + "05";
  if (arma_trama_generate_rsa_signature(seq, fields.data(), static_cast<int>(fields.size()),
                                        frame, &frameLen) != 0)
    return false;
  g_ewFrame.assign(frame, static_cast<std::size_t>(frameLen));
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

int connect_hsm(bool noDelay) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(g_stack->hsm.port));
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
  return ok && bodyLen >= 8 && body[6] == '0' && body[7] == '0';
}

// Connect, one exchange, close (settings off); the frame on a connection
// this thread keeps open (on). Kept connections are closed when a half ends.
std::mutex g_keptMu;
std::vector<int> g_kept;
int g_keptGeneration = 0;  // a half's end closes them all
bool hsm_part(const std::string &frame) {
  if (!g_on) {
    int fd = connect_hsm(false);
    if (fd < 0) return false;
    bool ok = round_trip(fd, frame);
    ::close(fd);
    return ok;
  }
  static thread_local int fd = -1;
  static thread_local int generation = -1;
  std::unique_lock<std::mutex> g(g_keptMu);
  if (generation != g_keptGeneration) fd = -1;
  if (fd < 0) {
    if ((fd = connect_hsm(true)) < 0) return false;
    generation = g_keptGeneration;
    g_kept.push_back(fd);
  }
  g.unlock();
  return round_trip(fd, frame);
}

void BM_HsmExchange(benchmark::State &state, std::string key) {
  Recorder rec(key);
  for (auto _ : state) {
    if (!rec.time([] { return hsm_part(g_ewFrame); })) {
      state.SkipWithError("exchange with the simulator failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the same SQL statements over raw ODBC, prepared once ------------------------

struct Raw {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  std::map<const char *, SQLHSTMT> prepared;
  bool open() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    const e2e::Database &d = g_stack->db;
    std::string cs;
    if (d.dialect == "sqlite") {
      cs = std::string("DRIVER=") + testsys::sqlite_driver() + ";Database=" + d.file +
           ";Timeout=10000;";
    } else {
      cs = "DRIVER=" + d.pgDriver + ";Server=" + d.pgHost + ";Port=" + d.pgPort +
           ";Database=" + d.pgDb + ";Uid=" + d.pgUser + ";Pwd=" + d.pgPassword +
           ";UseServerSidePrepare=1;UseDeclareFetch=0;";
    }
    SQLCHAR out[1024];
    SQLSMALLINT outLen = 0;
    SQLRETURN rc = SQLDriverConnect(dbc, nullptr, (SQLCHAR *)cs.c_str(), SQL_NTS, out,
                                    sizeof out, &outLen, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) return false;
    // As the library's sessions: synchronous=FULL on every SQLite session,
    // WAL for the sessions of the pool.
    if (g_on && d.dialect == "sqlite") exec("PRAGMA journal_mode=WAL");
    if (d.dialect == "sqlite") exec("PRAGMA synchronous=FULL");
    return true;
  }
  ~Raw() {
    for (auto &kv : prepared) SQLFreeHandle(SQL_HANDLE_STMT, kv.second);
    if (dbc) {
      SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    if (env) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  void exec(const char *sql) {
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    SQLExecDirect(st, (SQLCHAR *)sql, SQL_NTS);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
  }
  // Runs one statement, prepared on the first run, with text and integer
  // parameters bound per run; reads the first row when there is one.
  bool run(const char *sql, const std::vector<std::string> &texts, const int *number) {
    SQLHSTMT &st = prepared[sql];
    if (!st) {
      SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
      if (!SQL_SUCCEEDED(SQLPrepare(st, (SQLCHAR *)sql, SQL_NTS))) return false;
    }
    bool ok = true;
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
    SQLFreeStmt(st, SQL_CLOSE);
    return ok;
  }
  // Runs a write statement, prepared on the first run, with text and
  // integer parameters as the library binds them.
  bool write(const char *sql, const std::vector<tolvex::db::Param> &params) {
    SQLHSTMT &st = prepared[sql];
    if (!st) {
      SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
      if (!SQL_SUCCEEDED(SQLPrepare(st, (SQLCHAR *)sql, SQL_NTS))) return false;
    }
    bool ok = true;
    std::vector<SQLLEN> inds(params.size(), SQL_NTS);
    std::vector<SQLINTEGER> nums(params.size());
    for (std::size_t k = 0; ok && k < params.size(); ++k) {
      const tolvex::db::Param &p = params[k];
      const SQLUSMALLINT i = static_cast<SQLUSMALLINT>(k + 1);
      if (p.isInt) {
        nums[k] = p.number;
        inds[k] = 0;
        ok = SQL_SUCCEEDED(SQLBindParameter(st, i, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0,
                                            0, &nums[k], 0, &inds[k]));
      } else {
        ok = SQL_SUCCEEDED(SQLBindParameter(st, i, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                            p.text.size() + 1, 0, (SQLPOINTER)p.text.c_str(), 0,
                                            &inds[k]));
      }
    }
    ok = ok && SQL_SUCCEEDED(SQLExecute(st));
    SQLFreeStmt(st, SQL_CLOSE);
    SQLFreeStmt(st, SQL_RESET_PARAMS);
    return ok;
  }
};

// Off: one session shared by every thread, one statement at a time (what
// one session allows). On: a session per thread.
std::unique_ptr<Raw> g_shared;
std::mutex g_sharedMu;
std::vector<std::unique_ptr<Raw>> g_sessions;  // the per-thread ones, closed per half
int g_sessionGeneration = 0;

Raw *thread_session() {
  static thread_local Raw *mine = nullptr;
  static thread_local int generation = -1;
  if (generation != g_sessionGeneration) mine = nullptr;
  if (!mine) {
    auto r = std::unique_ptr<Raw>(new Raw);
    if (!r->open()) return nullptr;
    mine = r.get();
    generation = g_sessionGeneration;
    std::lock_guard<std::mutex> g(g_sharedMu);
    g_sessions.push_back(std::move(r));
  }
  return mine;
}

tolvex::db::Dialect dialect() { return g_stack->db.kind(); }
const char *sql(tolvex::db::Stmt s) { return tolvex::db::statement(dialect(), s); }

const char kLookupText[] = "Se obtuvo el indice [5] de la clave privada para la Institucion "
                           "[BANK], Numero [2]";
const char kOpText[] = "GENFIR - Generacion de firma: InstitutionCode[BANK] KeyNumber[2] "
                       "LongitudData[64] RC[00]";

// One audit row in the markers of tolvex::db::audit_insert: its age (in
// microseconds) after the user.
std::vector<tolvex::db::Param> audit_row(const char *action, const char *text, const char *table,
                                         int ageUs) {
  using tolvex::db::Param;
  return {Param::Text(action), Param::Text(text), Param::Text(g_stack->names.user),
          Param::Int(ageUs),   Param::Text(table), Param::Text("127.0.0.1"),
          Param::Text("bench")};
}
// A signature's two rows: its lookup's (some hundred microseconds old, the
// exchange between) and its own.
std::vector<std::vector<tolvex::db::Param>> signature_rows() {
  return {audit_row("C", kLookupText, "TP_PKI", 300), audit_row("I", kOpText, "TP_LOG", 0)};
}
std::vector<tolvex::db::Param> flat(const std::vector<const std::vector<tolvex::db::Param> *> &rows) {
  std::vector<tolvex::db::Param> all;
  for (const auto *r : rows) all.insert(all.end(), r->begin(), r->end());
  return all;
}

// The SQL of a signature, as the library runs it: the index lookup, then
// one INSERT of the lookup's audit row and the operation's, one commit.
bool sql_signature_on(Raw &r) {
  int two = 2;
  const auto rows = signature_rows();
  return r.run(sql(tolvex::db::Stmt::kHsmIndex), {g_stack->names.bank}, &two) &&
         r.write(tolvex::db::audit_insert(dialect(), 2), flat({&rows[0], &rows[1]}));
}

bool sql_signature() {
  if (g_on) {
    Raw *r = thread_session();
    return r && sql_signature_on(*r);
  }
  std::lock_guard<std::mutex> g(g_sharedMu);
  return sql_signature_on(*g_shared);
}

void BM_SqlSignature(benchmark::State &state, std::string key) {
  Recorder rec(key);
  if (g_on && !thread_session()) state.SkipWithError("no raw session");  // opened untimed
  for (auto _ : state) {
    if (!rec.time(sql_signature)) {
      state.SkipWithError("SQL failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the same rows committed in groups (SQLite) -----------------------------------

// The first thread that finds no commit running commits every entry (a
// signature's two rows) gathered so far, one INSERT of them all, on its own
// session; the others wait for the commit that holds their entry. commit
// runs one INSERT of the rows given.
template <typename Session>
struct LeaderGroup {
  using Rows = std::vector<std::vector<tolvex::db::Param>>;
  struct Entry {
    Rows rows;
    bool done = false, ok = false;
  };
  using Commit =
      std::function<bool(Session &, const std::vector<const std::vector<tolvex::db::Param> *> &)>;
  explicit LeaderGroup(Commit c) : commit(std::move(c)) {}
  Commit commit;
  std::atomic<unsigned long> commits{0};
  std::mutex m;
  std::condition_variable ended;
  bool running = false;
  std::vector<Entry *> gathering;

  bool write(Session &session, Rows rows) {
    Entry me;
    me.rows = std::move(rows);
    std::unique_lock<std::mutex> g(m);
    gathering.push_back(&me);
    while (!me.done) {
      if (running) {
        ended.wait(g);
        continue;
      }
      std::vector<Entry *> batch;
      std::size_t count = 0;
      while (batch.size() < gathering.size() &&
             count + gathering[batch.size()]->rows.size() <=
                 static_cast<std::size_t>(tolvex::db::kMaxGroupRows)) {
        count += gathering[batch.size()]->rows.size();
        batch.push_back(gathering[batch.size()]);
      }
      gathering.erase(gathering.begin(), gathering.begin() + static_cast<std::ptrdiff_t>(batch.size()));
      running = true;
      ++commits;
      g.unlock();
      std::vector<const std::vector<tolvex::db::Param> *> all;
      for (Entry *e : batch)
        for (const auto &r : e->rows) all.push_back(&r);
      const bool ok = commit(session, all);
      g.lock();
      for (Entry *e : batch) {
        e->ok = ok;
        e->done = true;
      }
      running = false;
      ended.notify_all();
    }
    return me.ok;
  }
};

LeaderGroup<Raw> g_group([](Raw &r, const std::vector<const std::vector<tolvex::db::Param> *> &rows) {
  return r.write(tolvex::db::audit_insert(dialect(), static_cast<int>(rows.size())), flat(rows));
});

bool sql_group_signature() {
  Raw *r = thread_session();
  int two = 2;
  return r && r->run(sql(tolvex::db::Stmt::kHsmIndex), {g_stack->names.bank}, &two) &&
         g_group.write(*r, signature_rows());
}

void BM_SqlGroup(benchmark::State &state, std::string key) {
  Recorder rec(key);
  if (!thread_session()) state.SkipWithError("no raw session");
  const unsigned long commits = g_group.commits;
  for (auto _ : state) {
    if (!rec.time(sql_group_signature)) {
      state.SkipWithError("SQL failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  rows_per_commit(state, key, g_group.commits - commits);
}

// ---- the same leader group commit on the sqlite3 C API (no ODBC) ---------------------

// A connection of the C API on the key database, as the pooled sessions
// set it up (WAL, synchronous=FULL), with its statements prepared once.
struct CSession {
  sqlite3 *db = nullptr;
  sqlite3_stmt *select = nullptr;
  sqlite3_stmt *insert[tolvex::db::kMaxGroupRows + 1] = {};
  bool open() {
    if (sqlite3_open_v2(g_stack->db.file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK)
      return false;
    sqlite3_busy_timeout(db, 10000);
    return sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db, sql(tolvex::db::Stmt::kHsmIndex), -1, &select, nullptr) ==
               SQLITE_OK;
  }
  ~CSession() {
    sqlite3_finalize(select);
    for (sqlite3_stmt *s : insert) sqlite3_finalize(s);
    if (db) sqlite3_close(db);
  }
  static bool bind(sqlite3_stmt *st, int at, const tolvex::db::Param &p) {
    return (p.isInt ? sqlite3_bind_int(st, at, p.number)
                    : sqlite3_bind_text(st, at, p.text.c_str(), -1, SQLITE_STATIC)) == SQLITE_OK;
  }
  bool lookup() {
    bool ok = bind(select, 1, tolvex::db::Param::Text(g_stack->names.bank)) &&
              sqlite3_bind_int(select, 2, 2) == SQLITE_OK;
    ok = ok && sqlite3_step(select) == SQLITE_ROW && sqlite3_column_int(select, 0) >= 0;
    sqlite3_reset(select);
    return ok;
  }
  bool write(const std::vector<const std::vector<tolvex::db::Param> *> &rows) {
    const int n = static_cast<int>(rows.size());
    sqlite3_stmt *&st = insert[n];
    if (!st && sqlite3_prepare_v2(db, tolvex::db::audit_insert(tolvex::db::Dialect::kSqlite, n),
                                  -1, &st, nullptr) != SQLITE_OK)
      return false;
    const std::vector<tolvex::db::Param> all = flat(rows);
    bool ok = true;
    for (std::size_t k = 0; ok && k < all.size(); ++k)
      ok = bind(st, static_cast<int>(k + 1), all[k]);
    ok = ok && sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return ok;
  }
};

std::mutex g_cMu;
std::vector<std::unique_ptr<CSession>> g_cSessions;  // closed per half
int g_cGeneration = 0;

CSession *c_session() {
  static thread_local CSession *mine = nullptr;
  static thread_local int generation = -1;
  if (generation != g_cGeneration) mine = nullptr;
  if (!mine) {
    auto c = std::unique_ptr<CSession>(new CSession);
    if (!c->open()) return nullptr;
    mine = c.get();
    generation = g_cGeneration;
    std::lock_guard<std::mutex> g(g_cMu);
    g_cSessions.push_back(std::move(c));
  }
  return mine;
}

LeaderGroup<CSession> g_cGroup(
    [](CSession &c, const std::vector<const std::vector<tolvex::db::Param> *> &rows) {
      return c.write(rows);
    });

bool c_group_signature() {
  CSession *c = c_session();
  return c && c->lookup() && g_cGroup.write(*c, signature_rows());
}

void BM_CGroup(benchmark::State &state, std::string key) {
  Recorder rec(key);
  if (!c_session()) state.SkipWithError("no sqlite3 connection");
  const unsigned long commits = g_cGroup.commits;
  for (auto _ : state) {
    if (!rec.time(c_group_signature)) {
      state.SkipWithError("SQL failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  rows_per_commit(state, key, g_cGroup.commits - commits);
}

// ---- the ceiling of a call that signs before it writes ---------------------------

// The HSM exchange, then the SQL the library runs for it (grouped on
// SQLite with the settings on), in series on each thread.
bool sql_plus_exchange() {
  return hsm_part(g_ewFrame) &&
         (g_on && dialect() == tolvex::db::Dialect::kSqlite ? sql_group_signature()
                                                            : sql_signature());
}

void BM_SqlPlusExchange(benchmark::State &state, std::string key) {
  Recorder rec(key);
  if (g_on && !thread_session()) state.SkipWithError("no raw session");
  for (auto _ : state) {
    if (!rec.time(sql_plus_exchange)) {
      state.SkipWithError("exchange or SQL failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the whole operation and its unavoidable parts, interleaved ---------------

void BM_Paired(benchmark::State &state, std::string key) {
  Recorder whole(key + ":whole"), hsm(key + ":hsm"), q(key + ":sql");
  if (g_on && !thread_session()) state.SkipWithError("no raw session");
  for (auto _ : state) {
    if (!(whole.time(sign_once) && hsm.time([] { return hsm_part(g_ewFrame); }) &&
          q.time(sql_signature))) {
      state.SkipWithError("paired run failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The database manager's share of a signature, in a call's scope as an
// export runs it: the index lookup, then the operation's audit row with
// the lookup's, one commit.
void BM_ManagerSignature(benchmark::State &state, std::string key) {
  Recorder rec(key);
  const unsigned long commits = theDB().auditCommits();
  for (auto _ : state) {
    if (!rec.time([&] {
          tolvex::db::CallState call;
          return theDB().getHSMIndexKey(call, g_stack->names.bank.c_str(), 2) == e2e::kHsmIndex &&
                 theDB().log(call, 'I', kOpText, g_stack->names.user.c_str(), "TP_LOG") == 0 &&
                 call.finish() == 0;
        })) {
      state.SkipWithError("manager failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  rows_per_commit(state, key, theDB().auditCommits() - commits);
}

// ---- the physical floor: RSA sign, an empty round trip, one commit's SQL ---------

int key_bits();

// A 2048-bit key of the bench's own (the HSM's key is under its LMK): what
// the RSA private operation costs on this machine.
EVP_PKEY *floor_key() {
  static EVP_PKEY *key = [] {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY *k = nullptr;
    if (c && EVP_PKEY_keygen_init(c) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(c, key_bits()) > 0)
      EVP_PKEY_keygen(c, &k);
    EVP_PKEY_CTX_free(c);
    return k;
  }();
  return key;
}

bool openssl_sign() {
  EVP_MD_CTX *m = EVP_MD_CTX_new();
  unsigned char sig[1024];
  std::size_t len = sizeof sig;
  bool ok = m && EVP_DigestSignInit(m, nullptr, EVP_sha1(), nullptr, floor_key()) > 0 &&
            EVP_DigestSign(m, sig, &len, reinterpret_cast<const unsigned char *>(g_data.data()),
                           g_data.size()) > 0;
  EVP_MD_CTX_free(m);
  return ok;
}

// An echo peer on loopback and one kept connection to it: one byte there
// and back.
int echo_connection() {
  static int fd = [] {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr *>(&a), &n) != 0)
      return -1;
    std::thread([l] {
      int c = ::accept(l, nullptr, nullptr);
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char b;
      while (::recv(c, &b, 1, 0) == 1 && ::send(c, &b, 1, MSG_NOSIGNAL) == 1) {
      }
      ::close(c);
    }).detach();
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? c : -1;
  }();
  return fd;
}

bool empty_round_trip() {
  const int fd = echo_connection();
  char b = 'x';
  return fd >= 0 && ::send(fd, &b, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &b, 1, 0) == 1;
}

// The whole signature interleaved with its physical floor's three parts.
void BM_Floor(benchmark::State &state, std::string key) {
  Recorder whole(key + ":whole"), rsa(key + ":rsa"), rtt(key + ":rtt"), q(key + ":sql");
  if (!floor_key() || echo_connection() < 0) state.SkipWithError("floor set-up failed");
  if (g_on && !thread_session()) state.SkipWithError("no raw session");
  for (auto _ : state) {
    if (!(whole.time(sign_once) && rsa.time(openssl_sign) && rtt.time(empty_round_trip) &&
          q.time(sql_signature))) {
      state.SkipWithError("floor run failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Registers one half of a database's run, named and keyed with its prefix
// ("sqlite:off:" ...).
void register_all(const std::string &p, bool sqlite) {
  auto reg = [&](const std::string &name, auto fn) {
    return benchmark::RegisterBenchmark((p + name).c_str(), fn, p + name)->UseRealTime();
  };
  for (int t : kThreadCounts) {
    std::string suffix = "/threads:" + std::to_string(t);
    reg("signature" + suffix, BM_Signature)->Threads(t);
    reg("sql_signature" + suffix, BM_SqlSignature)->Threads(t);
    if (sqlite && g_on) reg("sql_group" + suffix, BM_SqlGroup)->Threads(t);
    if (sqlite && g_on) reg("c_group" + suffix, BM_CGroup)->Threads(t);
    reg("sql_plus_exchange" + suffix, BM_SqlPlusExchange)->Threads(t);
    reg("manager_signature" + suffix, BM_ManagerSignature)->Threads(t);
  }
  reg("hsm_EW/threads:1", BM_HsmExchange);
  reg("paired_signature", BM_Paired);
  reg("floor", BM_Floor);
}

// ---- results ---------------------------------------------------------------------

struct Result {
  std::string database, mode, bench;
  int threads = 1;
  std::size_t calls = 0;
  double meanUs = 0, p50 = 0, p99 = 0, opsPerS = 0;
};

std::vector<Result> results() {
  std::vector<Result> out;
  for (auto &kv : g_lat) {
    Result r;
    const std::string &k = kv.first;
    std::size_t a = k.find(':'), b = k.find(':', a + 1);
    r.database = k.substr(0, a);
    r.mode = k.substr(a + 1, b - a - 1);
    r.bench = k.substr(b + 1);
    std::size_t at = r.bench.find("/threads:");
    if (at != std::string::npos) {
      r.threads = std::atoi(r.bench.c_str() + at + 9);
      r.bench.resize(at);
    }
    r.calls = kv.second.size();
    r.meanUs = mean(kv.second);
    r.p50 = percentile(kv.second, 0.5);
    r.p99 = percentile(kv.second, 0.99);
    r.opsPerS = r.meanUs > 0 ? r.threads * 1e6 / r.meanUs : 0;
    out.push_back(r);
  }
  return out;
}

void report(const std::vector<Result> &all) {
  std::printf("\n%-12s %-4s %-26s %7s %9s %9s %9s %9s %9s\n", "database", "mode", "benchmark",
              "threads", "calls", "mean us", "p50 us", "p99 us", "ops/s");
  for (const Result &r : all)
    std::printf("%-12s %-4s %-26s %7d %9zu %9.1f %9.1f %9.1f %9.0f\n", r.database.c_str(),
                r.mode.c_str(), r.bench.c_str(), r.threads, r.calls, r.meanUs, r.p50, r.p99,
                r.opsPerS);
  auto find = [&](const std::string &db, const std::string &mode, const std::string &bench,
                  int threads) {
    for (const Result &r : all)
      if (r.database == db && r.mode == mode && r.bench == bench && r.threads == threads)
        return r;
    return Result();
  };
  // The commit cycle: the time from one commit's start to the next's, the
  // rows of a commit over the rate rows come at.
  for (const auto &kv : g_rowsPerCommit) {
    double ops = 0;
    for (const Result &r : all)
      if (kv.first == r.database + ":" + r.mode + ":" + r.bench + "/threads:" +
                          std::to_string(r.threads))
        ops = r.opsPerS;
    std::printf("%s: %.1f audit rows per commit, commit cycle %.0f us\n", kv.first.c_str(),
                kv.second, ops > 0 ? kv.second / (2.0 * ops) * 1e6 : 0.0);
  }
  // The price of a synchronous replica: signatures per second against the
  // single server.
  for (const char *mode : {"off", "on"}) {
    for (int t : {1, 8, 16}) {
      Result single = find("postgresql", mode, "signature", t),
             sync = find("postgresql-sync", mode, "signature", t);
      if (single.calls && sync.calls)
        std::printf("postgresql-sync %s: %d threads %.0f ops/s = %.2fx the single server (%.0f)\n",
                    mode, t, sync.opsPerS, sync.opsPerS / single.opsPerS, single.opsPerS);
    }
  }
  for (const char *db : {"sqlite", "postgresql", "postgresql-sync"}) {
    for (const char *mode : {"off", "on"}) {
      Result one = find(db, mode, "signature", 1);
      if (one.calls == 0) continue;
      const char *ceiling = std::string(db) == "sqlite" && std::string(mode) == "on"
                                ? "sql_group"
                                : "sql_signature";
      for (int t : {8, 16}) {
        Result many = find(db, mode, "signature", t), raw = find(db, mode, ceiling, t);
        std::printf("%s %s: %d threads %.0f ops/s = %.2fx one thread, %.2fx the %s ceiling\n",
                    db, mode, t, many.opsPerS, many.opsPerS / one.opsPerS,
                    raw.opsPerS > 0 ? many.opsPerS / raw.opsPerS : 0, ceiling);
      }
      // Each series against its ceiling: the signature against its SQL plus
      // its exchange in series; the ODBC group commit against the same
      // leader on the sqlite3 C API.
      for (int t : kThreadCounts) {
        Result sig = find(db, mode, "signature", t), series = find(db, mode, "sql_plus_exchange", t);
        if (series.opsPerS > 0)
          std::printf("%s %s: %d threads signature %.0f ops/s = %.2fx SQL plus exchange in series "
                      "(%.0f)\n",
                      db, mode, t, sig.opsPerS, sig.opsPerS / series.opsPerS, series.opsPerS);
        Result odbc = find(db, mode, "sql_group", t), capi = find(db, mode, "c_group", t);
        if (capi.opsPerS > 0)
          std::printf("%s %s: %d threads ODBC group commit %.0f ops/s = %.2fx the C API's (%.0f)\n",
                      db, mode, t, odbc.opsPerS, odbc.opsPerS / capi.opsPerS, capi.opsPerS);
      }
      Result fw = find(db, mode, "floor:whole", 1), fr = find(db, mode, "floor:rsa", 1),
             ft = find(db, mode, "floor:rtt", 1), fq = find(db, mode, "floor:sql", 1);
      if (fw.calls)
        std::printf("%s %s: one thread p50 %.0f us against the physical floor %.0f us (%.0f RSA + "
                    "%.0f round trip + %.0f SQL): %.2fx\n",
                    db, mode, fw.p50, fr.p50 + ft.p50 + fq.p50, fr.p50, ft.p50, fq.p50,
                    fw.p50 / (fr.p50 + ft.p50 + fq.p50));
      Result whole = find(db, mode, "paired_signature:whole", 1),
             hsm = find(db, mode, "paired_signature:hsm", 1),
             q = find(db, mode, "paired_signature:sql", 1);
      if (whole.calls)
        std::printf("%s %s: one thread p50 %.0f us against %.0f us for its parts (%.0f HSM + "
                    "%.0f SQL): %.2fx\n",
                    db, mode, whole.p50, hsm.p50 + q.p50, hsm.p50, q.p50,
                    whole.p50 / (hsm.p50 + q.p50));
    }
  }
}

void write_json(const std::vector<Result> &all, const char *path) {
  std::ofstream f(path);
  f << "{\"machine_cores\": " << std::thread::hardware_concurrency() << ", \"results\": [\n";
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Result &r = all[i];
    char line[512];
    std::snprintf(line, sizeof line,
                  "  {\"database\": \"%s\", \"mode\": \"%s\", \"benchmark\": \"%s\", "
                  "\"threads\": %d, \"calls\": %zu, \"mean_us\": %.1f, \"p50_us\": %.1f, "
                  "\"p99_us\": %.1f, \"ops_per_s\": %.1f}%s\n",
                  r.database.c_str(), r.mode.c_str(), r.bench.c_str(), r.threads, r.calls,
                  r.meanUs, r.p50, r.p99, r.opsPerS, i + 1 < all.size() ? "," : "");
    f << line;
  }
  f << "], \"rows_per_commit\": {";
  bool first = true;
  for (const auto &kv : g_rowsPerCommit) {
    f << (first ? "" : ", ") << "\"" << kv.first << "\": " << kv.second;
    first = false;
  }
  f << "}}\n";
}

void end_half() {
  benchmark::ClearRegisteredBenchmarks();
  std::lock_guard<std::mutex> g(g_sharedMu);
  g_sessions.clear();
  ++g_sessionGeneration;
  {
    std::lock_guard<std::mutex> c(g_cMu);
    g_cSessions.clear();
    ++g_cGeneration;
  }
  std::lock_guard<std::mutex> k(g_keptMu);
  for (int fd : g_kept) ::close(fd);
  g_kept.clear();
  ++g_keptGeneration;
}

// A primary with a synchronous standby for "postgresql-sync": the stack's
// TOLVEX_TEST_PG_* name its primary while it runs.
struct SyncPair {
  std::string dir;
  std::vector<std::pair<std::string, std::string>> saved;  // the settings as they were
  std::string script = std::string(TOLVEX_SOURCE_DIR) + "/scripts/pg-pair.sh";
  bool start(std::string *why) {
    int st = 0;
    std::string out = e2e::sh(e2e::quote(script) + " start 2>&1", &st);
    if (st != 0) return (*why = "pg-pair.sh: " + out), false;
    const std::map<std::string, std::string> v = e2e::exports_of(out);
    const auto it = v.find("TOLVEX_PAIR_DIR");
    dir = it == v.end() ? std::string() : it->second;
    for (const auto &kv : e2e::pg_settings_of_pair(v)) {
      const char *old = std::getenv(kv.first.c_str());
      saved.emplace_back(kv.first, old ? old : "");
      testsys::set_env(kv.first.c_str(), kv.second.c_str());
    }
    return true;
  }
  ~SyncPair() {
    if (dir.empty()) return;
    for (const auto &kv : saved) testsys::set_env(kv.first.c_str(), kv.second.c_str());
    e2e::sh(e2e::quote(script) + " stop " + e2e::quote(dir) + " 2>&1");
  }
};

// The key's size: 2048 bits (as the provisioning tool makes keys), or
// TOLVEX_BENCH_KEY_BITS.
int key_bits() {
  const char *bits = std::getenv("TOLVEX_BENCH_KEY_BITS");
  return bits && std::atoi(bits) >= 512 ? std::atoi(bits) : 2048;
}

// Both halves of one database; false when it could not be set up.
bool run_database(const std::string &db, benchmark::ConsoleReporter &console) {
  std::unique_ptr<SyncPair> pair;
  std::string dialect = db;
  if (db == "postgresql-sync") {
    pair.reset(new SyncPair);
    std::string why;
    if (!pair->start(&why)) {
      std::fprintf(stderr, "e2e_bench: %s set-up failed: %s\n", db.c_str(), why.c_str());
      return false;
    }
    dialect = "postgresql";
  }
  g_stack.reset(new e2e::Stack);
  const char *level = std::getenv("TOLVEX_BENCH_LOG");
  g_stack->logLevel = level ? level : "INF";
  g_stack->hsmConnections = -1;
  g_stack->dbConnections = -1;
  std::string why;
  g_on = false;
  g_shared.reset(new Raw);
  if (!g_stack->start(TOLVEX_SOURCE_DIR, HSMSIM_PATH, dialect, &why) ||
      !g_stack->provision(key_bits(), &why) || !build_frame() || !g_shared->open()) {
    std::fprintf(stderr, "e2e_bench: %s set-up failed: %s\n", db.c_str(), why.c_str());
    g_shared.reset();
    g_stack->stop();
    return false;
  }
  register_all(db + ":off:", db == "sqlite");
  benchmark::RunSpecifiedBenchmarks(&console);
  end_half();

  g_stack->hsmConnections = 16;
  g_stack->dbConnections = 16;
  if (g_stack->restart_with_port(0) != 0) {
    std::fprintf(stderr, "e2e_bench: tolvex_init with the settings on failed\n");
    g_stack->stop();
    return false;
  }
  g_on = true;
  register_all(db + ":on:", db == "sqlite");
  benchmark::RunSpecifiedBenchmarks(&console);
  end_half();
  g_shared.reset();
  g_stack->stop();
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::string> databases = {"sqlite"};
  if (e2e::Database::postgres_configured()) databases.push_back("postgresql");
  if (const char *only = std::getenv("TOLVEX_BENCH_DATABASES")) {
    std::string o = "," + std::string(only) + ",";
    for (char &c : o)
      if (c == ' ') c = ',';
    std::vector<std::string> keep;
    databases.push_back("postgresql-sync");
    for (const std::string &d : databases)
      if (o.find("," + d + ",") != std::string::npos) keep.push_back(d);
    databases = keep;
  }
  // One reporter for every half: the library's default one does not
  // survive a second run.
  benchmark::ConsoleReporter console;
  for (const std::string &db : databases) {
    if (!run_database(db, console)) return 1;
  }
  benchmark::Shutdown();
  std::vector<Result> all = results();
  report(all);
  if (const char *json = std::getenv("TOLVEX_BENCH_JSON")) write_json(all, json);
  return 0;
}
