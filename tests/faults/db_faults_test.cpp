// Faults of the SQLite key database under a live connection: locked by
// another process, made read-only, deleted.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/backend.h"
#include "e2e/stack.h"
#include "support/sys.h"

namespace {

using dbtest::Backend;
using e2e::quote;

// Another process of the host (the sqlite3 client) that holds the write
// lock of a SQLite file until the test lets it go: it prints "locked" once
// it has the lock, then waits for the file "release" in dir (two minutes at
// most) and rolls back. Its statements come from a file in dir.
class WriteLockHolder {
 public:
  WriteLockHolder(const std::string &file, const std::string &dir)
      : release_(testsys::join(dir, "release")) {
    const std::string hostDir = testsys::host_path(dir);
    std::remove(release_.c_str());  // left by a holder before this one
    {
      std::ofstream sql(testsys::join(dir, "lock.sql"), std::ios::binary);
      sql << "BEGIN IMMEDIATE;\n"
             "INSERT INTO TP_ERROR (ERR_COD, ERR_ORIGEN, ERR_NIVEL, ERR_DESCRIPCION) "
             "VALUES (9999, 1, 1, 'lock');\n"
             ".shell echo locked; i=0; while [ ! -e "
          << hostDir << "/release ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n"
             "ROLLBACK;\n";
    }
    std::string line;
    ok_ = child_.start({"/bin/sh", "-c",
                        "exec sqlite3 " + quote(file) + " <" + quote(hostDir + "/lock.sql") +
                            " 2>/dev/null"},
                       &line, 30000) &&
          line == "locked";
  }
  ~WriteLockHolder() {
    std::ofstream(release_).close();
    child_.wait();
  }
  bool ok() const { return ok_; }

 private:
  std::string release_;
  testsys::Child child_;
  bool ok_ = false;
};

class SqliteFaults : public dbtest::DbTest {};

TEST_P(SqliteFaults, LockedDatabaseFailsTheAuditRowAfterTheDocumentedWait) {
  WriteLockHolder lock(b.database, b.dir);
  ASSERT_TRUE(lock.ok());
  auto t0 = std::chrono::steady_clock::now();
  int rc = db->log('I', "bloqueada", "auditor", "TP_LOG");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count();
  RecordProperty("locked_wait_ms", static_cast<int>(ms));
  std::printf("locked audit row refused after %lld ms\n", static_cast<long long>(ms));
  EXPECT_NE(rc, 0);
  EXPECT_EQ(latched(), 99) << "a failed statement latches the database error";
}

// Several callers at once while another process holds the database: each
// call ends with the database error within its own bound, its wait behind
// the other callers in this process (the session's statement lock, the
// write turn of the pooled sessions) included, instead of queueing behind
// their whole waits one after the other. One session and a pool.
TEST_P(SqliteFaults, LockedDatabaseBoundHoldsForEachOfSeveralCallers) {
  constexpr int kCallers = 3;
  // The bound and a margin for a loaded machine; on a queue the third call
  // would take three bounds.
  constexpr long long kLimitMs = tolvex::db::kSqliteLockWaitMs + 4000;
  for (int sessions : {1, 4}) {
    SCOPED_TRACE("DBConnections=" + std::to_string(sessions));
    tolvex::edit_config([&](TolvexConfig &c) { c.dbConnections = sessions; });
    ASSERT_EQ(b.connect(*db), 0);
    struct Result {
      int rc = -100, latched = -100;
      long long ms = 0;
    } results[kCallers];
    {
      WriteLockHolder lock(b.database, b.dir);
      ASSERT_TRUE(lock.ok());
      std::vector<std::thread> callers;
      for (Result &r : results) {
        callers.emplace_back([&] {
          auto t0 = std::chrono::steady_clock::now();
          r.rc = db->log('I', "bloqueada", "auditor", "TP_LOG");
          r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - t0)
                     .count();
          r.latched = latched();
        });
      }
      for (auto &t : callers) t.join();
    }
    for (const Result &r : results) {
      std::printf("DBConnections=%d: locked audit row refused after %lld ms\n", sessions, r.ms);
      EXPECT_NE(r.rc, 0);
      EXPECT_EQ(r.latched, 99);
      EXPECT_LT(r.ms, kLimitMs);
    }
    EXPECT_EQ(db->numTx(), 0);
    // The database let go: rows are written again.
    EXPECT_EQ(db->log('I', "libre", "auditor", "TP_LOG"), 0);
    EXPECT_EQ(latched(), 0);
  }
}

