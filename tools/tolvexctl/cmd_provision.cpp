// cmd_provision.cpp - tolvexctl provision: the options of one institution
// checked, the authentication text read, the steps of provision.cpp run
// and printed one line each, and a failure named with what to do next.
#include <cstdio>

#include "cli.h"
#include "hsm_cmds.h"
#include "io.h"
#include "keydb.h"
#include "provision.h"
#include "run.h"
#include "settings/Settings.h"
#include "values.h"

namespace tvx {
namespace {

using cli::failure;
using cli::int_option;
using cli::usage_error;

constexpr std::size_t kMaxAuthText = 128;  // 256 hexadecimal characters enciphered

// The request of the options; 0, or the exit status after the usage error.
int request_of_options(Run &r, ProvisionRequest *q) {
  int st = 0;
  std::string error;
  if (!code_option(r, "institution", &q->institution, &st) ||
      !code_option(r, "dek", &q->dek, &st) || !cli::no_positional(r, &st))
    return st;
  if (!r.opt.has("hsm-index")) return usage_error(r, "--hsm-index is required");
  if (!int_option(r, "hsm-index", 0, 20, 0, &q->hsmIndex, &st) ||
      !int_option(r, "bits", 512, 4096, 2048, &q->bits, &st) ||
      !int_option(r, "public-number", 0, 99, 1, &q->publicNumber, &st) ||
      !int_option(r, "private-number", 0, 99, 2, &q->privateNumber, &st))
    return st;
  if (q->publicNumber == q->privateNumber)
    return usage_error(r, "--public-number and --private-number must differ");
  if (!exponent_option(r, &q->exponent, &st)) return st;
  if (r.opt.has("dek-length") && !dek_length(r.opt.get("dek-length"), &q->dekLength))
    return usage_error(
        r, "--dek-length: '" + r.opt.get("dek-length") + "' is none of single, double, triple");
  if (r.opt.has("valid-from") != r.opt.has("valid-to"))
    return usage_error(r, "--valid-from and --valid-to go together");
  if (r.opt.has("valid-from")) {
    if (!cli::normalize_date(r.opt.get("valid-from"), false, &q->validFrom, &error) ||
        !cli::normalize_date(r.opt.get("valid-to"), true, &q->validTo, &error))
      return usage_error(r, error);
    if (q->validTo < q->validFrom) return usage_error(r, "--valid-to is before --valid-from");
  }
  q->replace = r.opt.has("replace");
  return 0;
}

// The authentication text is a secret: from a file or standard input,
// never from an argument. 0, or the exit status after printing why.
int read_auth_text(Run &r, std::string *text) {
  std::string error;
  if (r.opt.has("auth-file")) {
    if (!cli::read_input(r.opt.get("auth-file"), kMaxAuthText + 2, text, &error))
      return failure(r, error);
    if (!text->empty() && text->back() == '\n') text->pop_back();
    if (!text->empty() && text->back() == '\r') text->pop_back();
  } else if (!cli::read_secret("Authentication text: ", true, kMaxAuthText, text, &error)) {
    return failure(r, "no authentication text read: " + error);
  }
  if (text->empty() || text->size() > kMaxAuthText) {
    cli::wipe(text);
    return failure(r, "the authentication text must have 1 to " + std::to_string(kMaxAuthText) +
                          " characters");
  }
  return 0;
}

// After a load that failed on some HSM of the set, which may have reached
// others: the key this database records at the index again (the --replace
// of a key on its own index) goes back there, else the operator is told.
// What became of each such HSM, "" when none took the new key.
std::string restore_stranded(KeyDb &db, const TolvexConfig &cfg, const ProvisionRequest &q,
                             const std::string &keyHex) {
  const std::vector<SlotHolder> fresh = {{q.hsmIndex, q.institution, q.privateNumber, keyHex}};
  std::vector<SlotHolder> holders, recorded;
  std::string why, stranded;
  if (read_slots(db, &holders, &why)) {
    for (const SlotHolder &h : holders)
      if (h.index == q.hsmIndex) recorded.push_back(h);
  }
  for (int i = 0; i < TolvexConfig::kMaxHsmHosts && host_text(cfg, i) != "?"; ++i) {
    if (probe_index(cfg, i, q.hsmIndex, fresh).kind != IndexState::kMatches) continue;
    const std::string where =
        "HSM index " + std::to_string(q.hsmIndex) + " of " + host_text(cfg, i);
    std::string note;
    if (recorded.size() == 1 && load_on_host(cfg, i, q.hsmIndex, recorded[0].keyHex).empty()) {
      note = where + " took the new key; private key " + std::to_string(recorded[0].keyNumber) +
             " of " + recorded[0].institution + ", which the database records there, is back";
    } else {
      note = where +
             " holds the new key, which the database does not record (the rerun "
             "needs --force there)";
    }
    stranded += (stranded.empty() ? "" : "; ") + note;
  }
  return stranded;
}

// What the run printed of its steps: the first that failed, what the
// library logged for it, and a failed removal of the rows.
struct Outcome {
  Step failed{"", 0, ""};
  std::string reasonsThen, notRemoved, stranded;
};

// The failure line of a provision that stopped at o.failed.
int provision_failure(Run &r, const Outcome &o) {
  std::string name = o.failed.name;
  while (!name.empty() && name[0] == ' ') name.erase(0, 1);
  // What to do next: the database is as it was, so the whole command runs
  // again once the cause is mended.
  std::string next =
      "; nothing of this run stays in the key database: rerun tolvexctl "
      "provision once that is mended";
  if (!o.notRemoved.empty()) next = "; " + o.notRemoved;
  if (!o.stranded.empty()) next += "; " + o.stranded;
  if (name.compare(0, 7, "tolvex_") == 0)
    return result_failure(r, name.c_str(), o.failed.rc, next, &o.reasonsThen);
  return failure(r, name + " failed: " + o.failed.note);
}

int cmd_provision(Run &r) {
  ProvisionRequest q;
  int st = request_of_options(r, &q);
  if (st != 0) return st;
  const bool force = r.opt.has("force");
  if ((st = read_auth_text(r, &q.authText)) != 0) return st;
  // The rows go through a connection of this program to the database the
  // library uses.
  KeyDb db;
  if ((st = open_keydb(r, &db)) != 0 || (st = start_library(r)) != 0) {
    cli::wipe(&q.authText);
    return st;
  }
  tolvex::ConfigPtr cfg = tolvex::published_config();
  Outcome o;
  q.checkIndex = [&](const std::vector<SlotHolder> &own) {
    std::vector<std::string> warnings;
    std::string refusal =
        check_index_on_set(*cfg, q.hsmIndex, q.institution, own, force, &warnings);
    for (const std::string &w : warnings) cli::warning(r, w);
    return refusal;
  };
  q.afterFailedLoad = [&](const std::string &keyHex) {
    o.stranded = restore_stranded(db, *cfg, q, keyHex);
    return o.stranded;
  };
  bool ok = provision(r.api, db, q, [&](const Step &step) {
    std::printf("  %-40s %s%s%s\n", step.name.c_str(), step.rc == 0 ? "ok" : "FAILED",
                step.note.empty() ? "" : "  ", step.note.c_str());
    if (step.rc != 0 && o.failed.rc == 0) {
      o.failed = step;
      // What the library logged for this step, before later steps log more.
      std::string log;
      o.reasonsThen = logged_reasons(r, &log);
    }
    if (step.rc != 0 && step.name == "  remove the rows of this run") o.notRemoved = step.note;
  });
  std::fflush(stdout);
  cli::wipe(&q.authText);
  return ok ? 0 : provision_failure(r, o);
}

}  // namespace

std::vector<Command> provision_commands() {
  return {
      {"provision",
       "--institution CODE --dek CODE --hsm-index N [--auth-file FILE] [--valid-from D "
       "--valid-to D] [--replace] [...]",
       "provision one institution: RSA pair, DEK, authentication text and HSM index (rows "
       "removed again when a step fails)",
       {kInst,
        kDek,
        {"hsm-index", 0, "N", "HSM index of the private key, 0-20"},
        {"bits", 0, "N", "RSA modulus length, 512-4096 (default 2048)"},
        {"exponent", 0, "E", "public exponent (default 65537)"},
        {"public-number", 0, "N", "key number of the public key (default 1)"},
        {"private-number", 0, "N", "key number of the private key (default 2)"},
        {"dek-length", 0, "LEN", "single, double or triple (default triple)"},
        {"auth-file", 0, "FILE", "the authentication text (default: standard input)"},
        {"valid-from", 0, "D", "also write TH_ rows valid from D (yyyymmddhhmmss or yyyy-mm-dd)"},
        {"valid-to", 0, "D", "... to D, both ends included"},
        {"replace", 0, nullptr, "retire the active rows of these codes instead of refusing"},
        kForce},
       cmd_provision},
  };
}

}  // namespace tvx
