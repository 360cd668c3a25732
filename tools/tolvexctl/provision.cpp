// provision.cpp - the provisioning sequence over the exports and KeyDb.
#include "provision.h"

#include <cstring>
#include <vector>

#include "platform.h"
#include "slots.h"

namespace tvx {
namespace {

using tolvex::db::Param;

constexpr std::size_t kOutSize = 4096;      // every output of an export fits
constexpr std::size_t kPkiClaveMax = 2048;  // PKI_CLAVE
constexpr std::size_t kAuthDataMax = 256;   // DATO_AUTENTICACION

std::string text(const char *p, int n) {
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// Runs body inside one transaction; the rows it writes stay only when all
// of it worked.
bool in_transaction(KeyDb &db, std::string *error, const std::function<bool()> &body) {
  if (!db.begin(error)) return false;
  if (!body()) {
    db.rollback();
    return false;
  }
  return db.commit(error);
}

// Refuses to overwrite active rows unless replacing; retires them when
// replacing.
bool make_room(KeyDb &db, bool replace, Write count, const std::vector<Param> &countParams,
               Write retire, const std::vector<std::vector<Param>> &retireParams,
               const std::string &what, std::string *error) {
  int active = 0;
  if (!db.run(count, countParams, error, &active)) return false;
  if (active == 0) return true;
  if (!replace) {
    *error = what + " already has active rows (--replace retires them)";
    return false;
  }
  for (const auto &p : retireParams) {
    if (!db.run(retire, p, error)) return false;
  }
  return true;
}

// The one integer column of every row of sql.
bool ids(KeyDb &db, const std::string &sql, const std::vector<Param> &params,
         std::vector<int> *out, std::string *error) {
  std::vector<std::vector<tolvex::db::ColumnValue>> rows;
  if (!db.rows(sql.c_str(), params, {tolvex::db::ColumnSpec::Int()}, &rows, error)) return false;
  out->clear();
  for (const auto &r : rows) out->push_back(r[0].number);
  return true;
}

// The statements that give the database back as it was before this run:
// run newest first, in one transaction.
class Undo {
 public:
  void add(const std::string &sql, std::vector<Param> params) {
    steps_.push_back({sql, std::move(params)});
  }
  bool empty() const { return steps_.empty(); }
  bool run(KeyDb &db, std::string *error) {
    if (steps_.empty()) return true;
    if (!db.begin(error)) return false;
    std::vector<std::vector<tolvex::db::ColumnValue>> none;
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      if (!db.rows(it->sql.c_str(), it->params, {}, &none, error)) {
        db.rollback();
        return false;
      }
    }
    if (!db.commit(error)) return false;
    steps_.clear();
    return true;
  }

 private:
  struct Step {
    std::string sql;
    std::vector<Param> params;
  };
  std::vector<Step> steps_;
};

// One table's rows of this run: the active rows the codes had (retired by
// --replace: made active again on undo) and the rows of the codes after the
// writes that were not there before (deleted on undo). where selects the
// codes' rows, with params.
struct Tracked {
  const char *table, *id, *state;
};
constexpr Tracked kTpPki = {"TP_PKI", "PKI_ID", "PKI_ESTADO"};
constexpr Tracked kThPki = {"TH_PKI", "PKI_ID", nullptr};
constexpr Tracked kTpDek = {"TP_DEK", "DEK_ID", "DEK_ESTADO"};
constexpr Tracked kThDek = {"TH_DEK", "DEK_ID", nullptr};
constexpr Tracked kTpIns = {"TP_INSTITUCION", "INS_ID", "ESTADO"};
constexpr Tracked kThIns = {"TH_INSTITUCION", "INS_ID", nullptr};

struct Before {
  std::vector<int> all, active;
};

bool before(KeyDb &db, const Tracked &t, const std::string &where,
            const std::vector<Param> &params, Before *b, std::string *error) {
  const std::string sel = std::string("SELECT ") + t.id + " FROM " + t.table + " WHERE " + where;
  if (!ids(db, sel, params, &b->all, error)) return false;
  b->active.clear();
  return !t.state ||
         ids(db, sel + " AND " + t.state + "='A'", params, &b->active, error);
}

bool after(KeyDb &db, const Tracked &t, const std::string &where,
           const std::vector<Param> &params, const Before &b, Undo *undo, std::string *error) {
  std::vector<int> now;
  if (!ids(db, std::string("SELECT ") + t.id + " FROM " + t.table + " WHERE " + where, params,
           &now, error))
    return false;
  for (int id : now) {
    bool old = false;
    for (int o : b.all) old = old || o == id;
    if (!old)
      undo->add(std::string("DELETE FROM ") + t.table + " WHERE " + t.id + "=?", {Param::Int(id)});
  }
  if (t.state) {
    for (int id : b.active)
      undo->add(std::string("UPDATE ") + t.table + " SET " + t.state + "='A' WHERE " + t.id + "=?",
                {Param::Int(id)});
  }
  return true;
}

// One run of the provisioning: the request, what each step made for the
// next, and the undo of the rows written so far. Each step reports itself
// and returns false when it failed (the rows of this run removed again).
class Provisioning {
 public:
  Provisioning(const TolvexApi &api, KeyDb &db, const ProvisionRequest &req,
               const StepReport &report)
      : api_(api), db_(db), req_(req), report_(report), historic_(!req.validFrom.empty()) {}
  ~Provisioning() {
    if (!privHex_.empty()) platform::secure_zero(&privHex_[0], privHex_.size());
  }
  Provisioning(const Provisioning &) = delete;
  Provisioning &operator=(const Provisioning &) = delete;

