// lookups.cpp - the key and reference lookups of OleDBManager and the index
// update, driven by one table: statement, table, not-found code, inputs and
// the texts of the not-found line and of the audit row.
#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Db/OleDBManager.h"
#include "Db/operation.h"
#include "Racal/varios.h"
#include "common/cstr.h"
#include "codes.h"
#include "common/log.h"
#include "platform.h"
#include "settings/Settings.h"
#include "tolvex_codes.h"

using tolvex::or_empty;
using tolvex::db::CallState;
using tolvex::db::ColumnSpec;
using tolvex::db::ColumnValue;
using tolvex::db::Param;
using tolvex::db::Stmt;

namespace tolvex {
namespace db {

// The inputs a lookup binds, in the order of its markers.
enum class In { kCode, kNumber, kInstant, kErrorCode, kIndex };

// One operation. The texts take {inst} (the caller's code as given),
// {code} (trimmed), {num}, {date} (the caller's date), {err}, {index} (the
// row's index, or the one written) and {kind} ("Publica" for key number 1,
// "Privada" otherwise).
struct LookupDef {
  Stmt stmt;
  const char *table;
  int notFoundCode;  // latched when no row is found (or changed)
  // Must follow the order of the statement's question marks. The index update therefore starts
  // with kIndex, its SET marker, while the lookups start with the code or the error code.
  std::vector<In> in;
  const std::vector<ColumnSpec> *columns;  // empty: the index update
  bool firstOnly;
  const char *notFound;
  const char *audit;  // null: no audit row
};

// One set of values for every operation. A field the definition does not bind may keep its
// default.
struct LookupArgs {
  const char *institution = nullptr;  // code or BIN as the caller gave it
  int keyNumber = 0;
  const char *date = nullptr;
  int errorCode = 0;
  int index = 0;
};

}  // namespace db
}  // namespace tolvex

using tolvex::db::In;
using tolvex::db::LookupArgs;
using tolvex::db::LookupDef;

