// Durable SQLite audit rows: every session, pooled or not, syncs each
// commit to the disk (the process's fsync and fdatasync counted); and group
// commit against a process killed with SIGKILL at random moments: a child
// process makes calls from 16 threads through the pooled sessions, each
// call's lookup row held and committed with the call's own row, and
// reports each result on a pipe once its call returned; after the kill the
// database, opened anew, holds exactly the rows reported written, and of a
// call cut off by the kill both rows or none.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Db/OleDBManager.h"
#include "Racal/varios.h"
#include "common/log.h"
#include "e2e/stack.h"
#include "settings/Settings.h"
#include "support/sys.h"

// Syncs of file data made by the process (SQLite's commits among them):
// the program exports these two (ENABLE_EXPORTS), so the SQLite library
// the ODBC driver loads calls them instead of the C library's.
namespace {
std::atomic<long> g_syncs{0};
template <typename Fn>
Fn real_call(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace
extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  static const auto real = real_call<int (*)(int)>("fdatasync");
  ++g_syncs;
  return real(fd);
}
extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  static const auto real = real_call<int (*)(int)>("fsync");
  ++g_syncs;
  return real(fd);
}

namespace {

constexpr int kThreads = 16;

void use_sqlite(const std::string &dir, int sessions) {
  log_set_work_dir(dir.c_str());
  log_set_level('E');
  tolvex::edit_config([&](TolvexConfig &c) {
    std::snprintf(c.dbDriver, sizeof c.dbDriver, "%s", testsys::sqlite_driver());
    std::snprintf(c.dbDialect, sizeof c.dbDialect, "sqlite");
    std::snprintf(c.dbUser, sizeof c.dbUser, "auditor");
    c.connectionType = 0;
    c.dbConnections = sessions;
  });
}

// One session (the default) or a pool, on a WAL file (as mkdb.sh makes it
// and as a pool leaves it): every audit row reported written has been
// synced, also on the sessions of a reconnect. Rows are written one at a
// time, so each is a commit of its own.
TEST(DurableCommits, EverySqliteSessionSyncsEachCommit) {
  const std::string dir = testsys::make_temp_dir("tvsync");
  ASSERT_FALSE(dir.empty());
  const std::string file = testsys::join(dir, "k.db");
  ASSERT_TRUE(testsys::make_key_db(file));
  constexpr int kRows = 20;
  for (int sessions : {1, 4}) {
    use_sqlite(dir, sessions);
    OleDBManager db;
    ASSERT_EQ(db.connect("localhost", file.c_str(), "u", "p"), 0);
    for (const char *round : {"first connection", "after a reconnect"}) {
      SCOPED_TRACE(std::string("DBConnections=") + std::to_string(sessions) + ", " + round);
      const long before = g_syncs.load();
      for (int i = 0; i < kRows; ++i) {
        const std::string d = "sync " + std::to_string(sessions) + " " + std::to_string(i);
        ASSERT_EQ(db.log('I', d.c_str(), "auditor", "TP_LOG"), 0);
      }
      const long syncs = g_syncs.load() - before;
      std::printf("DBConnections=%d, %s: %d commits, %ld syncs\n", sessions, round, kRows,
                  syncs);
      EXPECT_GE(syncs, kRows);
      ASSERT_EQ(db.connect("localhost", file.c_str(), "u", "p"), 0);  // reconnect
    }
    db.disconnect();
  }
  clearLatches();
  tolvex::edit_config([](TolvexConfig &c) { c.dbConnections = 1; });
  testsys::remove_tree(dir);
}

// The child: calls as the exports make them (a CallState each). Most hold
// their lookup's row "C <id>" and commit it with their own row "I <id>" in
// one transaction; one in 5 ends without a row of its own, its lookup's row
// "C <id> alone" committed alone at its end; one in 13 has an own row that
// the trigger refuses, rolling back its lookup's row "C <id> tainted" with
// it and the group's INSERT it is in (its entries are then written one
// call at a time). Each row's result (its call's) goes to fd as
// "<rc> <description>" once the call has returned. Never returns (the
// parent kills it).
[[noreturn]] void child(const std::string &dir, const std::string &file, int round, int fd) {
  use_sqlite(dir, kThreads);
  auto *db = new OleDBManager();
  if (db->connect("localhost", file.c_str(), "u", "p") != 0) _exit(3);
  auto report = [fd](int rc, const std::string &d) {
    std::string line = std::to_string(rc) + " " + d + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  };
  report(0, "ready");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([=] {
      for (int i = 0;; ++i) {
        const std::string id = std::to_string(round) + "-" + std::to_string(t) + "-" +
                               std::to_string(i);
        const bool alone = i % 5 == 2, poison = i % 13 == 5;
        const std::string c =
            "C " + id + (alone ? " alone" : "") + (poison && !alone ? " tainted" : "");
        const std::string op = "I " + id + (poison ? " poison" : "");
        int rc = 0;
        {
          tolvex::db::CallState call(threadLatches());
          if (db->logHeld(call, 'C', c.c_str(), "auditor", "TP_PKI") != 0) _exit(5);
          if (!alone) rc = db->log(call, 'I', op.c_str(), "auditor", "TP_LOG");
          const int end = call.finish();
          if (rc == 0) rc = end;
        }
        report(rc, c);
        if (!alone) report(rc, op);
        clearLatches();
      }
    });
  }
  for (auto &th : threads) th.join();
  _exit(0);
}

