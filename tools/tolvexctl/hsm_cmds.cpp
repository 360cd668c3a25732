// hsm_cmds.cpp - hsm-status and the one-HSM key reload of tolvexctl, over
// the library's own HSM set code (the settings of tolvex.ini as the library
// reads them).
#include "hsm_cmds.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <strings.h>

#include "Racal/hsm_cluster.h"
#include "Racal/rutseg1.h"
#include "Tcp/tcp_racal.h"
#include "keydb.h"
#include "platform.h"
#include "settings/Settings.h"
#include "settings/hsm_hosts.h"
#include "tool.h"

namespace tvx {
namespace {

// The defaults describe a probe that got no answer: hsmError and lmk stay empty unless result is
// 2, while ms is filled in either way. hsmError has room for the two digits and the closing zero.
struct Probe {
  int result = 0;  // 2 answered, else the exchange's failure
  char hsmError[3] = "";
  double ms = 0;
  std::string lmk;  // first digits of the LMK check value
};

// One exchange of frame (frameLen bytes, its trace replaced by the
// exchange) with member host of the set only, within a context of its own:
// HSMTimeout for each wait and the deadline of one call. The answer goes
// to *response; the exchange's result (2 answered).
int exchange_on_host(const TolvexConfig &cfg, int host, char *frame, int frameLen,
                     std::vector<char> *response, int *len) {
  hsm::CallContext ctx(cfg.hsmTimeoutSec);
  hsm_cluster::Call call(ctx, cfg);
  // The buffer gets its full size before connecting because the exchange writes straight into it.
  // After a failed connection the callers still find a zeroed buffer of that size and a length of
  // 0, not a leftover answer.
  response->assign(kTcpMaxMessage, '\0');
  *len = 0;
  // A connect result of 0 means there is a connection to use. Any other value skips the exchange
  // and goes back unchanged, so callers read connection and exchange failures from one number,
  // with 2 as success.
  int result = call.connect_to(host);
  if (result == 0) result = call.exchange(frame, frameLen, false, response->data(), len);
  return result;
}

Probe probe(const TolvexConfig &cfg, int host) {
  Probe p;
  // Header, NC, the delimiter and a trace of this probe.
  char frame[24];
  // The frame is 4 header characters, NC, the delimiter and a 6-character trace, 13 in all, which
  // is the length passed below. The modulo keeps the number at four digits: host 3 gives ST0003.
  std::snprintf(frame, sizeof frame,
                "0000NC\x19"
                "ST%04d",
                host % 10000);
  std::vector<char> answer;
  int len = 0;
  auto t0 = std::chrono::steady_clock::now();
  p.result = exchange_on_host(cfg, host, frame, 13, &answer, &len);
  // The time covers connecting as well as the exchange, and it is taken for failures too, so a
  // host that is down shows how long the attempt lasted.
  p.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const char *response = answer.data();
  if (p.result == 2) {
    // An answer opens with the 4-character header and a 2-character response code, so the error
    // code stands at offset 6 and the fields at offset 8. The check value is taken only after
    // error 00 and when its first 6 digits lie within len.
    std::memcpy(p.hsmError, response + 6, 2);
    p.hsmError[2] = '\0';
    // ND: the 16-digit check value of the LMK, then the firmware.
    if (std::strcmp(p.hsmError, "00") == 0 && len >= 8 + 6) p.lmk.assign(response + 8, 6);
  }
  return p;
}

// Callers come here with a result other than 2. A value outside the list still gets a text, so a
// report line is not left without a reason.
const char *failure_text(int result) {
  switch (result) {
    case -2: return "cannot connect";
    case -1: return "its answers do not belong to the request";
    case -81: return "the request could not be sent";
    case -82: return "no valid answer in time";
    default: return "failed";
  }
}

// One HOST:PORT entry, read as an entry of HSMHosts; false with *why.
bool parse_host(const std::string &text, HsmEndpoint *out, std::string *why) {
  // This test comes before parsing because the parser reads whole HSMHosts lists. A comma would
  // otherwise be reported as a wrong count and not as the mistake it is.
  if (text.find(',') != std::string::npos) {
    *why = "names one HSM; a comma separates the entries of HSMHosts";
    return false;
  }
  HsmEndpoint one[TolvexConfig::kMaxHsmHosts];
  int count = 0;
  const char *reason = nullptr;
  char bad[8];
  // A return of 0 is not enough: the text must also yield exactly one entry. When the parser gives
  // no reason of its own, reason is still null and the message falls back to "not one entry".
  if (parse_hsm_hosts(text.c_str(), one, &count, bad, sizeof bad, &reason) != 0 || count != 1) {
    *why = std::string("is not HOST:PORT ([ADDRESS]:PORT for IPv6): ") +
           (reason ? reason : "not one entry");
    return false;
  }
  *out = one[0];
  return true;
}

std::string text_of(const HsmEndpoint &e) {
  std::string h = e.host;
  // A colon inside the host marks an IPv6 address, which needs brackets to keep its port apart:
  // ::1 with port 1500 becomes [::1]:1500. The result has the form that parse_host reads, so the
  // load-key line printed by hsm_status can be typed back.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(e.port);
}

// The HSM's text of its error code.
std::string hsm_error_text(const char *code) {
  char text[200];
  // Two decimal digits become their number, so "15" gives 15; other characters give -1. The words
  // after "], " are then put in brackets, as in "HSM error 15 (Invalid input data)". Without that
  // separator the code stands alone.
  int n = code[0] >= '0' && code[0] <= '9' && code[1] >= '0' && code[1] <= '9'
              ? (code[0] - '0') * 10 + (code[1] - '0')
              : -1;
  msg_err_racal(n, text);
  // "Codigo retornado por el RACAL: Error [15], Invalid input data"
  const char *comma = std::strstr(text, "], ");
  std::string out = "HSM error " + std::string(code, 2);
  if (comma) out += " (" + std::string(comma + 3) + ")";
  return out;
}

// The explicit LMK of the commands when tolvex.ini asks for one.
std::string lmk_suffix(const TolvexConfig &cfg) {
  return cfg.useExplicitLMK ? std::string("%") + cfg.lmk : std::string();
}

// One exchange of frame with member host only: result 2 with the HSM's
// error code and the fields that follow it, else the exchange's failure.
struct Answer {
  int result = 0;
  std::string error;   // the HSM's two-digit error code
  std::string fields;  // after the error code, without the trailer
};

// The frame comes by value because the exchange rewrites its trace and this function wipes it
// afterwards. That clears this copy only, so a caller that put a key into its own string has to
// wipe that string itself.
Answer exchange_with(const TolvexConfig &cfg, int host, std::string frame) {
  Answer a;
  std::vector<char> answer;
  int len = 0;
  a.result = exchange_on_host(cfg, host, &frame[0], static_cast<int>(frame.size()), &answer, &len);
  platform::secure_zero(&frame[0], frame.size());
  const char *response = answer.data();
  // Eight characters precede the fields and eight follow them, so an answer of 16 has none and one
  // of 276 has 260. Cutting off the trailer matters to probe_index, which compares answers whose
  // traces differ.
  if (a.result == 2 && len >= 8) {
    a.error.assign(response + 6, 2);
    // The trailer: the delimiter, the 6-character trace and a zero byte.
    if (len >= 16) a.fields.assign(response + 8, static_cast<std::size_t>(len - 16));
  }
  platform::secure_zero(answer.data(), answer.size());
  return a;
}

std::string decimal4(std::size_t n) {
  char b[8];
  // Length fields are four digits padded with zeros: the 36 characters of kProbeData give 0036.
  // The field states the true length for values below 10000.
  std::snprintf(b, sizeof b, "%04u", static_cast<unsigned>(n % 10000));
  return b;
}

// The fixed text the index checks sign.
const char kProbeData[] = "tolvexctl: what holds this HSM index";

// EW over kProbeData with selector ("00"-"20", or "99" and the key).
std::string sign_frame(const TolvexConfig &cfg, const std::string &selector,
                       const std::string &keyBytes, const char *trace) {
  const std::string data = kProbeData;
  // The text is preceded by its length and closed by a semicolon, then comes the selector. Both
  // kinds of check sign the same data with the same leading fields, so a difference between two
  // signatures comes from the key.
  std::string f = "gsigEW010101" + decimal4(data.size()) + data + ";" + selector;
  // Selector 99 means the key travels in the command, as a length and then its bytes; a two-digit
  // index refers to a key the HSM already stores, and keyBytes is then ignored.
  if (selector == "99") f += decimal4(keyBytes.size()) + keyBytes;
  f += lmk_suffix(cfg) + "\x19" + trace;
  return f;
}

}  // namespace

std::string host_text(const TolvexConfig &cfg, int host) {
  HsmEndpoint eps[TolvexConfig::kMaxHsmHosts];
  int n = tolvex::hsm_endpoints(cfg, eps);
  return host >= 0 && host < n ? text_of(eps[host]) : "?";
}

// Signs once with the stored key, then once with each candidate until a signature agrees. The
// state starts as kFailed, so the early returns after a lost exchange or a refusal only have to
// fill in detail.
IndexState probe_index(const TolvexConfig &cfg, int host, int index,
                       const std::vector<SlotHolder> &candidates) {
  IndexState s;
  char sel[4], trace[8];
  std::snprintf(sel, sizeof sel, "%02d", index % 100);
  std::snprintf(trace, sizeof trace, "IX%02d00", index % 100);
  Answer at = exchange_with(cfg, host, sign_frame(cfg, sel, "", trace));
  if (at.result != 2) {
    s.detail = failure_text(at.result);
    return s;
  }
  // Code 12 is tested before the general error test, since an empty index is a valid finding.
  // Tested later, it would be reported as a refused signature and block loading into a free index.
  if (at.error == "12") {
    s.kind = IndexState::kEmpty;
    return s;
  }
  if (at.error != "00") {
    s.detail = "the HSM refused the signature at the index: " + hsm_error_text(at.error.c_str());
    return s;
  }
  // The first agreeing candidate ends the loop, and matched is its position in candidates. A key
  // that is not hexadecimal text is skipped, and so is one the HSM answers with an error, but an
  // exchange that fails makes the whole result kFailed.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::string key;
    if (!cli::from_hex(candidates[i].keyHex, &key)) continue;  // not a key under the LMK
    // The trace joins index and candidate position in six characters: index 5 with the second
    // candidate gives IX0501.
    std::snprintf(trace, sizeof trace, "IX%02d%02u", index % 100, static_cast<unsigned>(i % 100));
    Answer by = exchange_with(cfg, host, sign_frame(cfg, "99", key, trace));
    platform::secure_zero(&key[0], key.size());
    if (by.result != 2) {
      s.detail = failure_text(by.result);
      return s;
    }
    if (by.error == "00" && by.fields == at.fields) {
      s.kind = IndexState::kMatches;
      s.matched = static_cast<int>(i);
      return s;
    }
  }
  // The index did sign, but no candidate gave the same signature. An empty candidate list
  // therefore ends here for any index that holds a key.
  s.kind = IndexState::kOther;
  return s;
}

