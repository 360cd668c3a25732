// One call's database state passed explicitly: calls that run on the same
// thread keep their held audit rows, latches, records and settings apart,
// over SQLite and (when configured) PostgreSQL, through the manager and
// through the key source of a call context.
#include <memory>
#include <string>
#include <vector>

#include "Db/OleDBManager.h"
#include "Db/call_keys.h"
#include "Db/call_state.h"
#include "Racal/call_context.h"
#include "backend.h"
#include "codes.h"

namespace dbtest {
namespace {

using tolvex::db::CallState;

class CallStateTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(
        b.exec("INSERT INTO TP_PKI (PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_ESTADO, "
               "PKI_INDICE_CLAVE_HSM, PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE) "
               "VALUES ('BANK', 2, 'A', 7, 'R', 4, 'ABCD')"));
  }
  void TearDown() override {
    theDB().disconnect();  // a test through the key sources connects it
    tolvex::edit_config([](TolvexConfig &c) { c.dbConnections = 1; });
    DbTest::TearDown();
  }
  std::vector<std::string> rows() {
    return b.rows("SELECT LOG_TABLA, LOG_DESCRIPCION FROM TP_LOG ORDER BY LOG_ID", 2);
  }
};

const char kLookupRow[] =
    "TP_PKI|Se obtuvo el indice [7] de la clave privada para la Institucion [BANK], Numero [2]";

// Two calls interleaved on one thread, on one session and on a pool: each
// call's own row commits its own lookup row with it, never the other's, and
// the other's is committed when that call finishes.
TEST_P(CallStateTest, CallsOnOneThreadCommitOnlyTheirOwnRows) {
  for (int sessions : {1, 3}) {
    SCOPED_TRACE("DBConnections=" + std::to_string(sessions));
    ASSERT_TRUE(b.exec("DELETE FROM TP_LOG"));
    tolvex::edit_config([&](TolvexConfig &c) { c.dbConnections = sessions; });
    ASSERT_EQ(b.connect(*db), 0);
    {
      CallState first, second;
      EXPECT_EQ(db->getHSMIndexKey(first, "BANK", 2), 7);
      EXPECT_EQ(db->getHSMIndexKey(second, "BANK", 2), 7);
      EXPECT_TRUE(rows().empty()) << "a lookup row went alone";
      ASSERT_EQ(db->log(second, 'I', "second", "auditor", "TP_LOG"), 0);
      EXPECT_EQ(rows(), (std::vector<std::string>{kLookupRow, "TP_LOG|second"}));
      EXPECT_EQ(second.finish(), 0);
      EXPECT_EQ(b.count("TP_LOG"), 2) << "the second call held nothing more";
      EXPECT_EQ(first.finish(), 0);
      EXPECT_EQ(rows(), (std::vector<std::string>{kLookupRow, "TP_LOG|second", kLookupRow}));
      int code = 0;
      EXPECT_FALSE(first.latches().take(&code)) << code;
    }
    EXPECT_EQ(b.count("TP_LOG"), 3) << "a finished call's state committed a row again";
    EXPECT_EQ(db->numTx(), 0);
    EXPECT_EQ(latched(), 0);
  }
}

// A lookup's failure latches into the latches its call's state was given:
// a missing row the lookup's code, a failed statement the database failure
// (with the call's records dumped). Nothing reaches the thread's latches.
TEST_P(CallStateTest, FailuresLatchIntoTheCallsLatches) {
  struct Case {
    const char *name;
    const char *before, *after;  // statements around the lookup (none: null)
    const char *bin;
    bool dbFailure;
    int racalCode;
  };
  const Case cases[] = {
      {"no row", nullptr, nullptr, "9999", false, tolvex::kNoRowTpDek},
      {"failed statement", "ALTER TABLE TP_DEK RENAME TO TP_DEK_AWAY",
       "ALTER TABLE TP_DEK_AWAY RENAME TO TP_DEK", "4567", true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      ASSERT_TRUE(b.exec(c.before));
    }
    tolvex::Latches mine;
    int rc;
    {
      CallState state(mine);
      char key[50] = "keep", check[49] = "keep";
      rc = db->getDEKKey(state, c.bin, nullptr, key, check);
      EXPECT_STREQ(key, "keep");
      EXPECT_TRUE(state.diag().empty()) << "the records were dumped";
    }
    if (c.after) {
      ASSERT_TRUE(b.exec(c.after));
    }
    EXPECT_EQ(mine.db_set, c.dbFailure) << rc;
    EXPECT_EQ(mine.racal_set, c.racalCode != 0) << rc;
    if (c.racalCode) {
      EXPECT_EQ(mine.racal_code, c.racalCode);
    }
    EXPECT_EQ(latched(), 0) << "the thread's latches were touched";
  }
  EXPECT_NE(b.log_text().find("OLE DB Error Record dump end"), std::string::npos);
  EXPECT_EQ(b.count("TP_LOG"), 0);
}

