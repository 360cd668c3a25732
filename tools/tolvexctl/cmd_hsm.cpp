// cmd_hsm.cpp - the commands of the HSM set: load-key (a private key into
// an index of every HSM, or again into one of them) and hsm-status.
#include <cstdio>

#include "cli.h"
#include "hsm_cmds.h"
#include "keydb.h"
#include "platform.h"
#include "run.h"
#include "settings/Settings.h"
#include "slots.h"

namespace tvx {
namespace {

using cli::failure;
using cli::int_option;
using cli::no_positional;
using cli::usage_error;

// The keys this database records for institution, and the one of
// keyNumber among them (nullptr when none).
const SlotHolder *key_of(const std::vector<SlotHolder> &keys, int keyNumber) {
  for (const SlotHolder &k : keys)
    if (k.keyNumber == keyNumber) return &k;
  return nullptr;
}

// What load-key loads: the key, where, and the set it goes to.
struct LoadRequest {
  std::string inst;
  int key = 0;
  int index = 0;
  bool indexGiven = false;
  bool force = false;
};

// The audit row of a load, as the library writes it, with the HSM.
void audit_load(Run &r, KeyDb &db, const TolvexConfig &cfg, const LoadRequest &q, int host,
                const std::string &code) {
  char text[256];
  std::snprintf(text, sizeof text,
                "LOAKEY - Cargar Cave Privada: InstitutionCode[%s] KeyNumber[%d] "
                "KeyIndexHSM[%d] RC[%2.2s] HSM[%s]",
                q.inst.c_str(), q.key, q.index, code.c_str(), host_text(cfg, host).c_str());
  std::string why;
  if (!db.audit('I', text, cfg.dbUser, "TP_LOG", &why))
    cli::warning(r, "no audit row written: " + why);
}

// One HSM of the set, at the index TP_PKI records: the rest of the set
// holds the key there, and TP_PKI is not touched.
int load_on_one_host(Run &r, KeyDb &db, LoadRequest q, const std::vector<SlotHolder> &own) {
  tolvex::ConfigPtr cfg = tolvex::published_config();
  std::string error;
  const int host = find_set_member(r.opt.get("host"), &error);
  if (host < 0) return failure(r, error);
  const std::string key = std::to_string(q.key);
  const SlotHolder *k = key_of(own, q.key);
  if (!k) return failure(r, "no active row in TP_PKI for key " + key + " of " + q.inst);
  if (k->index < kHsmIndexMin || k->index > kHsmIndexMax)
    return failure(r, "no HSM index is recorded in TP_PKI for key " + key + " of " + q.inst +
                          " (load it on every HSM first, without --host)");
  if (q.indexGiven && q.index != k->index)
    return failure(r, "the set holds key " + key + " of " + q.inst + " at HSM index " +
                          std::to_string(k->index) + " (TP_PKI); --host reloads it there");
  q.index = k->index;
  const IndexState s = probe_index(*cfg, host, q.index, own);
  const std::string where = "HSM index " + std::to_string(q.index) + " on " + host_text(*cfg, host);
  if (s.kind == IndexState::kFailed)
    return failure(r, "cannot tell what " + where + " holds: " + s.detail);
  if (s.kind == IndexState::kOther) {
    if (!q.force)
      return failure(r, where + " holds a key that this key database does not record for " +
                            q.inst + ": give --force to overwrite it");
    cli::warning(r, where + "; overwritten (--force)");
  }
  std::string code;
  error = load_on_host(*cfg, host, q.index, k->keyHex, &code);
  if (!code.empty()) audit_load(r, db, *cfg, q, host, code);
  if (!error.empty()) return failure(r, "the key was not loaded at " + where + ": " + error);
  std::printf("private key %d of %s loaded at HSM index %d of %s (TP_PKI unchanged)\n", q.key,
              q.inst.c_str(), q.index, host_text(*cfg, host).c_str());
  return 0;
}

// Every HSM of the set, through the library, which records the index. An
// index recorded for another key is refused: that key would sign with this
// one. Reloading the same key is allowed. Then each HSM is asked what it
// holds there.
int load_on_set(Run &r, KeyDb &db, const LoadRequest &q, const std::vector<SlotHolder> &own) {
  std::string error;
  std::vector<SlotHolder> holders;
  if (!read_slots(db, &holders, &error)) return failure(r, error);
  const auto conflicts = slot_conflicts(holders, q.index, q.inst, {q.key});
  if (!conflicts.empty())
    return failure(r, describe_conflicts(conflicts) + "; choose a free index (tolvexctl slots)");
  std::vector<std::string> warnings;
  error = check_index_on_set(*tolvex::published_config(), q.index, q.inst, own, q.force, &warnings);
  for (const std::string &w : warnings) cli::warning(r, w);
  if (!error.empty()) return failure(r, error);
  int st = start_library(r);
  if (st != 0) return st;
  int rc = r.api.load_rsa_priv_key(q.inst.c_str(), q.key, q.index);
  if (rc != 0) return result_failure(r, "tolvex_load_rsa_priv_key", rc);
  std::printf("private key %d of %s loaded at HSM index %d\n", q.key, q.inst.c_str(), q.index);
  return 0;
}

int cmd_load_key(Run &r) {
  LoadRequest q;
  int st = 0;
  if (!code_option(r, "institution", &q.inst, &st) ||
      !int_option(r, "key-number", 0, 99, 2, &q.key, &st) || !no_positional(r, &st))
    return st;
  // Indexes above 20 cannot be used: the lookups take them for failures.
  if (!r.opt.has("hsm-index") && !r.opt.has("host"))
    return usage_error(r, "--hsm-index is required");
  q.indexGiven = r.opt.has("hsm-index");
  if (q.indexGiven && !int_option(r, "hsm-index", kHsmIndexMin, kHsmIndexMax, 0, &q.index, &st))
    return st;
  q.force = r.opt.has("force");
  KeyDb db;
  if ((st = open_keydb(r, &db)) != 0) return st;
  std::string error;
  std::vector<SlotHolder> own;
  if (!institution_keys(db, q.inst, &own, &error)) return failure(r, error);
  return r.opt.has("host") ? load_on_one_host(r, db, q, own) : load_on_set(r, db, q, own);
}

int cmd_hsm_status(Run &r) {
  int st = 0;
  if (!no_positional(r, &st)) return st;
  // The indexes this database records; without them only the HSMs are
  // shown.
  KeyDb db;
  if ((st = read_settings(r)) != 0) return st;
  tolvex::db::ConnectSettings s = settings_from_config();
  tolvex::wipe_published_password();
  std::string dbError;
  std::vector<SlotHolder> holders;
  const bool opened = db.open(s, &dbError);
  if (!s.password.empty()) platform::secure_zero(&s.password[0], s.password.size());
  if (opened) read_slots(db, &holders, &dbError);
  return hsm_status(holders, dbError, stdout);
}

}  // namespace

std::vector<Command> hsm_commands() {
  return {
      {"load-key",
       "--institution CODE (--hsm-index N | --host HOST:PORT) [--key-number N]",
       "load the institution's private key from TP_PKI into an HSM index of every HSM of the set "
       "and record it (an index recorded for another key is refused)",
       {kInst,
        kKeyNum,
        {"hsm-index", 0, "N", "HSM key index, 0-20"},
        {"host", 0, "HOST:PORT", "reload one HSM of the set at the index TP_PKI records"},
        kForce},
       cmd_load_key},
      {"hsm-status",
       "",
       "show each HSM of the set (up or down, its last error, one exchange's time) and whether "
       "each key index TP_PKI records holds its key there",
       {},
       cmd_hsm_status},
  };
}

}  // namespace tvx