// A deleted file (and one put back in its place) is no longer the database
// of the connection: audit rows fail with the database error instead of
// going into the unlinked file, and a reconnect opens the new file.
TEST_P(SqliteFaults, DeletedOrReplacedFileFailsAuditRowsUntilReconnect) {
  // Under Wine the library cannot tell the file's identity (the driver is a
  // host library whose POSIX locks any other handle of the file would drop)
  // and says so when it connects.
  if (b.log_text().find("no se pudo identificar el archivo") != std::string::npos)
    GTEST_SKIP() << "the library does not identify the database file here";
  ASSERT_EQ(db->log('I', "antes", "auditor", "TP_LOG"), 0);
  EXPECT_EQ(latched(), 0);
  ASSERT_TRUE(testsys::run_host("rm " + quote(b.database), nullptr));
  EXPECT_NE(db->log('I', "borrado", "auditor", "TP_LOG"), 0);
  EXPECT_EQ(latched(), 99);
  EXPECT_NE(b.log_text().find("fue borrado o reemplazado"), std::string::npos);

  // A new database under the same name: still not the connection's file.
  ASSERT_TRUE(testsys::run_host(
      quote(std::string(TOLVEX_SOURCE_DIR) + "/scripts/mkdb.sh") + " " + quote(b.database) +
          " >/dev/null 2>&1",
      nullptr));
  EXPECT_NE(db->log('I', "reemplazado", "auditor", "TP_LOG"), 0);
  EXPECT_EQ(latched(), 99);

  ASSERT_EQ(b.connect(*db), 0);
  EXPECT_EQ(db->log('I', "nuevo", "auditor", "TP_LOG"), 0);
  EXPECT_EQ(latched(), 0);
  std::string rows;
  testsys::run_host(
      "sqlite3 " + quote(b.database) + " 'SELECT LOG_DESCRIPCION FROM TP_LOG ORDER BY LOG_ID'",
      &rows);
  EXPECT_EQ(rows, "nuevo\n");
}

// Makes the database files read-only (chmod, or the immutable attribute for
// root, whom modes do not stop) and undoes it; ok() false when neither
// works. The host does it to the host's names of the files (under Wine the
// driver, a host library, writes them).
class ReadOnly {
 public:
  explicit ReadOnly(const std::string &db) : files_(quote(db) + " " + quote(db + "-wal")) {
    ok_ = testsys::run_host("for f in " + files_ +
                                "; do [ -e \"$f\" ] || continue; "
                                "if [ \"$(id -u)\" = 0 ]; then chattr +i \"$f\" || exit 1; "
                                "else chmod 0444 \"$f\" || exit 1; fi; done 2>&1",
                            nullptr);
  }
  ~ReadOnly() {
    testsys::run_host("for f in " + files_ +
                          "; do [ -e \"$f\" ] || continue; "
                          "if [ \"$(id -u)\" = 0 ]; then chattr -i \"$f\"; "
                          "else chmod 0644 \"$f\"; fi; done 2>/dev/null",
                      nullptr);
  }
  bool ok() const { return ok_; }

 private:
  std::string files_;
  bool ok_ = true;
};

// A file made read-only mid-run: every audit row is either stored or
// refused with the database error, never reported written and lost; a
// reconnect to the read-only file fails or refuses rows the same way; once
// writable again, a reconnect brings the rows back.
TEST_P(SqliteFaults, ReadOnlyFileMidRunNeverLosesAReportedRow) {
  int stored = 0;
  ASSERT_EQ(db->log('I', "fila", "auditor", "TP_LOG"), 0);
  ++stored;
  {
    ReadOnly ro(b.database);
    if (!ro.ok()) GTEST_SKIP() << "cannot make the file read-only here";
    int rc = db->log('I', "fila", "auditor", "TP_LOG");
    if (rc == 0) ++stored;
    else EXPECT_EQ(latched(), 99);
    rc = b.connect(*db);
    if (rc == 0) {
      int w = db->log('I', "fila", "auditor", "TP_LOG");
      if (w == 0) ++stored;
      else EXPECT_EQ(latched(), 99);
    } else {
      EXPECT_EQ(rc, 121);
    }
  }
  clearLatches();
  ASSERT_EQ(b.connect(*db), 0);
  ASSERT_EQ(db->log('I', "fila", "auditor", "TP_LOG"), 0);
  ++stored;
  db->disconnect();
  EXPECT_EQ(b.count("TP_LOG"), stored);
}

INSTANTIATE_TEST_SUITE_P(Db, SqliteFaults, ::testing::Values(std::string("sqlite")),
                         dbtest::backend_name);

}  // namespace