std::string check_index_on_set(const TolvexConfig &cfg, int index, const std::string &institution,
                               const std::vector<SlotHolder> &candidates, bool force,
                               std::vector<std::string> *warnings) {
  HsmEndpoint eps[TolvexConfig::kMaxHsmHosts];
  const int n = tolvex::hsm_endpoints(cfg, eps);
  for (int i = 0; i < n; ++i) {
    const IndexState s = probe_index(cfg, i, index, candidates);
    const std::string where = "HSM index " + std::to_string(index) + " on " + text_of(eps[i]);
    // This test stands before the one for force, so --force cannot overrule an HSM whose content
    // is unknown. Warnings already collected from earlier hosts stay in the list when a later host
    // ends the check here.
    if (s.kind == IndexState::kFailed)
      return "cannot tell what " + where + " holds: " + s.detail +
             " (bring it up, or leave it out of HSMHosts, and try again)";
    if (s.kind != IndexState::kOther) continue;
    const std::string refusal =
        where + " holds a key that this key database does not record for " + institution +
        " (another key database, or a key loaded by hand): choose a free index (tolvexctl "
        "hsm-status, tolvexctl slots), or give --force to overwrite it";
    // Without force the first foreign key ends the check and later hosts are not asked. With force
    // the loop goes on, so each host about to lose a key gets its own warning.
    if (!force) return refusal;
    warnings->push_back(where + "; overwritten (--force)");
  }
  return "";
}