// A call as an export makes it: a context on its settings snapshot, its
// database state over the context's latches and snapshot, its keys bound
// to that state.
struct BoundCall {
  explicit BoundCall(const char *user)
      : call(with_user(user), racal::database_keys()),
        state(call.latches, call.settings()),
        keys(state) {
    call.use_keys(keys);
  }
  static tolvex::ConfigPtr with_user(const char *user) {
    auto cfg = std::make_shared<TolvexConfig>(*tolvex::published_config());
    std::snprintf(cfg->dbUser, sizeof cfg->dbUser, "%s", user);
    return cfg;
  }
  racal::CallContext call;
  CallState state;
  tolvex::db::CallKeys keys;
};

// Two calls interleaved on one thread through their key sources: each
// lookup's row is held by its own call, carries its own call's user (not
// the published one, nor the other call's), and goes with that call's row
// or at its end; a row not found latches into its call only. A call made
// outside an export (the process's key source) writes its lookup's row at
// once, with the published user, and latches into the thread's latches.
TEST_P(CallStateTest, CallContextsKeepTheirRowsLatchesAndSettingsApart) {
  ASSERT_EQ(b.connect(theDB()), 0);
  auto users = [&] {
    return b.rows("SELECT LOG_USUARIO, LOG_DESCRIPCION FROM TP_LOG ORDER BY LOG_ID", 2);
  };
  const std::string lookup =
      "|Se obtuvo el indice [7] de la clave privada para la Institucion "
      "[BANK], Numero [2]";
  {
    BoundCall first("first-user"), second("second-user");
    EXPECT_EQ(first.call.keys().getHSMIndexKey(first.call, "BANK", 2), 7);
    EXPECT_EQ(second.call.keys().getHSMIndexKey(second.call, "BANK", 2), 7);
    char key[50] = "", check[49] = "";
    EXPECT_EQ(second.call.keys().getDEKKey(second.call, "9999", nullptr, key, check), 99);
    EXPECT_TRUE(users().empty()) << "a lookup row went alone";
    ASSERT_EQ(second.call.keys().log(second.call, 'I', "second", "auditor", "TP_LOG"), 0);
    EXPECT_EQ(users(), (std::vector<std::string>{"second-user" + lookup, "auditor|second"}));
    EXPECT_EQ(second.state.finish(), 0);
    EXPECT_EQ(first.state.finish(), 0);
    EXPECT_EQ(users(), (std::vector<std::string>{"second-user" + lookup, "auditor|second",
                                                 "first-user" + lookup}));
    int code = 0;
    EXPECT_FALSE(first.call.latches.take(&code)) << code;
    ASSERT_TRUE(second.call.latches.take(&code));
    EXPECT_EQ(code, tolvex::kNoRowTpDek);
  }
  EXPECT_EQ(latched(), 0) << "a call's latch reached the thread";

  {
    racal::OutsideCall outside;
    EXPECT_EQ(outside.ctx.keys().getHSMIndexKey(outside.ctx, "BANK", 2), 7);
    EXPECT_EQ(users().size(), 4u) << "outside an export a lookup's row is written at once";
    char key[50] = "", check[49] = "";
    EXPECT_EQ(outside.ctx.keys().getDEKKey(outside.ctx, "9999", nullptr, key, check), 99);
  }
  EXPECT_EQ(users().back(), "auditor" + lookup);
  EXPECT_EQ(latched(), tolvex::kNoRowTpDek) << "an outside call gives its latches back";
  EXPECT_EQ(theDB().numTx(), 0);
}

INSTANTIATE_TEST_SUITE_P(Db, CallStateTest, ::testing::ValuesIn(backends()), backend_name);

}  // namespace
}  // namespace dbtest
