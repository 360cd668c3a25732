// Faults of the SQLite key database under a live connection: locked by
// another process, made read-only, deleted.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "db/backend.h"

namespace {

using dbtest::Backend;

// Another process that holds the write lock of a SQLite file until closed.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::string &file) {
    std::string cmd = "sqlite3 '" + file + "' >/dev/null 2>&1";
    p_ = popen(cmd.c_str(), "w");
    if (!p_) return;
    std::fputs("BEGIN IMMEDIATE;\nINSERT INTO TP_ERROR (ERR_COD, ERR_ORIGEN, ERR_NIVEL, "
               "ERR_DESCRIPCION) VALUES (9999, 1, 1, 'lock');\n.print locked\n",
               p_);
    std::fflush(p_);
  }
  ~WriteLockHolder() {
    if (p_) {
      std::fputs("ROLLBACK;\n.quit\n", p_);
      pclose(p_);
    }
  }
  bool ok() const { return p_ != nullptr; }

 private:
  FILE *p_ = nullptr;
};

class SqliteFaults : public dbtest::DbTest {};

TEST_P(SqliteFaults, LockedDatabaseFailsTheAuditRowAfterTheDocumentedWait) {
  WriteLockHolder lock(b.database);
  ASSERT_TRUE(lock.ok());
  // The holder has the lock once a write of ours is refused.
  ::usleep(300 * 1000);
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

// A deleted file (and one put back in its place) is no longer the database
// of the connection: audit rows fail with the database error instead of
// going into the unlinked file, and a reconnect opens the new file.
TEST_P(SqliteFaults, DeletedOrReplacedFileFailsAuditRowsUntilReconnect) {
  ASSERT_EQ(db->log('I', "antes", "auditor", "TP_LOG"), 0);
  EXPECT_EQ(latched(), 0);
  ASSERT_EQ(::unlink(b.database.c_str()), 0);
  EXPECT_NE(db->log('I', "borrado", "auditor", "TP_LOG"), 0);
  EXPECT_EQ(latched(), 99);
  EXPECT_NE(b.log_text().find("fue borrado o reemplazado"), std::string::npos);

  // A new database under the same name: still not the connection's file.
  int st = 0;
  dbtest::run(std::string(TOLVEX_SOURCE_DIR) + "/scripts/mkdb.sh " + b.database + " 2>&1", &st);
  ASSERT_EQ(st, 0);
  EXPECT_NE(db->log('I', "reemplazado", "auditor", "TP_LOG"), 0);
  EXPECT_EQ(latched(), 99);

  ASSERT_EQ(b.connect(*db), 0);
  EXPECT_EQ(db->log('I', "nuevo", "auditor", "TP_LOG"), 0);
  EXPECT_EQ(latched(), 0);
  int status = 0;
  std::string rows = dbtest::run("sqlite3 '" + b.database +
                                     "' 'SELECT LOG_DESCRIPCION FROM TP_LOG ORDER BY LOG_ID'",
                                 &status);
  EXPECT_EQ(rows, "nuevo\n");
}

// Makes the database files read-only (chmod, or the immutable attribute for
// root, whom modes do not stop) and undoes it; ok() false when neither works.
class ReadOnly {
 public:
  explicit ReadOnly(const std::string &db) : files_{db, db + "-wal"} {
    root_ = ::geteuid() == 0;
    for (const auto &f : files_) {
      if (::access(f.c_str(), F_OK) != 0) continue;
      int st = 0;
      if (root_) dbtest::run("chattr +i '" + f + "' 2>&1", &st);
      else st = ::chmod(f.c_str(), 0444);
      if (st != 0) ok_ = false;
    }
  }
  ~ReadOnly() {
    for (const auto &f : files_) {
      int st = 0;
      if (root_) dbtest::run("chattr -i '" + f + "' 2>/dev/null", &st);
      else ::chmod(f.c_str(), 0644);
    }
  }
  bool ok() const { return ok_; }

 private:
  std::string files_[2];
  bool root_ = false;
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