int hsm_status(const std::vector<SlotHolder> &holders, const std::string &dbError,
               std::FILE *out) {
  tolvex::ConfigPtr cfg = tolvex::published_config();
  HsmEndpoint eps[TolvexConfig::kMaxHsmHosts];
  int n = tolvex::hsm_endpoints(*cfg, eps);
  std::fprintf(out, "HSM set of %d (%s, down hosts retried after %d s, time-out %d s):\n", n,
               cfg->hsmBalance == kHsmSpread ? "spread" : "failover", cfg->hsmRetryAfterSec,
               cfg->hsmTimeoutSec);
  bool allUp = true, oneLmk = true, indexesOk = true;
  bool up[TolvexConfig::kMaxHsmHosts] = {false};
  std::string lmk;
  for (int i = 0; i < n; ++i) {
    Probe p = probe(*cfg, i);
    std::string state = p.result == 2 ? "up" : "down";
    std::string error = p.result != 2                          ? failure_text(p.result)
                        : std::strcmp(p.hsmError, "00") != 0 ? hsm_error_text(p.hsmError)
                                                               : "none";
    char time[32];
    std::snprintf(time, sizeof time, "%.1f ms", p.ms);
    std::fprintf(out, "  %-24s %-4s  exchange %-10s  last error: %s%s%s\n", text_of(eps[i]).c_str(),
                 state.c_str(), time, error.c_str(), p.lmk.empty() ? "" : "  lmk check ",
                 p.lmk.c_str());
    // Up means that an answer came, even one with an error code. Such an HSM is still asked about
    // its indexes below, but it clears allUp and so makes the exit status 1.
    up[i] = p.result == 2;
    if (p.result != 2 || std::strcmp(p.hsmError, "00") != 0) allUp = false;
    if (!p.lmk.empty()) {
      // Each check value is compared with the last one seen, and oneLmk stays false after the
      // first difference. An HSM that gave no check value takes no part in the comparison.
      if (!lmk.empty() && lmk != p.lmk) oneLmk = false;
      lmk = p.lmk;
    }
  }
  if (!oneLmk) std::fprintf(out, "the HSMs of the set do not hold one LMK\n");

  // The key indexes this database records, on every HSM that answered.
  if (!dbError.empty()) {
    std::fprintf(out, "key indexes not checked: %s\n", dbError.c_str());
    indexesOk = false;
  } else {
    std::fprintf(out, "key indexes recorded in TP_PKI:\n");
    int checked = 0;
    for (const SlotHolder &h : holders) {
      // Records outside the index range are skipped before they are counted, so a table with none
      // in range prints "none" and causes no exchange.
      if (h.index < kHsmIndexMin || h.index > kHsmIndexMax) continue;
      ++checked;
      // The recorded key is the sole candidate, so another key of the same institution at this
      // index is reported as another key. That is stricter than check_index_on_set, which accepts
      // whichever candidate matches.
      const std::vector<SlotHolder> own = {h};
      for (int i = 0; i < n; ++i) {
        const std::string host = text_of(eps[i]);
        std::string verdict;
        // A host that failed the first probe is not asked again, which spares one time-out per
        // recorded key. The unchecked index still counts against the exit status.
        if (!up[i]) {
          verdict = "not checked: " + host + " is down";
          indexesOk = false;
        } else {
          const IndexState s = probe_index(*cfg, i, h.index, own);
          switch (s.kind) {
            case IndexState::kMatches: verdict = "present on " + host; break;
            case IndexState::kEmpty:
              verdict = "index " + std::to_string(h.index) + " is empty on " + host +
                        ": tolvexctl load-key --institution " + h.institution + " --key-number " +
                        std::to_string(h.keyNumber) + " --host " + host;
              indexesOk = false;
              break;
            case IndexState::kOther:
              verdict = "index " + std::to_string(h.index) + " on " + host +
                        " holds another key (another key database, or a key loaded by hand): "
                        "signatures there are not " + h.institution + "'s";
              indexesOk = false;
              break;
            case IndexState::kFailed:
              verdict = "not checked on " + host + ": " + s.detail;
              indexesOk = false;
              break;
          }
        }
        std::fprintf(out, "  %5d  %-11s %2d  %s\n", h.index, h.institution.c_str(), h.keyNumber,
                     verdict.c_str());
      }
    }
    if (checked == 0) std::fprintf(out, "  none\n");
  }
  return allUp && oneLmk && indexesOk ? 0 : 1;
}