  bool check_index();
  bool check_active_rows();
  bool make_pair();
  bool make_dek();
  bool store_dek();
  bool encipher_auth_text();
  bool store_pki_and_institution();
  bool load_key();

 private:
  // A failed step after rows were written: the rows go again.
  void restore();
  bool db_step(const std::string &name, bool ok, const std::string &note);
  bool hsm_step(const std::string &name, int rc, const std::string &note);
  bool write_pki();
  bool write_institution();

  const TolvexApi &api_;
  KeyDb &db_;
  const ProvisionRequest &req_;
  const StepReport &report_;
  const bool historic_;
  std::string error_;
  Undo undo_;
  std::string pubHex_, privHex_;       // the pair; the private key under the LMK
  std::string dekTag_, k1_, k2_, k3_;  // the DEK as TP_DEK holds it
  std::string dekCheck_;
  std::string authEnc_;  // the authentication text under the DEK
};

void Provisioning::restore() {
  if (undo_.empty()) return;
  std::string why;
  if (undo_.run(db_, &why))
    report_({"  remove the rows of this run", 0, "the key database is as it was"});
  else
    report_(
        {"  remove the rows of this run", 1, "the rows of this run could not be removed: " + why});
}

bool Provisioning::db_step(const std::string &name, bool ok, const std::string &note) {
  report_({name, ok ? 0 : 1, ok ? note : error_});
  if (!ok) restore();
  return ok;
}

bool Provisioning::hsm_step(const std::string &name, int rc, const std::string &note) {
  report_({name, rc, rc == 0 ? note : std::string()});
  if (rc != 0) restore();
  return rc == 0;
}

// The HSM index must be free, or hold one of these two keys of this
// institution (whose rows --replace retires): another key recorded there
// would sign with the new one. Then each HSM is asked what it holds there.
bool Provisioning::check_index() {
  std::vector<SlotHolder> holders, own;
  if (!read_slots(db_, &holders, &error_)) return db_step("  check HSM index", false, "");
  const auto conflicts = slot_conflicts(holders, req_.hsmIndex, req_.institution,
                                        {req_.publicNumber, req_.privateNumber});
  if (!conflicts.empty()) {
    error_ = describe_conflicts(conflicts) + "; choose a free index (tolvexctl slots)";
    return db_step("  check HSM index", false, "");
  }
  if (req_.checkIndex) {
    if (!institution_keys(db_, req_.institution, &own, &error_))
      return db_step("  check HSM index", false, "");
    error_ = req_.checkIndex(own);
    if (!error_.empty()) return db_step("  check HSM index", false, "");
  }
  return true;
}

// Without --replace, codes that already have active rows are refused
// before the HSM makes anything.
bool Provisioning::check_active_rows() {
  if (req_.replace) return true;
  const std::string &inst = req_.institution;
  struct Check {
    Write w;
    std::vector<Param> params;
    std::string what;
  };
  const Check checks[] = {
      {Write::kCountActivePki,
       {Param::Text(inst), Param::Int(req_.publicNumber), Param::Int(req_.privateNumber)},
       "TP_PKI for " + inst},
      {Write::kCountActiveDek, {Param::Text(req_.dek)}, "TP_DEK for " + req_.dek},
      {Write::kCountActiveInstitution, {Param::Text(inst)}, "TP_INSTITUCION for " + inst},
  };
  for (const Check &c : checks) {
    int active = 0;
    if (!db_.run(c.w, c.params, &error_, &active)) return db_step("  check active rows", false, "");
    if (active > 0) {
      error_ = c.what + " already has active rows (--replace retires them)";
      return db_step("  check active rows", false, "");
    }
  }
  return true;
}

// The RSA pair, generated by the HSM (private key under the LMK).
bool Provisioning::make_pair() {
  std::vector<char> pub(kOutSize), priv(kOutSize);
  int pubLen = 0, privLen = 0;
  int rc = api_.generate_rsa_key(req_.bits, exponent_bits(req_.exponent), req_.exponent, &pubLen,
                                 pub.data(), &privLen, priv.data());
  pubHex_ = text(pub.data(), pubLen);
  privHex_ = text(priv.data(), privLen);
  platform::secure_zero(priv.data(), priv.size());
  if (!hsm_step("tolvex_generate_rsa_key", rc,
                "public " + std::to_string(pubHex_.size()) + " hex, private " +
                    std::to_string(privHex_.size())))
    return false;
  if (pubHex_.size() > kPkiClaveMax || privHex_.size() > kPkiClaveMax) {
    error_ = "a key of " + std::to_string(req_.bits) + " bits does not fit PKI_CLAVE (" +
             std::to_string(kPkiClaveMax) + " characters)";
    return db_step("  store TP_PKI", false, "");
  }
  return true;
}

// The DEK, generated by the HSM under the LMK, cut into the tag and the
// 16-character parts as the DEK lookup composes them.
bool Provisioning::make_dek() {
  char key[64] = {0}, check[17] = {0};
  int keyLen = 0;
  int rc = api_.generate_random_key_3des(2, req_.dekLength, &keyLen, key, check);
  std::string dekKey = text(key, keyLen);
  dekCheck_.assign(check, 16);
  platform::secure_zero(key, sizeof key);
  if (!hsm_step("tolvex_generate_random_key_3des", rc, "check value " + dekCheck_)) return false;
  if (dekKey.size() == 16) {
    dekTag_ = "U";
    k1_ = dekKey;
  } else if (dekKey.size() == 33 && dekKey[0] == 'U') {
    dekTag_ = "D";
    k1_ = dekKey.substr(1, 16);
    k2_ = dekKey.substr(17, 16);
  } else if (dekKey.size() == 49 && dekKey[0] == 'T') {
    dekTag_ = "T";
    k1_ = dekKey.substr(1, 16);
    k2_ = dekKey.substr(17, 16);
    k3_ = dekKey.substr(33, 16);
  } else {
    error_ = "the HSM gave a key of " + std::to_string(dekKey.size()) + " characters";
    return db_step("  store TP_DEK", false, "");
  }
  return true;
}

// TP_DEK (and TH_DEK): the authentication text is enciphered under it by
// the library, which reads it from there.
bool Provisioning::store_dek() {
  const std::vector<Param> bin = {Param::Text(req_.dek)};
  Before dekTp, dekTh;
  bool ok = before(db_, kTpDek, "DEK_BIN=?", bin, &dekTp, &error_) &&
            before(db_, kThDek, "DEK_BIN=?", bin, &dekTh, &error_) &&
            in_transaction(db_, &error_, [&]() {
              return make_room(db_, req_.replace, Write::kCountActiveDek, bin, Write::kRetireDek,
                               {bin}, "TP_DEK for " + req_.dek, &error_) &&
                     db_.run(Write::kInsertDek,
                             {Param::Text(req_.dek), Param::Text(dekTag_), Param::Text(k1_),
                              Param::Text(k2_), Param::Text(k3_), Param::Text(dekCheck_)},
                             &error_) &&
                     (!historic_ ||
                      db_.run(Write::kInsertDekTh,
                              {Param::Text(req_.dek), Param::Text(req_.validFrom),
                               Param::Text(req_.validTo), Param::Text(dekTag_), Param::Text(k1_),
                               Param::Text(k2_), Param::Text(k3_), Param::Text(dekCheck_)},
                              &error_));
            });
  if (ok)
    ok = after(db_, kTpDek, "DEK_BIN=?", bin, dekTp, &undo_, &error_) &&
         after(db_, kThDek, "DEK_BIN=?", bin, dekTh, &undo_, &error_);
  return db_step(historic_ ? "  store TP_DEK, TH_DEK" : "  store TP_DEK", ok,
                 "DEK " + req_.dek + " tag " + dekTag_);
}

// The authentication text, enciphered under the DEK by the HSM.
bool Provisioning::encipher_auth_text() {
  std::vector<char> enc(kOutSize);
  int encLen = 0;
  int rc = api_.encrypt_message_3des(req_.dek.c_str(), static_cast<int>(req_.authText.size()),
                                     req_.authText.c_str(), &encLen, enc.data());
  authEnc_ = text(enc.data(), encLen);
  if (!hsm_step("tolvex_encrypt_message_3des", rc,
                "authentication text, " + std::to_string(authEnc_.size()) + " hex"))
    return false;
  if (authEnc_.size() > kAuthDataMax) {
    error_ = "the enciphered authentication text has " + std::to_string(authEnc_.size()) +
             " characters; DATO_AUTENTICACION holds " + std::to_string(kAuthDataMax);
    return db_step("  store TP_INSTITUCION", false, "");
  }
  return true;
}

// The two TP_PKI rows (and their TH_ rows), key numbers as integers, texts
// as texts; the active rows of the numbers retired first with --replace.
bool Provisioning::write_pki() {
  const std::string &inst = req_.institution;
  const int pubLen = static_cast<int>(pubHex_.size()), privLen = static_cast<int>(privHex_.size());
  return make_room(
             db_, req_.replace, Write::kCountActivePki,
             {Param::Text(inst), Param::Int(req_.publicNumber), Param::Int(req_.privateNumber)},
             Write::kRetirePki,
             {{Param::Text(inst), Param::Int(req_.publicNumber)},
              {Param::Text(inst), Param::Int(req_.privateNumber)}},
             "TP_PKI for " + inst, &error_) &&
         db_.run(Write::kInsertPki,
                 {Param::Text(inst), Param::Int(req_.publicNumber), Param::Text("P"),
                  Param::Int(pubLen), Param::Text(pubHex_)},
                 &error_) &&
         db_.run(Write::kInsertPki,
                 {Param::Text(inst), Param::Int(req_.privateNumber), Param::Text("S"),
                  Param::Int(privLen), Param::Text(privHex_)},
                 &error_) &&
         (!historic_ || (db_.run(Write::kInsertPkiTh,
                                 {Param::Text(inst), Param::Int(req_.publicNumber),
                                  Param::Text(req_.validFrom), Param::Text(req_.validTo),
                                  Param::Text("P"), Param::Int(pubLen), Param::Text(pubHex_)},
                                 &error_) &&
                         db_.run(Write::kInsertPkiTh,
                                 {Param::Text(inst), Param::Int(req_.privateNumber),
                                  Param::Text(req_.validFrom), Param::Text(req_.validTo),
                                  Param::Text("S"), Param::Int(privLen), Param::Text(privHex_)},
                                 &error_)));
}

// The TP_INSTITUCION row (and its TH_ row) with the enciphered text.
bool Provisioning::write_institution() {
  const std::string &inst = req_.institution;
  const std::vector<Param> insCode = {Param::Text(inst)};
  return make_room(db_, req_.replace, Write::kCountActiveInstitution, insCode,
                   Write::kRetireInstitution, {insCode}, "TP_INSTITUCION for " + inst, &error_) &&
         db_.run(Write::kInsertInstitution, {Param::Text(inst), Param::Text(authEnc_)}, &error_) &&
         (!historic_ || db_.run(Write::kInsertInstitutionTh,
                                {Param::Text(inst), Param::Text(req_.validFrom),
                                 Param::Text(req_.validTo), Param::Text(authEnc_)},
                                &error_));
}

// TP_PKI and TP_INSTITUCION (and their TH_ rows) in one transaction.
bool Provisioning::store_pki_and_institution() {
  const std::string &inst = req_.institution;
  const std::string pkiWhere = "PKI_COD_INSTITUCION=? AND PKI_NUMERO_CLAVE IN (?, ?)";
  const std::vector<Param> pkiCodes = {Param::Text(inst), Param::Int(req_.publicNumber),
                                       Param::Int(req_.privateNumber)};
  const std::vector<Param> insCode = {Param::Text(inst)};
  Before pkiTp, pkiTh, insTp, insTh;
  // The load writes the index into every row of the private key number,
  // retired ones included: their indexes come back on undo.
  std::vector<std::vector<tolvex::db::ColumnValue>> indexes;
  bool ok = before(db_, kTpPki, pkiWhere, pkiCodes, &pkiTp, &error_) &&
            before(db_, kThPki, pkiWhere, pkiCodes, &pkiTh, &error_) &&
            before(db_, kTpIns, "COD_INSTITUCION=?", insCode, &insTp, &error_) &&
            before(db_, kThIns, "COD_INSTITUCION=?", insCode, &insTh, &error_) &&
            db_.rows(
                "SELECT PKI_ID, COALESCE(PKI_INDICE_CLAVE_HSM, -1) FROM TP_PKI WHERE "
                "PKI_COD_INSTITUCION=? AND PKI_NUMERO_CLAVE=?",
                {Param::Text(inst), Param::Int(req_.privateNumber)},
                {tolvex::db::ColumnSpec::Int(), tolvex::db::ColumnSpec::Int()}, &indexes, &error_);
  if (ok) {
    for (const auto &row : indexes) {
      if (row[1].number < 0)
        undo_.add("UPDATE TP_PKI SET PKI_INDICE_CLAVE_HSM=NULL WHERE PKI_ID=?",
                  {Param::Int(row[0].number)});
      else
        undo_.add("UPDATE TP_PKI SET PKI_INDICE_CLAVE_HSM=? WHERE PKI_ID=?",
                  {Param::Int(row[1].number), Param::Int(row[0].number)});
    }
  }
  ok = ok && in_transaction(db_, &error_, [&]() { return write_pki() && write_institution(); });
  if (ok)
    ok = after(db_, kTpPki, pkiWhere, pkiCodes, pkiTp, &undo_, &error_) &&
         after(db_, kThPki, pkiWhere, pkiCodes, pkiTh, &undo_, &error_) &&
         after(db_, kTpIns, "COD_INSTITUCION=?", insCode, insTp, &undo_, &error_) &&
         after(db_, kThIns, "COD_INSTITUCION=?", insCode, insTh, &undo_, &error_);
  if (!db_step(historic_ ? "  store TP_PKI, TH_PKI" : "  store TP_PKI", ok,
               "keys " + std::to_string(req_.publicNumber) + " and " +
                   std::to_string(req_.privateNumber) + " of " + inst))
    return false;
  report_({historic_ ? "  store TP_INSTITUCION, TH_INSTITUCION" : "  store TP_INSTITUCION", 0,
           "institution " + inst});
  return true;
}

// The private key into the HSM index of every HSM of the set; the library
// records the index.
bool Provisioning::load_key() {
  int rc = api_.load_rsa_priv_key(req_.institution.c_str(), req_.privateNumber, req_.hsmIndex);
  if (rc == 0) {
    report_({"tolvex_load_rsa_priv_key", 0, "HSM index " + std::to_string(req_.hsmIndex)});
    return true;
  }
  report_({"tolvex_load_rsa_priv_key", rc, ""});
  restore();
  if (req_.afterFailedLoad) {
    const std::string stranded = req_.afterFailedLoad(privHex_);
    if (!stranded.empty()) report_({"  HSMs that took the new key", 0, stranded});
  }
  return false;
}

}  // namespace

int exponent_bits(long exponent) {
  int bits = 0;
  for (unsigned long v = static_cast<unsigned long>(exponent); v; v >>= 1) ++bits;
  return bits;
}

bool provision(const TolvexApi &api, KeyDb &db, const ProvisionRequest &req,
               const StepReport &report) {
  // The steps in their order: the checks, then the HSM makes the pair and
  // the DEK, the rows follow, and the key is loaded on every HSM last.
  using StepFn = bool (Provisioning::*)();
  static constexpr StepFn kSteps[] = {
      &Provisioning::check_index,
      &Provisioning::check_active_rows,
      &Provisioning::make_pair,
      &Provisioning::make_dek,
      &Provisioning::store_dek,
      &Provisioning::encipher_auth_text,
      &Provisioning::store_pki_and_institution,
      &Provisioning::load_key,
  };
  Provisioning run(api, db, req, report);
  for (StepFn step : kSteps) {
    if (!(run.*step)()) return false;
  }
  return true;
}

}  // namespace tvx