namespace {

constexpr int kNoRow = tolvex::db::kNoRow;
constexpr std::size_t kCodeMax = 11;  // institution code or BIN after trimming
// An audit text is cut to what TP_LOG.LOG_DESCRIPCION holds (VARCHAR(4000)
// in every schema): a longer caller's text (the date is shown as given)
// would make the insert fail instead.
constexpr std::size_t kAuditMax = 4000;

// Leading and trailing blanks (the space only) removed.
std::string trimmed(const char *text) {
  std::string s = or_empty(text);
  std::size_t b = s.find_first_not_of(' ');
  // Text of blanks only: without this return, substr would get npos as its start and throw.
  if (b == std::string::npos) return std::string();
  std::size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Copies text (with its terminator) into a caller's buffer of capacity cap.
void put_text(char *out, const std::string &text, std::size_t cap) {
  // cap counts the terminator: with 257, at most 256 characters are copied and a longer text is
  // cut without notice. cap must be at least 1, and out must really have that room, since nothing
  // here can check it.
  std::size_t n = text.size() < cap ? text.size() : cap - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// These lists follow the SELECT lists of dialect.cpp by position, and the methods below read
// row[i] the same way; a column added or moved in one place has to move in all of them.
const std::vector<ColumnSpec> kIndexColumns = {ColumnSpec::Int()};
const std::vector<ColumnSpec> kErrorColumns = {ColumnSpec::Text(257), ColumnSpec::Int(),
                                               ColumnSpec::Int()};
const std::vector<ColumnSpec> kPkiColumns = {ColumnSpec::Text(2), ColumnSpec::Int(),
                                             ColumnSpec::Text(2049)};
const std::vector<ColumnSpec> kDekColumns = {ColumnSpec::Text(2),  ColumnSpec::Text(17),
                                             ColumnSpec::Text(17), ColumnSpec::Text(17),
                                             ColumnSpec::Text(17), ColumnSpec::Text(17),
                                             ColumnSpec::Text(17)};
const std::vector<ColumnSpec> kAuthColumns = {ColumnSpec::Text(257)};
// An empty list is what sends lookup down the index-update path.
const std::vector<ColumnSpec> kNoColumns = {};

const char kPkiMissing[] =
    "Ningun registro encontrado en TP_PKI para [InstitutionCode={inst}][KeyNumber={num}]";
const char kAuthFound[] = "DATO_AUTENTICACION encontrado para la Institucion [{inst}]";

// In the order of Stmt, which has the audit INSERT before them.
const LookupDef kLookups[] = {
    {Stmt::kHsmIndex, "TP_PKI", TOLVEX_ERR_NO_ROW_TP_PKI, {In::kCode, In::kNumber},
     &kIndexColumns, false, kPkiMissing,
     "Se obtuvo el indice [{index}] de la clave privada para la Institucion [{inst}], "
     "Numero [{num}]"},
    {Stmt::kErrorText, "TP_ERROR", TOLVEX_ERR_NO_ROW_TP_ERROR, {In::kErrorCode}, &kErrorColumns,
     true, "Ningun registro encontrado en TP_ERROR para [ErrorCode={err}]",
     "Se obtuvo la descripcion para el C\xF3" "digo [{err}]"},
    {Stmt::kPkiKey, "TP_PKI", TOLVEX_ERR_NO_ROW_TP_PKI, {In::kCode, In::kNumber}, &kPkiColumns,
     false, kPkiMissing, "Se obtuvo la clave {kind} para la Institucion [{inst}], Numero [{num}]"},
    {Stmt::kPkiKeyTh, "TH_PKI", TOLVEX_ERR_NO_ROW_TH_PKI, {In::kCode, In::kNumber, In::kInstant},
     &kPkiColumns, false,
     "Ningun registro encontrado en TH_PKI para "
     "[InstitutionCode={inst}][KeyNumber={num}][Fecha={date}]",
     "Se obtuvo la clave {kind} para la Institucion [{inst}], Numero [{num}] desde datos "
     "historicos [Fecha={date}]"},
    {Stmt::kDekKey, "TP_DEK", TOLVEX_ERR_NO_ROW_TP_DEK, {In::kCode}, &kDekColumns, false,
     "Ningun registro encontrado en TP_DEK para [DekBin={code}]",
     "Se obtuvo la clave DEK para el Bin [{code}]"},
    {Stmt::kDekKeyTh, "TH_DEK", TOLVEX_ERR_NO_ROW_TH_DEK, {In::kCode, In::kInstant},
     &kDekColumns, false, "Ningun registro encontrado en TH_DEK para [DekBin={code}][Fecha={date}]",
     "Se obtuvo la clave DEK para el Bin [{code}] desde datos historicos [Fecha={date}]"},
    {Stmt::kAuthData, "TP_INSTITUCION", TOLVEX_ERR_NO_ROW_TP_INSTITUCION, {In::kCode},
     &kAuthColumns, false,
     "Ningun registro encontrado en TP_INSTITUCION para [InstitutionCode={inst}]", kAuthFound},
    {Stmt::kAuthDataTh, "TH_INSTITUCION", TOLVEX_ERR_NO_ROW_TH_INSTITUCION,
     {In::kCode, In::kInstant}, &kAuthColumns, false,
     "Ningun registro encontrado en TH_INSTITUCION para [InstitutionCode={inst}][Fecha={date}]",
     kAuthFound},
    {Stmt::kUpdateHsmIndex, "TP_PKI", TOLVEX_ERR_NO_ROW_TP_PKI,
     {In::kIndex, In::kCode, In::kNumber}, &kNoColumns, false,
     "Ningun registro actualizado en TP_PKI para [InstitutionCode={code}][KeyNumber={num}]",
     nullptr},
};
// Catches a missing or extra row, but not two rows in the wrong order; the assert in lookup_def is
// what notices that.
static_assert(sizeof kLookups / sizeof kLookups[0] ==
                  static_cast<int>(Stmt::kCount) - static_cast<int>(Stmt::kHsmIndex),
              "one row per lookup statement");

// The row of a lookup statement; rows stand in the order of Stmt.
const LookupDef &lookup_def(Stmt stmt) {
  // kHsmIndex has the value 1 and becomes row 0; kDekKey, 5, becomes row 4. kInsertLog would give
  // -1, so only statements from kHsmIndex on may be asked for. With NDEBUG the assert is gone and
  // the table order alone has to be right.
  const LookupDef &def = kLookups[static_cast<int>(stmt) - static_cast<int>(Stmt::kHsmIndex)];
  assert(def.stmt == stmt);
  return def;
}

// text with its placeholders replaced by the call's values; at most max
// characters (0: no limit).
std::string expand(const char *text, const LookupArgs &a, const std::string &code,
                   std::size_t max) {
  // One pass over the text: inserted values are not scanned again, so a caller's code or date that
  // itself holds "{num}" appears as written.
  std::string out;
  for (const char *p = text; *p; ++p) {
    if (*p != '{') {
      out += *p;
      continue;
    }
    const char *end = std::strchr(p, '}');
    // A brace that is not closed is no placeholder: the rest is copied as it stands.
    if (!end) {
      out += p;
      break;
    }
    // The name between the braces. One that matches none of the branches below adds nothing, so a
    // misspelt placeholder vanishes from the line.
    const std::string key(p + 1, end);
    if (key == "inst") {
      out += or_empty(a.institution);
    } else if (key == "code") {
      out += code;
    } else if (key == "num") {
      out += std::to_string(a.keyNumber);
    } else if (key == "date") {
      out += or_empty(a.date);
    } else if (key == "err") {
      out += std::to_string(a.errorCode);
    } else if (key == "index") {
      out += std::to_string(a.index);
    } else if (key == "kind") {
      out += a.keyNumber == 1 ? "Publica" : "Privada";
    }
    p = end;
  }
  if (max && out.size() > max) out.resize(max);
  return out;
}

}  // namespace

// Runs one row of kLookups: checks and binds the inputs, then either updates or fetches. Gives 0,
// kNoRow with the definition's not-found code latched, kGenericFailure for a refused input, or the
// result of the failed statement. The update path does not touch row, so its caller may pass null.
// op.conn has to be checked before the call.
int OleDBManager::lookup(Operation &op, const LookupDef &def, const LookupArgs &a,
                         std::vector<ColumnValue> *row) {
  std::string code;
  char instant[24] = {0};
  std::vector<Param> params;
  // The date is converted in a pass of its own, ahead of the other checks, so with both a bad date
  // and a null code it is the date that ends the call. The second pass then binds the converted
  // text.
  for (In in : def.in) {
    if (in == In::kInstant && !op.instant(a.date, instant)) return tolvex::kGenericFailure;
  }
  // The parameter fields hold 11 characters of code and two decimal digits
  // of key number: anything else is refused before a statement runs.
  for (In in : def.in) {
    switch (in) {
      case In::kCode: {
        const char *what = def.stmt == Stmt::kDekKey || def.stmt == Stmt::kDekKeyTh
                               ? "DekBin"
                               : "InstitutionCode";
        if (!a.institution) {
          LOGF('E', op.func(), "Error, parametro [%s] nulo", what);
          return tolvex::kGenericFailure;
        }
        // The length is measured after trimming, so " 12345678901 " with its 13 characters passes
        // as 11. The trimmed code is bound and kept for {code}, while {inst} shows the text as
        // given.
        code = trimmed(a.institution);
        if (code.size() > kCodeMax) {
          LOGF('E', op.func(), "Error, parametro [%s] excede %u caracteres [%s]", what,
               static_cast<unsigned>(kCodeMax), a.institution);
          return tolvex::kGenericFailure;
        }
        params.push_back(Param::Text(code));
        break;
      }
      case In::kNumber:
        if (a.keyNumber < 0 || a.keyNumber > 99) {
          LOGF('E', op.func(), "Error, numero de clave [%d] fuera de rango (0 a 99)",
               a.keyNumber);
          return tolvex::kGenericFailure;
        }
        params.push_back(Param::Int(a.keyNumber));
        break;
      case In::kInstant:
        params.push_back(Param::Text(instant));
        break;
      case In::kErrorCode:
        params.push_back(Param::Int(a.errorCode));
        break;
      case In::kIndex:
        params.push_back(Param::Int(a.index));
        break;
    }
  }

  if (def.columns->empty()) {
    // The index update: the rows it changed decide.
    long rows = 0;
    long status = op.write(def.stmt, params, &rows);
    if (status != 0) return failure(op.state(), status);
    // An UPDATE that matches no row is no database failure, so the count is what tells the caller
    // that no such key exists. The code is latched as for a lookup that finds nothing.
    if (rows <= 0) {
      LOGF('E', op.func(), "%s", expand(def.notFound, a, code, 0).c_str());
      op.state().latches().put_racal_error(def.notFoundCode);
      return kNoRow;
    }
    LOGF('D', op.func(), "%ld Row updated in table %s", rows, def.table);
    return 0;
  }

  // A result other than 0 and kNoRow goes straight back to the caller, with no log line or latch
  // from here.
  int rc = op.fetch(def.stmt, params, *def.columns, row, def.firstOnly);
  if (rc == kNoRow) {
    LOGF('E', op.func(), "%s", expand(def.notFound, a, code, 0).c_str());
    op.state().latches().put_racal_error(def.notFoundCode);
  } else if (rc == 0 && def.audit) {
    // a.index stays 0 in a lookup, so the index just read is put into a copy for {index}; for the
    // other statements the copy equals a.
    LookupArgs shown = a;
    if (def.stmt == Stmt::kHsmIndex) shown.index = (*row)[0].number;
    // The audit text can name the key's owner, number, kind and date, but expand has no
    // placeholder for key text or check values, so no key read here gets into TP_LOG this way.
    const std::string text = expand(def.audit, shown, code, kAuditMax);
    logHeld(op.state(), 'C', text.c_str(), op.state().settings()->dbUser, def.table);
  }
  return rc;
}

namespace {

// A PKI row into the outputs: key type, key text and key-text length.
void put_pki(const std::vector<ColumnValue> &row, char *keyType, char *keyText, int *keyLen) {
  // Each output may be null and is then skipped. An empty type column gives '\0'. The length is
  // the stored column, not measured on the text; getPKIKeyBin compares the two before it relies on
  // it.
  if (keyType) *keyType = row[0].text.empty() ? '\0' : row[0].text[0];
  if (keyText) put_text(keyText, row[2].text, 2049);
  if (keyLen) *keyLen = row[1].number;
}

// A DEK row into key text and check value, composed by its length tag; a
// tag that is none of U, D and T is logged under func and writes nothing.
void put_dek(const char *func, const std::vector<ColumnValue> &row, const char *bin,
             char *keyText, char *checkValue) {
  // With parts of 16 characters, U gives 16 without a prefix, D gives "U" plus 32, that is 33, and
  // T gives "T" plus 48, that is 49. With the terminator the longest key needs 50 bytes and the
  // longest check value, three parts, 49: the capacities used below. getDEKKeyAndLength relies on
  // these prefixes.
  const std::string &tag = row[0].text;
  std::string key, check;
  if (tag == "U") {
    key = row[1].text;
    check = row[4].text;
  } else if (tag == "D") {
    key = "U" + row[1].text + row[2].text;
    check = row[4].text + row[5].text;
  } else if (tag == "T") {
    key = "T" + row[1].text + row[2].text + row[3].text;
    check = row[4].text + row[5].text + row[6].text;
  } else {
    LOGF('E', func, "Tag de clave DEK [%s] desconocido para el Bin [%s]", tag.c_str(),
         trimmed(bin).c_str());
    return;
  }
  if (keyText) put_text(keyText, key, 50);
  if (checkValue) put_text(checkValue, check, 49);
}

LookupArgs args(const char *institution, int keyNumber = 0, const char *date = nullptr) {
  LookupArgs a;
  a.institution = institution;
  a.keyNumber = keyNumber;
  a.date = date;
  return a;
}

}  // namespace

// A found index is itself the return value; otherwise lookup's code comes back through the same
// int.
int OleDBManager::getHSMIndexKey(CallState &state, const char *institution, int keyNumber) {
  // The methods that run a statement start alike: an Operation for this call, carrying the
  // method's name for the log lines, then the test of op.conn before lookup may use it.
  Operation op(*this, state, __func__);
  if (!op.conn) return tolvex::kNoDatabase;
  std::vector<ColumnValue> row;
  int rc = lookup(op, lookup_def(Stmt::kHsmIndex), args(institution, keyNumber), &row);
  return rc == 0 ? row[0].number : rc;
}

int OleDBManager::getErrorMessage(CallState &state, int code, char *text, int *origin, int *level) {
  Operation op(*this, state, __func__);
  if (!op.conn) return tolvex::kNoDatabase;
  LookupArgs a;
  a.errorCode = code;
  std::vector<ColumnValue> row;
  int rc = lookup(op, lookup_def(Stmt::kErrorText), a, &row);
  // The outputs are written only after success, and a null one is skipped; text needs 257 bytes.
  if (rc == 0) {
    if (text) put_text(text, row[0].text, 257);
    if (origin) *origin = row[1].number;
    if (level) *level = row[2].number;
  }
  return rc;
}

int OleDBManager::getPKIKey(CallState &state, const char *institution, int keyNumber, char *keyType,
                            char *keyText, int *keyLen) {
  Operation op(*this, state, __func__);
  if (!op.conn) return tolvex::kNoDatabase;
  std::vector<ColumnValue> row;
  int rc = lookup(op, lookup_def(Stmt::kPkiKey), args(institution, keyNumber), &row);
  if (rc == 0) put_pki(row, keyType, keyText, keyLen);
  return rc;
}

// Works as getPKIKey does, but on the TH_PKI row whose validity range holds date, both ends
// included (BETWEEN). A date that op.instant refuses ends it with kGenericFailure.
int OleDBManager::getPKIKeyFromTh(CallState &state, const char *institution, int keyNumber,
                                  const char *date, char *keyType, char *keyText, int *keyLen) {
  Operation op(*this, state, __func__);
  if (!op.conn) return tolvex::kNoDatabase;
  std::vector<ColumnValue> row;
  int rc = lookup(op, lookup_def(Stmt::kPkiKeyTh), args(institution, keyNumber, date), &row);
  if (rc == 0) put_pki(row, keyType, keyText, keyLen);
  return rc;
}

// Fetches the key as hexadecimal text and hands out its bytes. It opens no Operation itself, since
// the method it calls does. Every failure becomes -1, so the result does not tell a missing row
// from a missing database, and keyBytes and byteCount are written only after all checks have
// passed.
int OleDBManager::getPKIKeyBin(CallState &state, const char *institution, int keyNumber,
                               const char *date, unsigned char *keyBytes, int *byteCount) {
  // Zero-filled and larger than the 2049 bytes put_pki may write, so strlen below finds a
  // terminator.
  std::vector<char> work(8000, '\0');
  char type = 0;
  int textLen = 0;
  int rc = date ? getPKIKeyFromTh(state, institution, keyNumber, date, &type, work.data(), &textLen)
                : getPKIKey(state, institution, keyNumber, &type, work.data(), &textLen);
  if (rc != 0) {
    LOG('E', "Error, no se encontro clave PKI para el Cod. Inst [%s], Key Num [%d]",
        or_empty(institution), keyNumber);
    return -1;
  }
  // Key material: the log shows its first characters only.
  LOG('D', " szPKIKeyHex [%.8s...]", work.data());
  LOG('D', " szPKIKeyHexLen [%d]", textLen);
  // The stored length must describe the stored text: never convert past it.
  const int have = static_cast<int>(std::strlen(work.data()));
  // For a text of 1024 characters a stored 2048 is refused; a stored 512 is accepted, and then
  // only the first 512 characters are used.
  if (textLen < 0 || textLen > have) {
    LOG('E', "Error, longitud de clave PKI [%d] no corresponde al texto de la clave [%d]",
        textLen, have);
    // The buffer holds key text by now, so each way out from here on wipes it first; a new return
    // needs the same.
    platform::secure_zero(work.data(), work.size());
    return -1;
  }
  // Two digits make a byte. An odd length leaves its last digit out: 7 gives 3 bytes, and only 6
  // characters are checked and converted.
  const int count = textLen / 2;
  // A key text that is not hexadecimal is a damaged row: no key is better
  // than a meaningless one loaded into the HSM.
  for (int i = 0; i < count * 2; ++i) {
    const char c = work[static_cast<std::size_t>(i)];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) {
      LOG('E',
          "Error, la clave PKI del Cod. Inst [%s], Key Num [%d] tiene un caracter no "
          "hexadecimal en la posicion %d",
          or_empty(institution), keyNumber, i + 1);
      platform::secure_zero(work.data(), work.size());
      return -1;
    }
  }
  // keyBytes needs room for count bytes, at most 1024 for the 2048 characters put_pki can deliver.
  // With a null keyBytes the caller still gets the count.
  if (keyBytes) hex2_to_bin(keyBytes, work.data(), count * 2);
  if (byteCount) *byteCount = count;
  platform::secure_zero(work.data(), work.size());
  LOG('D', "p_piPKIKeyBinLen[%d]", count);
  return 0;
}

int OleDBManager::getDEKKey(CallState &state, const char *bin, const char *date, char *keyText,
                            char *checkValue) {
  Operation op(*this, state, __func__);
  if (!op.conn) return tolvex::kNoDatabase;
  // The pointer decides, not the text: an empty date is still a date and goes to TH_DEK. Only null
  // reads the active row of TP_DEK.
  if (date) return getDEKKeyFromTh(state, bin, date, keyText, checkValue);
  std::vector<ColumnValue> row;
  int rc = lookup(op, lookup_def(Stmt::kDekKey), args(bin), &row);
  if (rc == 0) put_dek(__func__, row, bin, keyText, checkValue);
  return rc;
}

int OleDBManager::getDEKKeyFromTh(CallState &state, const char *bin, const char *date,
                                  char *keyText, char *checkValue) {
  Operation op(*this, state, __func__);
  if (!op.conn) return tolvex::kNoDatabase;
  std::vector<ColumnValue> row;
  int rc = lookup(op, lookup_def(Stmt::kDekKeyTh), args(bin, 0, date), &row);
  if (rc == 0) put_dek(__func__, row, bin, keyText, checkValue);
  return rc;
}

int OleDBManager::getDEKKeyAndLength(CallState &state, const char *bin, const char *date,
                                     char *keyText, int *keyLen, char *checkValue) {
  int rc = date ? getDEKKeyFromTh(state, bin, date, keyText, checkValue)
                : getDEKKey(state, bin, nullptr, keyText, checkValue);
  if (rc != 0) return rc;
  if (keyLen) {
    // The length comes from the first character of the composed key, so a caller who wants it
    // passes keyText too: T means 49, U means 33, and a single key, which has no letter put in
    // front, counts 16.
    const char first = keyText ? keyText[0] : '\0';
    *keyLen = first == 'T' ? 49 : first == 'U' ? 33 : 16;
  }
  return 0;
}

int OleDBManager::getAuthenticationData(CallState &state, const char *institution, const char *date,
                                        char *data) {
  Operation op(*this, state, __func__);
  if (!op.conn) return tolvex::kNoDatabase;
  // As in getDEKKey, a date that is not null goes to the historical table, even when its text is
  // empty.
  if (date) return getAuthenticationDataFromTh(state, institution, date, data);
  std::vector<ColumnValue> row;
  int rc = lookup(op, lookup_def(Stmt::kAuthData), args(institution), &row);
  if (rc == 0 && data) put_text(data, row[0].text, 257);
  return rc;
}

int OleDBManager::getAuthenticationDataFromTh(CallState &state, const char *institution,
                                              const char *date, char *data) {
  Operation op(*this, state, __func__);
  if (!op.conn) return tolvex::kNoDatabase;
  std::vector<ColumnValue> row;
  int rc = lookup(op, lookup_def(Stmt::kAuthDataTh), args(institution, 0, date), &row);
  if (rc == 0 && data) put_text(data, row[0].text, 257);
  return rc;
}

int OleDBManager::updateHsmPrivateKeyIndex(CallState &state, const char *institution, int keyNumber,
                                           int hsmIndex) {
  Operation op(*this, state, __func__);
  if (!op.conn) return tolvex::kNoDatabase;
  // The code is trimmed as the lookups trim it, so that the row updated is
  // the row whose key they found (whatever the dialect's = does with blanks).
  LookupArgs a = args(institution, keyNumber);
  // The value of the SET marker. The row argument below is null because the update path fills
  // none.
  a.index = hsmIndex;
  return lookup(op, lookup_def(Stmt::kUpdateHsmIndex), a, nullptr);
}

// The forms without a call's state: each on the state outsideCall gives.

int OleDBManager::getHSMIndexKey(const char *institution, int keyNumber) {
  // The leading CallState argument picks the overload above; without it the lambda would call this
  // same method again without end. The forms below follow the same pattern. Their captures are by
  // reference, so the lambda must not outlive the call.
  return outsideCall([&](CallState &s) { return getHSMIndexKey(s, institution, keyNumber); });
}

int OleDBManager::getErrorMessage(int code, char *text, int *origin, int *level) {
  return outsideCall([&](CallState &s) { return getErrorMessage(s, code, text, origin, level); });
}

int OleDBManager::getPKIKey(const char *institution, int keyNumber, char *keyType, char *keyText,
                            int *keyLen) {
  return outsideCall(
      [&](CallState &s) { return getPKIKey(s, institution, keyNumber, keyType, keyText, keyLen); });
}

int OleDBManager::getPKIKeyFromTh(const char *institution, int keyNumber, const char *date,
                                  char *keyType, char *keyText, int *keyLen) {
  return outsideCall([&](CallState &s) {
    return getPKIKeyFromTh(s, institution, keyNumber, date, keyType, keyText, keyLen);
  });
}

int OleDBManager::getPKIKeyBin(const char *institution, int keyNumber, const char *date,
                               unsigned char *keyBytes, int *byteCount) {
  // The lambda covers the whole conversion, so the lookup and the checks on the key text run on
  // one state.
  return outsideCall([&](CallState &s) {
    return getPKIKeyBin(s, institution, keyNumber, date, keyBytes, byteCount);
  });
}

int OleDBManager::getDEKKey(const char *bin, const char *date, char *keyText, char *checkValue) {
  return outsideCall([&](CallState &s) { return getDEKKey(s, bin, date, keyText, checkValue); });
}

int OleDBManager::getDEKKeyFromTh(const char *bin, const char *date, char *keyText,
                                  char *checkValue) {
  return outsideCall(
      [&](CallState &s) { return getDEKKeyFromTh(s, bin, date, keyText, checkValue); });
}

int OleDBManager::getDEKKeyAndLength(const char *bin, const char *date, char *keyText, int *keyLen,
                                     char *checkValue) {
  return outsideCall(
      [&](CallState &s) { return getDEKKeyAndLength(s, bin, date, keyText, keyLen, checkValue); });
}

int OleDBManager::getAuthenticationData(const char *institution, const char *date, char *data) {
  return outsideCall(
      [&](CallState &s) { return getAuthenticationData(s, institution, date, data); });
}

int OleDBManager::getAuthenticationDataFromTh(const char *institution, const char *date,
                                              char *data) {
  return outsideCall(
      [&](CallState &s) { return getAuthenticationDataFromTh(s, institution, date, data); });
}

int OleDBManager::updateHsmPrivateKeyIndex(const char *institution, int keyNumber, int hsmIndex) {
  return outsideCall(
      [&](CallState &s) { return updateHsmPrivateKeyIndex(s, institution, keyNumber, hsmIndex); });
}