int find_set_member(const std::string &text, std::string *error) {
  HsmEndpoint want;
  std::string why;
  if (!parse_host(text, &want, &why)) {
    *error = "--host " + text + " " + why;
    return -1;
  }
  tolvex::ConfigPtr cfg = tolvex::published_config();
  HsmEndpoint eps[TolvexConfig::kMaxHsmHosts];
  int n = tolvex::hsm_endpoints(*cfg, eps);
  std::string members;
  for (int i = 0; i < n; ++i) {
    // Host names are compared as text without regard to case, and nothing is resolved: HSM-A:1500
    // finds hsm-a:1500, but the address of that machine does not. The position returned is the
    // member number that load_on_host expects.
    if (eps[i].port == want.port && strcasecmp(eps[i].host, want.host) == 0) return i;
    members += (i ? ", " : "") + text_of(eps[i]);
  }
  *error = "--host " + text + " is not an HSM of the set (" + members + ")";
  return -1;
}

std::string load_on_host(const TolvexConfig &cfg, int host, int index, const std::string &keyHex,
                         std::string *hsmCode) {
  // The decoded key is binary and may contain zero bytes, so it is kept in a std::string and its
  // length is sent ahead of it. Index 7 and a key of 1200 bytes give ldpkEK, 07, 1200, then the
  // key.
  std::string key;
  if (!cli::from_hex(keyHex, &key)) return "the key in TP_PKI is not hexadecimal text";
  char idx[4];
  std::snprintf(idx, sizeof idx, "%02d", index % 100);
  std::string frame = std::string("ldpkEK") + idx + decimal4(key.size()) + key + lmk_suffix(cfg) +
                      "\x19" + "LK" + idx + "00";
  platform::secure_zero(&key[0], key.size());
  Answer a = exchange_with(cfg, host, frame);
  // exchange_with wiped its own copy, and this one still holds the key. It is cleared before the
  // results are looked at, so the failure returns below pass through it too.
  platform::secure_zero(&frame[0], frame.size());
  if (hsmCode) *hsmCode = a.error;
  if (a.result != 2) return failure_text(a.result);
  if (a.error != "00") return hsm_error_text(a.error.c_str());
  return "";
}

}  // namespace tvx
