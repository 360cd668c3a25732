// Lookups of the key database manager, one table of cases run over SQLite
// and (when configured) PostgreSQL.
#include <functional>
#include <string>
#include <vector>

#include "backend.h"

namespace dbtest {
namespace {

// Checks what OleDBManager lookups return, write, latch and audit, with rows the tests insert
// themselves. Builder functions turn plain values into Seed statements, wrapper functions call one
// lookup and flatten its outputs into an Outcome, and the table test compares that Outcome with
// the expected one in each LookupCase. Seeding goes through the backend b while the lookup runs
// through db, so what a lookup leaves in TP_LOG is read back through b. The error latch and the
// tables carry over between calls, so the table test resets both before each case.
const std::string k16a = "0123456789ABCDEF", k16b = "FEDCBA9876543210", k16c = "00112233445566FF";
// Each key part and check value has its own 16 characters, so an expected text such as U + k16a +
// k16b shows both which parts were joined and in what order.
const std::string c16a = "AAAAAAAAAAAAAAAA", c16b = "BBBBBBBBBBBBBBBB", c16c = "CCCCCCCCCCCCCCCC";

// Builds a row for TP_DEK or, when historic, for TH_DEK: the two dates take the place of the state
// column. That makes 10 parameters instead of 9, and the placeholders and s.params must branch
// alike to stay in step. The default range ends at 2024-06-30 23:59:59, the instant the dated DEK
// cases ask for.
Seed dek_row(const char *table, const char *bin, const char *tag, bool historic,
             const char *from = "2024-01-01 00:00:00", const char *to = "2024-06-30 23:59:59") {
  Seed s;
  s.sql = std::string("INSERT INTO ") + table + " (DEK_BIN, " +
          (historic ? "DEK_FECHA_INI, DEK_FECHA_FIN, " : "DEK_ESTADO, ") +
          "DEK_TAG_DEK, DEK_KEY_1, DEK_KEY_2, DEK_KEY_3, DEK_CHK_VAL1, DEK_CHK_VAL2, "
          "DEK_CHK_VAL3) VALUES (?, " + (historic ? "?ts, ?ts, " : "?, ") + "?, ?, ?, ?, ?, ?, ?)";
  s.params = {text(bin)};
  if (historic) {
    s.params.push_back(text(from));
    s.params.push_back(text(to));
  } else {
    s.params.push_back(text("A"));
  }
  // The order follows the column list from DEK_TAG_DEK on: tag, three key parts, three check
  // values. All three parts are stored whatever the tag, so it is the lookup that must choose how
  // many to return.
  for (const std::string &v : {std::string(tag), k16a, k16b, k16c, c16a, c16b, c16c})
    s.params.push_back(text(v));
  return s;
}

// A TP_PKI row; index "NULL" leaves the HSM index empty.
Seed pki(const char *code, int number, const char *state, const char *index, const char *type,
         int len, const std::string &key) {
  // With "NULL" the statement holds a literal NULL and one placeholder fewer, so the index
  // parameter is left out below as well: 6 parameters instead of 7.
  const bool noIndex = std::string(index) == "NULL";
  Seed s;
  s.sql = std::string("INSERT INTO TP_PKI (PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_ESTADO, "
                      "PKI_INDICE_CLAVE_HSM, PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE) "
                      "VALUES (?, ?, ?, ") +
          (noIndex ? "NULL" : "?") + ", ?, ?, ?)";
  s.params = {text(code), num(number), text(state)};
  if (!noIndex) s.params.push_back(num(std::atoi(index)));
  // These must come after the optional index, as the parameters are bound by position.
  s.params.insert(s.params.end(), {text(type), num(len), text(key)});
  return s;
}

// The stored length is taken from the key itself here, while pki() takes it as an argument so that
// a test can store a length that disagrees with the text.
Seed th_pki(const char *code, int number, const char *from, const char *to,
            const std::string &key) {
  return {"INSERT INTO TH_PKI (PKI_COD_INSTITUCION, PKI_NUMERO_CLAVE, PKI_FECHA_INI, "
          "PKI_FECHA_FIN, PKI_TIPO_CLAVE, PKI_LONGITUD_CLAVE, PKI_CLAVE) VALUES "
          "(?, ?, ?ts, ?ts, 'H', ?, ?)",
          {text(code), num(number), text(from), text(to), num(static_cast<int>(key.size())),
           text(key)}};
}

Seed institution(const char *code, const char *data) {
  return {"INSERT INTO TP_INSTITUCION (COD_INSTITUCION, ESTADO, DATO_AUTENTICACION) VALUES "
          "(?, 'A', ?)",
          {text(code), text(data)}};
}

// The parameter is named text_ because text would hide the text() helper that the body calls.
Seed error_text(int code, const char *text_, int origin, int level) {
  return {"INSERT INTO TP_ERROR (ERR_COD, ERR_DESCRIPCION, ERR_ORIGEN, ERR_NIVEL) VALUES "
          "(?, ?, ?, ?)",
          {num(code), text(text_), num(origin), num(level)}};
}

// What a call gave back: its result and its outputs written as text.
struct Outcome {
  // For index_of this is the HSM index itself when a row is found; for the other wrappers it is 0
  // on success.
  int rc;
  std::string out;
};

using Call = std::function<Outcome(OleDBManager &)>;

// The index comes back as the return value, so there is no output to report; the empty out tells
// the table test to skip that comparison.
Outcome index_of(OleDBManager &db, const char *code, int number) {
  return {db.getHSMIndexKey(code, number), ""};
}

// A null date reads the current keys and a given date reads the history through getPKIKeyFromTh.
// The outputs are joined as type|length|key, for example "P|20|" followed by the key.
Outcome pki_of(OleDBManager &db, const char *code, int number, const char *date) {
  // The starting values are markers: a lookup that fails must leave them alone, which shows as
  // "-|-1|untouched". The key buffer holds the longest text tested, 2048 characters, and its
  // terminator.
  char type = '-', key[2049] = "untouched";
  int len = -1;
  int rc = date ? db.getPKIKeyFromTh(code, number, date, &type, key, &len)
                : db.getPKIKey(code, number, &type, key, &len);
  return {rc, std::string(1, type) + "|" + std::to_string(len) + "|" + key};
}

Outcome dek_of(OleDBManager &db, const char *bin, const char *date) {
  // Sized for a triple key: a tag letter and 3 x 16 characters plus the terminator make 50, and
  // the check values without a tag make 49. The initial texts show whether the lookup wrote to
  // them.
  char key[50] = "keep-key", check[49] = "keep-check";
  int len = -1;
  int rc = db.getDEKKeyAndLength(bin, date, key, &len, check);
  return {rc, std::to_string(len) + "|" + key + "|" + check};
}

Outcome auth_of(OleDBManager &db, const char *code, const char *date) {
  // Room for 256 characters and the terminator.
  char data[257] = "untouched";
  int rc = db.getAuthenticationData(code, date, data);
  return {rc, data};
}

Outcome error_of(OleDBManager &db, int code) {
  char text[1024] = "untouched";
  // Both start at -1 because 0 is a real value for them: the shipped text of code 0 has origin 0
  // and level 0.
  int origin = -1, level = -1;
  int rc = db.getErrorMessage(code, text, &origin, &level);
  return {rc, std::string(text) + "|" + std::to_string(origin) + "|" + std::to_string(level)};
}

// One row of the table: what to store, what to call, and what must be seen afterwards in the
// result, the outputs, the audit table and the latch.
struct LookupCase {
  const char *name;
  std::vector<Seed> seed;
  Call call;
  int rc;                 // expected result
  // Left empty, the outputs are not compared.
  std::string out;        // expected outputs
  const char *table;      // audit row expected in this table, or nullptr for none
  // Matched as a substring, so an empty text accepts whatever description was written.
  const char *audit;      // text the audit description contains
  int latch;              // code latched for the export (0 none)
};

// Two different keys of the same length, so that a result tells which of two rows was used.
const std::string kKeyA(20, 'A');
const std::string kKeyB(20, 'B');
// Characters after the fourteenth are not read, but the audit text shows
// the caller's date as given.
const std::string kLongDate = "20240101000000" + std::string(300, 'x');
// Kept at namespace scope because the case stores only its c_str() pointer, and defined after
// kLongDate because it is built from it.
const std::string kLongDateShown = "[Fecha=" + kLongDate + "]";

// The cases fix these rules. Key and index lookups keep the last good active row: indexes 3 (A), 9
// (I) and 7 (A) give 7. Error texts keep the first row. Both ends of a historic range count, so
// 20240630235959 is found and 20240701000000 is not. Nothing found gives 99 with a latched code
// that depends on the table read, such as 131 for a current key and 132 for a historic one.
// Refused input gives 98 and latches nothing.
std::vector<LookupCase> cases() {
  return {
      {"index_last_of_several_wins",
       {pki("BANK", 2, "A", "3", "S", 20, kKeyA), pki("BANK", 2, "I", "9", "S", 20, kKeyA),
        pki("BANK", 2, "A", "7", "S", 20, kKeyB)},
       [](OleDBManager &db) { return index_of(db, "BANK", 2); }, 7, "", "TP_PKI",
       "Se obtuvo el indice [7] de la clave privada para la Institucion [BANK], Numero [2]", 0},
      {"index_code_with_blanks_is_trimmed",
       {pki("BANK", 2, "A", "4", "S", 20, kKeyA)},
       [](OleDBManager &db) { return index_of(db, "  BANK   ", 2); }, 4, "", "TP_PKI",
       "Institucion [  BANK   ], Numero [2]", 0},
      // Blanks are the space only: a code with a tab is another code.
      {"index_code_with_a_tab_is_not_trimmed",
       {pki("BANK", 2, "A", "4", "S", 20, kKeyA)},
       [](OleDBManager &db) { return index_of(db, "\tBANK", 2); }, 99, "", nullptr, "", 131},
      {"index_inactive_only_is_not_found",
       {pki("BANK", 2, "I", "4", "S", 20, kKeyA)},
       [](OleDBManager &db) { return index_of(db, "BANK", 2); }, 99, "", nullptr, "", 131},
      {"index_null_column_ends_scan",
       {pki("BANK", 2, "A", "NULL", "S", 20, kKeyA)},
       [](OleDBManager &db) { return index_of(db, "BANK", 2); }, 99, "", nullptr, "", 131},
      {"index_null_after_good_row_keeps_the_good_one",
       {pki("BANK", 2, "A", "6", "S", 20, kKeyA), pki("BANK", 2, "A", "NULL", "S", 20, kKeyB)},
       [](OleDBManager &db) { return index_of(db, "BANK", 2); }, 6, "", "TP_PKI", "indice [6]", 0},
      {"public_key",
       {pki("BANK", 1, "A", "NULL", "P", 20, kKeyA), pki("BANK", 1, "A", "NULL", "P", 20, kKeyB)},
       [](OleDBManager &db) { return pki_of(db, "BANK", 1, nullptr); }, 0, "P|20|" + kKeyB,
       "TP_PKI", "Se obtuvo la clave Publica para la Institucion [BANK], Numero [1]", 0},
      {"private_key_text_of_2048",
       {pki("BANK", 2, "A", "NULL", "S", 2048, std::string(2048, 'C'))},
       [](OleDBManager &db) { return pki_of(db, "BANK", 2, nullptr); }, 0,
       "S|2048|" + std::string(2048, 'C'), "TP_PKI", "clave Privada", 0},
      {"key_not_found",
       {},
       [](OleDBManager &db) { return pki_of(db, "NOBANK", 1, nullptr); }, 99, "-|-1|untouched",
       nullptr, "", 131},
      {"historic_key_at_start_instant",
       {th_pki("BANK", 1, "2024-01-01 00:00:00", "2024-06-30 23:59:59", kKeyA)},
       [](OleDBManager &db) { return pki_of(db, "BANK", 1, "20240101000000"); }, 0,
       "H|20|" + kKeyA, "TH_PKI",
       "Se obtuvo la clave Publica para la Institucion [BANK], Numero [1] desde datos historicos "
       "[Fecha=20240101000000]",
       0},
      {"historic_key_at_end_instant",
       {th_pki("BANK", 1, "2024-01-01 00:00:00", "2024-06-30 23:59:59", kKeyA),
        th_pki("BANK", 1, "2024-07-01 00:00:00", "2024-12-31 23:59:59", kKeyB)},
       [](OleDBManager &db) { return pki_of(db, "BANK", 1, "20240630235959"); }, 0,
       "H|20|" + kKeyA, "TH_PKI", "[Fecha=20240630235959]", 0},
      {"historic_key_end_stored_with_fraction",
       {th_pki("BANK", 1, "2024-01-01 00:00:00.000", "2024-06-30 23:59:59.000", kKeyA)},
       [](OleDBManager &db) { return pki_of(db, "BANK", 1, "20240630235959"); }, 0,
       "H|20|" + kKeyA, "TH_PKI", "", 0},
      {"historic_key_audit_shows_a_long_date_whole",
       {th_pki("BANK", 1, "2024-01-01 00:00:00", "2024-06-30 23:59:59", kKeyA)},
       [](OleDBManager &db) { return pki_of(db, "BANK", 1, kLongDate.c_str()); }, 0,
       "H|20|" + kKeyA, "TH_PKI", kLongDateShown.c_str(), 0},
      {"historic_key_outside_range",
       {th_pki("BANK", 1, "2024-01-01 00:00:00", "2024-06-30 23:59:59", kKeyA)},
       [](OleDBManager &db) { return pki_of(db, "BANK", 1, "20240701000000"); }, 99,
       "-|-1|untouched", nullptr, "", 132},
      {"historic_short_date_refused",
       {th_pki("BANK", 1, "2024-01-01 00:00:00", "2024-06-30 23:59:59", kKeyA)},
       [](OleDBManager &db) { return pki_of(db, "BANK", 1, "2024010100000"); }, 98,
       "-|-1|untouched", nullptr, "", 0},
      {"dek_single",
       {dek_row("TP_DEK", "4567", "U", false)},
       [](OleDBManager &db) { return dek_of(db, "4567", nullptr); }, 0, "16|" + k16a + "|" + c16a,
       "TP_DEK", "Se obtuvo la clave DEK para el Bin [4567]", 0},
      {"dek_double_travels_as_U",
       {dek_row("TP_DEK", "4567", "D", false)},
       [](OleDBManager &db) { return dek_of(db, " 4567 ", nullptr); }, 0,
       "33|U" + k16a + k16b + "|" + c16a + c16b, "TP_DEK", "para el Bin [4567]", 0},
      {"dek_triple",
       {dek_row("TP_DEK", "4567", "T", false)},
       [](OleDBManager &db) { return dek_of(db, "4567", nullptr); }, 0,
       "49|T" + k16a + k16b + k16c + "|" + c16a + c16b + c16c, "TP_DEK", "", 0},
      {"dek_unknown_tag_writes_nothing",
       {dek_row("TP_DEK", "4567", "X", false)},
       [](OleDBManager &db) { return dek_of(db, "4567", nullptr); }, 0, "16|keep-key|keep-check",
       "TP_DEK", "", 0},
      {"dek_not_found",
       {},
       [](OleDBManager &db) { return dek_of(db, "4567", nullptr); }, 99,
       "-1|keep-key|keep-check", nullptr, "", 133},
      {"dek_with_date_reads_history_only",
       {dek_row("TP_DEK", "4567", "U", false), dek_row("TH_DEK", "4567", "D", true)},
       [](OleDBManager &db) { return dek_of(db, "4567", "20240630235959"); }, 0,
       "33|U" + k16a + k16b + "|" + c16a + c16b, "TH_DEK",
       "Se obtuvo la clave DEK para el Bin [4567] desde datos historicos [Fecha=20240630235959]",
       0},
      {"dek_history_not_found",
       {dek_row("TP_DEK", "4567", "U", false)},
       [](OleDBManager &db) { return dek_of(db, "4567", "20240630235959"); }, 99,
       "-1|keep-key|keep-check", nullptr, "", 134},
      {"auth_data",
       {institution("SRC", "current-text")},
       [](OleDBManager &db) { return auth_of(db, "SRC", nullptr); }, 0, "current-text",
       "TP_INSTITUCION", "DATO_AUTENTICACION encontrado para la Institucion [SRC]", 0},
      {"auth_data_with_date_reads_history_only",
       {institution("SRC", "current-text"),
        {"INSERT INTO TH_INSTITUCION (COD_INSTITUCION, FECHA_INI, FECHA_FIN, DATO_AUTENTICACION) "
         "VALUES (?, ?ts, ?ts, ?)",
         {text("SRC"), text("2024-01-01 00:00:00"), text("2024-06-30 23:59:59"),
          text("old-text")}}},
       [](OleDBManager &db) { return auth_of(db, "SRC", "20240101000000"); }, 0, "old-text",
       "TH_INSTITUCION", "DATO_AUTENTICACION encontrado para la Institucion [SRC]", 0},
      {"auth_data_not_found",
       {},
       [](OleDBManager &db) { return auth_of(db, "SRC", nullptr); }, 99, "untouched", nullptr, "",
       135},
      {"auth_data_history_not_found",
       {},
       [](OleDBManager &db) { return auth_of(db, "SRC", "20240101000000"); }, 99, "untouched",
       nullptr, "", 136},
      {"error_text_first_of_two",
       {error_text(9001, "primero", 3, 1), error_text(9001, "segundo", 4, 2)},
       [](OleDBManager &db) { return error_of(db, 9001); }, 0, "primero|3|1", "TP_ERROR",
       "Se obtuvo la descripcion para el C\xF3" "digo [9001]", 0},
      {"error_text_shipped",
       {},
       [](OleDBManager &db) { return error_of(db, 0); }, 0, "Operacion realizada con exito|0|0",
       "TP_ERROR", "", 0},
      {"error_text_not_found",
       {},
       [](OleDBManager &db) { return error_of(db, 9002); }, 99, "untouched|-1|-1", nullptr, "",
       137},
      // Input the parameter fields cannot hold: refused before any statement.
      {"code_of_12_refused",
       {pki("BANK", 2, "A", "4", "S", 20, kKeyA)},
       [](OleDBManager &db) { return index_of(db, "BANKBANKBANK", 2); }, 98, "", nullptr, "", 0},
      {"bin_of_12_refused",
       {},
       [](OleDBManager &db) { return dek_of(db, "123456789012", nullptr); }, 98,
       "-1|keep-key|keep-check", nullptr, "", 0},
      {"key_number_100_refused",
       {},
       [](OleDBManager &db) { return pki_of(db, "BANK", 100, nullptr); }, 98, "-|-1|untouched",
       nullptr, "", 0},
      {"key_number_negative_refused",
       {},
       [](OleDBManager &db) { return index_of(db, "BANK", -1); }, 98, "", nullptr, "", 0},
      // Quotes and semicolons are values, never statement text.
      {"code_with_quote_and_semicolon_is_a_value",
       {pki("O'B;1", 2, "A", "8", "S", 20, kKeyA), pki("BANK", 2, "A", "4", "S", 20, kKeyA)},
       [](OleDBManager &db) { return index_of(db, "O'B;1", 2); }, 8, "", "TP_PKI", "[O'B;1]", 0},
      {"injection_text_finds_nothing",
       {pki("BANK", 2, "A", "4", "S", 20, kKeyA)},
       [](OleDBManager &db) { return index_of(db, "x' OR 1=1;", 2); }, 99, "", nullptr, "", 131},
  };
}

// Adds nothing to DbTest; it gives the lookup tests a suite name of their own, which the
// instantiation below refers to.
class LookupTest : public DbTest {};

TEST_P(LookupTest, TableOfCases) {
  for (const LookupCase &c : cases()) {
    // All cases share one test, so the trace is what names the failing case in the output. A
    // failed EXPECT lets the later cases run, while a failed ASSERT ends the loop.
    SCOPED_TRACE(c.name);
    // TP_LOG is emptied too, so the audit rows counted below belong to this case alone.
    for (const char *t : {"TP_PKI", "TH_PKI", "TP_DEK", "TH_DEK", "TP_INSTITUCION",
                          "TH_INSTITUCION", "TP_LOG"})
      ASSERT_TRUE(b.exec(std::string("DELETE FROM ") + t));
    // Only the codes the tests add are removed; the shipped texts must stay, as error_text_shipped
    // reads the one for code 0.
    ASSERT_TRUE(b.exec("DELETE FROM TP_ERROR WHERE ERR_COD >= 9000"));
    for (const Seed &s : c.seed) ASSERT_TRUE(b.exec(s));
    // Done after seeding and just before the call, so that a code found afterwards was latched by
    // the lookup itself.
    clearLatches();

    Outcome got = c.call(*db);
    EXPECT_EQ(got.rc, c.rc);
    if (!c.out.empty()) {
      EXPECT_EQ(got.out, c.out);
    }
    EXPECT_EQ(latched(), c.latch);
    // Must hold on every path: found, not found and refused.
    EXPECT_EQ(db->numTx(), 0);
    auto audit = b.rows("SELECT LOG_ACCION, LOG_TABLA, LOG_DESCRIPCION, LOG_USUARIO FROM TP_LOG", 4);
    if (c.table) {
      // Exactly one row for a successful lookup. The ASSERT also guards the audit[0] reads that
      // follow.
      ASSERT_EQ(audit.size(), 1u);
      // rfind with position 0 tests for a prefix: the row must start with, for example,
      // "C|TP_PKI|", the action and table columns joined by bars.
      EXPECT_EQ(audit[0].rfind(std::string("C|") + c.table + "|", 0), 0u) << audit[0];
      EXPECT_NE(audit[0].find(c.audit), std::string::npos) << audit[0];
      EXPECT_NE(audit[0].find("|auditor"), std::string::npos) << audit[0];
    } else {
      // audit[0] is evaluated only when the expectation fails, which means there is a row to show.
      EXPECT_TRUE(audit.empty()) << audit[0];
    }
  }
}

// An audit text longer than LOG_DESCRIPCION (4000 characters in every
// schema) is cut to it, so that the row is written, not refused.
TEST_P(LookupTest, AuditTextCutToItsColumn) {
  ASSERT_TRUE(b.exec(th_pki("BANK", 1, "2024-01-01 00:00:00", "2024-06-30 23:59:59", kKeyA)));
  // 14 digits and 5000 more characters: the date alone is already longer than the column.
  const std::string date = "20240101000000" + std::string(5000, 'y');
  EXPECT_EQ(pki_of(*db, "BANK", 1, date.c_str()).rc, 0);
  EXPECT_EQ(latched(), 0);
  auto audit = b.rows("SELECT LOG_DESCRIPCION FROM TP_LOG", 1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].size(), 4000u);
  // The start of the text survives, so the cut is made at the end.
  EXPECT_EQ(audit[0].rfind("Se obtuvo la clave Publica para la Institucion [BANK], Numero [1] desde "
                           "datos historicos [Fecha=20240101000000yyy", 0), 0u);
}

// getPKIKeyBin converts the stored hexadecimal text, by its stored length.
TEST_P(LookupTest, PkiKeyBinOf512HexCharacters) {
  // 7 is odd, so i * 7 + 3 modulo 256 takes each byte value once: 03, 0A, 11 and so on. The 512
  // characters therefore exercise every byte the conversion can produce.
  std::string hex;
  for (int i = 0; i < 256; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", (i * 7 + 3) & 0xFF);
    hex += two;
  }
  ASSERT_TRUE(b.exec(pki("BANK", 2, "A", "NULL", "S", 512, hex)));
  unsigned char bytes[4096];
  // The fill value makes a write beyond the result visible: bytes[256], the first byte after the
  // key, must still be 0xEE.
  std::memset(bytes, 0xEE, sizeof bytes);
  int count = -1;
  ASSERT_EQ(db->getPKIKeyBin("BANK", 2, nullptr, bytes, &count), 0);
  ASSERT_EQ(count, 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(bytes[i], static_cast<unsigned char>((i * 7 + 3) & 0xFF));
  EXPECT_EQ(bytes[256], 0xEE);
  // The whole key never reaches the log.
  EXPECT_EQ(b.log_text().find(hex.substr(0, 64)), std::string::npos);
}

TEST_P(LookupTest, PkiKeyBinMissingKeyAndLyingLength) {
  unsigned char bytes[64];
  int count = -1;
  // This method reports failure as -1, not as the 99 of the text lookups, but the not-found code
  // 131 is latched all the same.
  EXPECT_EQ(db->getPKIKeyBin("BANK", 2, nullptr, bytes, &count), -1);
  EXPECT_EQ(latched(), 131);
  EXPECT_NE(b.log_text().find("Error, no se encontro clave PKI para el Cod. Inst [BANK], Key Num [2]"),
            std::string::npos);
  // A stored length beyond the stored text is refused, not read past.
  ASSERT_TRUE(b.exec(pki("BANK", 2, "A", "NULL", "S", 2000, "00112233")));
  // The row claims 2000 characters and holds 8. The count must keep its -1, so a caller never sees
  // a length for a key that was not delivered.
  EXPECT_EQ(db->getPKIKeyBin("BANK", 2, nullptr, bytes, &count), -1);
  EXPECT_EQ(count, -1);
  // A key text that is not hexadecimal is a damaged row: refused, not
  // converted into a meaningless key.
  ASSERT_TRUE(b.exec(pki("BANK", 4, "A", "NULL", "S", 16, "0011ZZ33445566GG")));
  // Positions count from 1 and the first bad character is the one reported: in 0011ZZ33445566GG
  // that is the first Z, at 5. Key number 4 keeps this row apart from the one stored above.
  EXPECT_EQ(db->getPKIKeyBin("BANK", 4, nullptr, bytes, &count), -1);
  EXPECT_EQ(count, -1);
  EXPECT_NE(b.log_text().find("Error, la clave PKI del Cod. Inst [BANK], Key Num [4] tiene un "
                              "caracter no hexadecimal en la posicion 5"),
            std::string::npos);
  // Lower-case digits are hexadecimal.
  ASSERT_TRUE(b.exec(pki("BANK", 5, "A", "NULL", "S", 4, "a1b2")));
  EXPECT_EQ(db->getPKIKeyBin("BANK", 5, nullptr, bytes, &count), 0);
  // Two hexadecimal characters make one byte, so the stored length 4 gives 2.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(bytes[0], 0xA1);
  EXPECT_EQ(bytes[1], 0xB2);
  latched();
}

// Unlike the index lookup, the update does not filter on the state: the active and the inactive
// row of number 2 both change, and number 3 must stay as it was.
TEST_P(LookupTest, UpdateHsmIndexChangesEveryRowOfCodeAndNumber) {
  ASSERT_TRUE(b.exec(pki("BANK", 2, "A", "1", "S", 20, kKeyA)));
  ASSERT_TRUE(b.exec(pki("BANK", 2, "I", "1", "S", 20, kKeyA)));
  ASSERT_TRUE(b.exec(pki("BANK", 3, "A", "1", "S", 20, kKeyA)));
  EXPECT_EQ(db->updateHsmPrivateKeyIndex("BANK", 2, 17), 0);
  // The order by PKI_ID lets the rows be compared in the order they were inserted.
  auto r = b.rows("SELECT PKI_NUMERO_CLAVE, PKI_INDICE_CLAVE_HSM FROM TP_PKI ORDER BY PKI_ID", 2);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "2|17");
  EXPECT_EQ(r[1], "2|17");
  EXPECT_EQ(r[2], "3|1");
  EXPECT_NE(b.log_text().find("2 Row updated in table TP_PKI"), std::string::npos);
  // The code is trimmed as the lookups trim it, on every dialect.
  EXPECT_EQ(db->updateHsmPrivateKeyIndex("  BANK     ", 3, 9), 0);
  EXPECT_EQ(b.rows("SELECT PKI_INDICE_CLAVE_HSM FROM TP_PKI WHERE PKI_NUMERO_CLAVE=3", 1),
            std::vector<std::string>{"9"});
  EXPECT_EQ(latched(), 0);
  // No row changed: not a success, the not-found code is latched; never an
  // audit row.
  EXPECT_EQ(db->updateHsmPrivateKeyIndex("NOBANK", 5, 3), 99);
  EXPECT_EQ(latched(), 131);
  EXPECT_NE(b.log_text().find("Ningun registro actualizado en TP_PKI para "
                              "[InstitutionCode=NOBANK][KeyNumber=5]"),
            std::string::npos);
  EXPECT_EQ(b.count("TP_LOG"), 0);
  // The same limits as in the lookups: a code of 12 characters and key number 100 are refused with
  // 98.
  EXPECT_EQ(db->updateHsmPrivateKeyIndex("BANKBANKBANK", 2, 3), 98);
  EXPECT_EQ(db->updateHsmPrivateKeyIndex("BANK", 100, 3), 98);
  EXPECT_EQ(db->numTx(), 0);
}

// Runs each TEST_P above once for every entry of backends(), with backend_name supplying the
// suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Db, LookupTest, ::testing::ValuesIn(backends()), backend_name);

// An over-long stored value ends the scan instead of being cut. Only SQLite
// lets the test store one (the schemas refuse it).
TEST(LookupSqlite, OverLongColumnEndsScan) {
  // A plain TEST has no DbTest fixture behind it, so the backend is opened, configured and closed
  // by hand here.
  Backend b;
  ASSERT_EQ(b.open("sqlite"), "");
  log_set_work_dir(b.dir.c_str());
  b.configure();
  // Turns off CHECK constraints on this connection, without which the over-long inserts below
  // would be refused.
  ASSERT_TRUE(b.exec("PRAGMA ignore_check_constraints = 1"));
  // 257 characters is one more than the data buffer can hold next to its terminator, so it tests
  // the exact limit; 300 is well past it.
  const std::string tooLong(300, 'Z'), justTooLong(257, 'Y');
  ASSERT_TRUE(b.exec(institution("SRC", tooLong.c_str())));
  ASSERT_TRUE(b.exec(institution("TWO", "fits")));
  ASSERT_TRUE(b.exec(institution("TWO", justTooLong.c_str())));
  {
    // The inner block destroys the manager, and with it its use of the database, before b.close()
    // runs.
    OleDBManager db;
    ASSERT_EQ(b.connect(db), 0);
    char data[257] = "untouched";
    clearLatches();
    // The only row is over-long, so the scan ends with nothing kept: the result is the ordinary
    // not-found, with code 135 latched and the buffer unchanged.
    EXPECT_EQ(db.getAuthenticationData("SRC", nullptr, data), 99);
    EXPECT_STREQ(data, "untouched");
    int code = 0;
    EXPECT_TRUE(takeLatchedError(&code));
    EXPECT_EQ(code, 135);
    // The good row before the over-long one counts.
    EXPECT_EQ(db.getAuthenticationData("TWO", nullptr, data), 0);
    EXPECT_STREQ(data, "fits");
    clearLatches();
  }
  b.close();
}

}  // namespace
}  // namespace dbtest