TEST(GroupCommitDurability, RowsReportedBeforeSigkillAreExactlyTheRowsKept) {
  const std::string dir = testsys::make_temp_dir("tvdur");
  ASSERT_FALSE(dir.empty());
  const std::string file = testsys::join(dir, "k.db");
  ASSERT_TRUE(testsys::make_key_db(file));
  e2e::Database db;
  db.dialect = "sqlite";
  db.file = file;
  ASSERT_TRUE(db.exec("CREATE TRIGGER refuse_poison BEFORE INSERT ON TP_LOG "
                      "WHEN NEW.LOG_DESCRIPCION LIKE '%poison%' "
                      "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"));
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayMs(30, 400);

  std::map<std::string, int> reported;  // description -> result
  int failedInnocent = 0;  // rows refused only because a refused row shared their commit
  for (int round = 0; round < 5; ++round) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(p[0]);
      child(dir, file, round, p[1]);
    }
    close(p[1]);
    FILE *in = fdopen(p[0], "r");
    char line[512];
    bool ready = std::fgets(line, sizeof line, in) && std::string(line) == "0 ready\n";
    if (ready) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(ready) << "the child did not start (status " << st << ")";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    // What the child reported before it died (a last line may be cut).
    while (std::fgets(line, sizeof line, in)) {
      std::string l(line);
      if (l.empty() || l.back() != '\n') break;
      l.pop_back();
      const std::size_t sp = l.find(' ');
      reported[l.substr(sp + 1)] = std::atoi(l.c_str());
    }
    fclose(in);
  }

  // The database opened anew: every row once, and only rows reported
  // written (rows of calls cut off by the kill may be there or not).
  std::map<std::string, int> kept;
  std::istringstream rows(db.query("SELECT LOG_DESCRIPCION FROM TP_LOG"));
  for (std::string r; std::getline(rows, r);) ++kept[r];
  int written = 0;
  for (const auto &kv : reported) {
    const bool poison = kv.first.find("poison") != std::string::npos ||
                        kv.first.find("tainted") != std::string::npos;
    if (kv.second == 0) {
      ++written;
      EXPECT_FALSE(poison) << kv.first;
      EXPECT_EQ(kept[kv.first], 1) << "reported written, not kept once: " << kv.first;
    } else {
      if (!poison) ++failedInnocent;
      EXPECT_EQ(kept.count(kv.first), 0u) << "reported failed (" << kv.second
                                          << ") but kept: " << kv.first;
    }
  }
  // One call's rows are one transaction: a call cut off by the kill left
  // both of its rows or neither.
  int pairs = 0;
  for (const auto &kv : kept) {
    EXPECT_EQ(kv.second, 1) << kv.first;
    EXPECT_EQ(kv.first.find("poison"), std::string::npos) << kv.first;
    EXPECT_EQ(kv.first.find("tainted"), std::string::npos) << kv.first;
    if (kv.first.compare(0, 2, "I ") == 0) {
      ++pairs;
      EXPECT_EQ(kept.count("C " + kv.first.substr(2)), 1u) << "without its lookup's row: "
                                                           << kv.first;
    } else if (kv.first.find(" alone") == std::string::npos) {
      EXPECT_EQ(kept.count("I " + kv.first.substr(2)), 1u) << "without its call's row: "
                                                           << kv.first;
    }
  }
  EXPECT_GT(pairs, 0);
  std::printf("%zu results reported, %d written, %d innocent rows refused, %zu rows kept\n",
              reported.size(), written, failedInnocent, kept.size());
  EXPECT_EQ(failedInnocent, 0);
  EXPECT_GT(written, 0);
  testsys::remove_tree(dir);
}

}  // namespace
