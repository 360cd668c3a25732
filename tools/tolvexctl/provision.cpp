// provision.cpp - the provisioning sequence over the exports and KeyDb.
#include "provision.h"

#include <cstring>
#include <vector>

#include "platform.h"
#include "slots.h"

namespace tvx {
namespace {

using tolvex::db::Param;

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

}  // namespace

int exponent_bits(long exponent) {
  int bits = 0;
  for (unsigned long v = static_cast<unsigned long>(exponent); v; v >>= 1) ++bits;
  return bits;
}

bool provision(const TolvexApi &api, KeyDb &db, const ProvisionRequest &req,
               const StepReport &report) {
  const bool historic = !req.validFrom.empty();
  const std::string &inst = req.institution;
  std::string error;
  Undo undo;
  // A failed step after rows were written: the rows go again.
  auto restore = [&]() {
    if (undo.empty()) return;
    std::string why;
    if (undo.run(db, &why))
      report({"  remove the rows of this run", 0, "the key database is as it was"});
    else
      report({"  remove the rows of this run", 1,
              "the rows of this run could not be removed: " + why});
  };
  auto db_step = [&](const std::string &name, bool ok, const std::string &note) {
    report({name, ok ? 0 : 1, ok ? note : error});
    if (!ok) restore();
    return ok;
  };
  auto hsm_step = [&](const std::string &name, int rc, const std::string &note) {
    report({name, rc, rc == 0 ? note : std::string()});
    if (rc != 0) restore();
    return rc == 0;
  };

  // 0. The HSM index must be free, or hold one of these two keys of this
  // institution (whose rows --replace retires): another key recorded there
  // would sign with the new one. Then each HSM is asked what it holds there.
  {
    std::vector<SlotHolder> holders, own;
    if (!read_slots(db, &holders, &error)) return db_step("  check HSM index", false, "");
    const auto conflicts =
        slot_conflicts(holders, req.hsmIndex, inst, {req.publicNumber, req.privateNumber});
    if (!conflicts.empty()) {
      error = describe_conflicts(conflicts) + "; choose a free index (tolvexctl slots)";
      return db_step("  check HSM index", false, "");
    }
    if (req.checkIndex) {
      if (!institution_keys(db, inst, &own, &error)) return db_step("  check HSM index", false, "");
      error = req.checkIndex(own);
      if (!error.empty()) return db_step("  check HSM index", false, "");
    }
  }

  // Without --replace, codes that already have active rows are refused
  // before the HSM makes anything.
  if (!req.replace) {
    struct Check {
      Write w;
      std::vector<Param> params;
      std::string what;
    };
    const Check checks[] = {
        {Write::kCountActivePki,
         {Param::Text(inst), Param::Int(req.publicNumber), Param::Int(req.privateNumber)},
         "TP_PKI for " + inst},
        {Write::kCountActiveDek, {Param::Text(req.dek)}, "TP_DEK for " + req.dek},
        {Write::kCountActiveInstitution, {Param::Text(inst)}, "TP_INSTITUCION for " + inst},
    };
    for (const Check &c : checks) {
      int active = 0;
      if (!db.run(c.w, c.params, &error, &active)) return db_step("  check active rows", false, "");
      if (active > 0) {
        error = c.what + " already has active rows (--replace retires them)";
        return db_step("  check active rows", false, "");
      }
    }
  }

  // 1. The RSA pair, generated by the HSM (private key under the LMK).
  static char pub[4096], priv[4096];
  int pubLen = 0, privLen = 0;
  int rc = api.generate_rsa_key(req.bits, exponent_bits(req.exponent), req.exponent, &pubLen,
                                pub, &privLen, priv);
  std::string pubHex = text(pub, pubLen), privHex = text(priv, privLen);
  platform::secure_zero(priv, sizeof priv);
  struct Wipe {
    std::string &s;
    ~Wipe() {
      if (!s.empty()) platform::secure_zero(&s[0], s.size());
    }
  } wipePriv{privHex};
  if (!hsm_step("tolvex_generate_rsa_key", rc,
                "public " + std::to_string(pubHex.size()) + " hex, private " +
                    std::to_string(privHex.size())))
    return false;
  if (pubHex.size() > kPkiClaveMax || privHex.size() > kPkiClaveMax) {
    error = "a key of " + std::to_string(req.bits) + " bits does not fit PKI_CLAVE (" +
            std::to_string(kPkiClaveMax) + " characters)";
    return db_step("  store TP_PKI", false, "");
  }

  // 2. The DEK, generated by the HSM under the LMK.
  char key[64] = {0}, check[17] = {0};
  int keyLen = 0;
  rc = api.generate_random_key_3des(2, req.dekLength, &keyLen, key, check);
  std::string dekKey = text(key, keyLen), dekCheck(check, 16);
  platform::secure_zero(key, sizeof key);
  if (!hsm_step("tolvex_generate_random_key_3des", rc, "check value " + dekCheck)) return false;
  // The tag and the 16-character parts, as the DEK lookup composes them.
  std::string tag, k1, k2, k3;
  if (dekKey.size() == 16) {
    tag = "U";
    k1 = dekKey;
  } else if (dekKey.size() == 33 && dekKey[0] == 'U') {
    tag = "D";
    k1 = dekKey.substr(1, 16);
    k2 = dekKey.substr(17, 16);
  } else if (dekKey.size() == 49 && dekKey[0] == 'T') {
    tag = "T";
    k1 = dekKey.substr(1, 16);
    k2 = dekKey.substr(17, 16);
    k3 = dekKey.substr(33, 16);
  } else {
    error = "the HSM gave a key of " + std::to_string(dekKey.size()) + " characters";
    return db_step("  store TP_DEK", false, "");
  }

  // 3. TP_DEK (and TH_DEK): the authentication text is enciphered under it
  // by the library, which reads it from there.
  const std::vector<Param> bin = {Param::Text(req.dek)};
  Before dekTp, dekTh;
  bool ok = before(db, kTpDek, "DEK_BIN=?", bin, &dekTp, &error) &&
            before(db, kThDek, "DEK_BIN=?", bin, &dekTh, &error) &&
            in_transaction(db, &error, [&]() {
              return make_room(db, req.replace, Write::kCountActiveDek, bin, Write::kRetireDek,
                               {bin}, "TP_DEK for " + req.dek, &error) &&
                     db.run(Write::kInsertDek,
                            {Param::Text(req.dek), Param::Text(tag), Param::Text(k1),
                             Param::Text(k2), Param::Text(k3), Param::Text(dekCheck)},
                            &error) &&
                     (!historic ||
                      db.run(Write::kInsertDekTh,
                             {Param::Text(req.dek), Param::Text(req.validFrom),
                              Param::Text(req.validTo), Param::Text(tag), Param::Text(k1),
                              Param::Text(k2), Param::Text(k3), Param::Text(dekCheck)},
                             &error));
            });
  if (ok)
    ok = after(db, kTpDek, "DEK_BIN=?", bin, dekTp, &undo, &error) &&
         after(db, kThDek, "DEK_BIN=?", bin, dekTh, &undo, &error);
  if (!db_step(historic ? "  store TP_DEK, TH_DEK" : "  store TP_DEK", ok,
               "DEK " + req.dek + " tag " + tag))
    return false;

  // 4. The authentication text, enciphered under the DEK by the HSM.
  static char enc[4096];
  int encLen = 0;
  rc = api.encrypt_message_3des(req.dek.c_str(), static_cast<int>(req.authText.size()),
                                req.authText.c_str(), &encLen, enc);
  std::string authEnc = text(enc, encLen);
  if (!hsm_step("tolvex_encrypt_message_3des", rc,
                "authentication text, " + std::to_string(authEnc.size()) + " hex"))
    return false;
  if (authEnc.size() > kAuthDataMax) {
    error = "the enciphered authentication text has " + std::to_string(authEnc.size()) +
            " characters; DATO_AUTENTICACION holds " + std::to_string(kAuthDataMax);
    return db_step("  store TP_INSTITUCION", false, "");
  }

  // 5. TP_PKI and TP_INSTITUCION (and their TH_ rows) in one transaction:
  // key numbers as integers, texts as texts.
  const std::string pkiWhere = "PKI_COD_INSTITUCION=? AND PKI_NUMERO_CLAVE IN (?, ?)";
  const std::vector<Param> pkiCodes = {Param::Text(inst), Param::Int(req.publicNumber),
                                       Param::Int(req.privateNumber)};
  const std::vector<Param> insCode = {Param::Text(inst)};
  Before pkiTp, pkiTh, insTp, insTh;
  // The load writes the index into every row of the private key number,
  // retired ones included: their indexes come back on undo.
  std::vector<std::vector<tolvex::db::ColumnValue>> indexes;
  ok = before(db, kTpPki, pkiWhere, pkiCodes, &pkiTp, &error) &&
       before(db, kThPki, pkiWhere, pkiCodes, &pkiTh, &error) &&
       before(db, kTpIns, "COD_INSTITUCION=?", insCode, &insTp, &error) &&
       before(db, kThIns, "COD_INSTITUCION=?", insCode, &insTh, &error) &&
       db.rows("SELECT PKI_ID, COALESCE(PKI_INDICE_CLAVE_HSM, -1) FROM TP_PKI WHERE "
               "PKI_COD_INSTITUCION=? AND PKI_NUMERO_CLAVE=?",
               {Param::Text(inst), Param::Int(req.privateNumber)},
               {tolvex::db::ColumnSpec::Int(), tolvex::db::ColumnSpec::Int()}, &indexes, &error);
  if (ok) {
    for (const auto &row : indexes) {
      if (row[1].number < 0)
        undo.add("UPDATE TP_PKI SET PKI_INDICE_CLAVE_HSM=NULL WHERE PKI_ID=?",
                 {Param::Int(row[0].number)});
      else
        undo.add("UPDATE TP_PKI SET PKI_INDICE_CLAVE_HSM=? WHERE PKI_ID=?",
                 {Param::Int(row[1].number), Param::Int(row[0].number)});
    }
  }
  ok = ok && in_transaction(db, &error, [&]() {
    return make_room(db, req.replace, Write::kCountActivePki, pkiCodes, Write::kRetirePki,
                     {{Param::Text(inst), Param::Int(req.publicNumber)},
                      {Param::Text(inst), Param::Int(req.privateNumber)}},
                     "TP_PKI for " + inst, &error) &&
           db.run(Write::kInsertPki,
                  {Param::Text(inst), Param::Int(req.publicNumber), Param::Text("P"),
                   Param::Int(static_cast<int>(pubHex.size())), Param::Text(pubHex)},
                  &error) &&
           db.run(Write::kInsertPki,
                  {Param::Text(inst), Param::Int(req.privateNumber), Param::Text("S"),
                   Param::Int(static_cast<int>(privHex.size())), Param::Text(privHex)},
                  &error) &&
           (!historic ||
            (db.run(Write::kInsertPkiTh,
                    {Param::Text(inst), Param::Int(req.publicNumber), Param::Text(req.validFrom),
                     Param::Text(req.validTo), Param::Text("P"),
                     Param::Int(static_cast<int>(pubHex.size())), Param::Text(pubHex)},
                    &error) &&
             db.run(Write::kInsertPkiTh,
                    {Param::Text(inst), Param::Int(req.privateNumber), Param::Text(req.validFrom),
                     Param::Text(req.validTo), Param::Text("S"),
                     Param::Int(static_cast<int>(privHex.size())), Param::Text(privHex)},
                    &error))) &&
           make_room(db, req.replace, Write::kCountActiveInstitution, insCode,
                     Write::kRetireInstitution, {insCode}, "TP_INSTITUCION for " + inst, &error) &&
           db.run(Write::kInsertInstitution, {Param::Text(inst), Param::Text(authEnc)}, &error) &&
           (!historic ||
            db.run(Write::kInsertInstitutionTh,
                   {Param::Text(inst), Param::Text(req.validFrom), Param::Text(req.validTo),
                    Param::Text(authEnc)},
                   &error));
  });
  if (ok)
    ok = after(db, kTpPki, pkiWhere, pkiCodes, pkiTp, &undo, &error) &&
         after(db, kThPki, pkiWhere, pkiCodes, pkiTh, &undo, &error) &&
         after(db, kTpIns, "COD_INSTITUCION=?", insCode, insTp, &undo, &error) &&
         after(db, kThIns, "COD_INSTITUCION=?", insCode, insTh, &undo, &error);
  if (!db_step(historic ? "  store TP_PKI, TH_PKI" : "  store TP_PKI", ok,
               "keys " + std::to_string(req.publicNumber) + " and " +
                   std::to_string(req.privateNumber) + " of " + inst))
    return false;
  report({historic ? "  store TP_INSTITUCION, TH_INSTITUCION" : "  store TP_INSTITUCION", 0,
          "institution " + inst});

  // 6. The private key into the HSM index of every HSM of the set; the
  // library records the index.
  rc = api.load_rsa_priv_key(inst.c_str(), req.privateNumber, req.hsmIndex);
  if (rc == 0) {
    report({"tolvex_load_rsa_priv_key", 0, "HSM index " + std::to_string(req.hsmIndex)});
    return true;
  }
  report({"tolvex_load_rsa_priv_key", rc, ""});
  restore();
  if (req.afterFailedLoad) {
    const std::string stranded = req.afterFailedLoad(privHex);
    if (!stranded.empty()) report({"  HSMs that took the new key", 0, stranded});
  }
  return false;
}

}  // namespace tvx
