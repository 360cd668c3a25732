// hsm_cmds.cpp - hsm-status and the one-HSM key reload of tolvexctl, over
// the library's own HSM set code (the settings of tolvex.ini as the library
// reads them).
#include "hsm_cmds.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include "Racal/hsm_cluster.h"
#include "TolvexWin32/Config.h"
#include "Tcp/tcp_racal.h"
#include "keydb.h"
#include "platform.h"
#include "settings/Settings.h"

namespace tvx {
namespace {

struct Probe {
  int result = 0;  // 2 answered, else the exchange's failure
  char hsmError[3] = "";
  double ms = 0;
  std::string lmk;  // first digits of the LMK check value
};

Probe probe(const TolvexConfig &cfg, int host) {
  Probe p;
  TcpExchangeLimits limits(cfg.hsmTimeoutSec);
  hsm_cluster::Call call(cfg);
  // Header, NC, the delimiter and a trace of this probe.
  char frame[24];
  std::snprintf(frame, sizeof frame, "0000NC\x19" "ST%04d", host % 10000);
  static char response[kTcpMaxMessage];
  int len = 0;
  auto t0 = std::chrono::steady_clock::now();
  p.result = call.connect_to(host);
  if (p.result == 0) p.result = call.exchange(frame, 13, false, response, &len);
  p.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (p.result == 2) {
    std::memcpy(p.hsmError, response + 6, 2);
    p.hsmError[2] = '\0';
    // ND: the 16-digit check value of the LMK, then the firmware.
    if (std::strcmp(p.hsmError, "00") == 0 && len >= 8 + 6) p.lmk.assign(response + 8, 6);
  }
  return p;
}

const char *failure_text(int result) {
  switch (result) {
    case -2: return "cannot connect";
    case -1: return "its answers do not belong to the request";
    case -81: return "the request could not be sent";
    case -82: return "no valid answer in time";
    default: return "failed";
  }
}

// One HOST:PORT entry, read as an entry of HSMHosts.
bool parse_host(const std::string &text, HsmEndpoint *out) {
  HsmEndpoint one[TolvexConfig::kMaxHsmHosts];
  int count = 0;
  const char *why = nullptr;
  char bad[8];
  if (parse_hsm_hosts(text.c_str(), one, &count, bad, sizeof bad, &why) != 0 || count != 1)
    return false;
  *out = one[0];
  return true;
}

std::string text_of(const HsmEndpoint &e) {
  std::string h = e.host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(e.port);
}

}  // namespace

int hsm_status(std::FILE *out) {
  tolvex::ConfigPtr cfg = tolvex::published_config();
  HsmEndpoint eps[TolvexConfig::kMaxHsmHosts];
  int n = tolvex::hsm_endpoints(*cfg, eps);
  std::fprintf(out, "HSM set of %d (%s, down hosts retried after %d s, time-out %d s):\n", n,
               cfg->hsmBalance == kHsmSpread ? "spread" : "failover", cfg->hsmRetryAfterSec,
               cfg->hsmTimeoutSec);
  bool allUp = true, oneLmk = true;
  std::string lmk;
  for (int i = 0; i < n; ++i) {
    Probe p = probe(*cfg, i);
    std::string state = p.result == 2 ? "up" : "down";
    std::string error = p.result != 2                          ? failure_text(p.result)
                        : std::strcmp(p.hsmError, "00") != 0 ? std::string("HSM error ") + p.hsmError
                                                               : "none";
    char time[32];
    std::snprintf(time, sizeof time, "%.1f ms", p.ms);
    std::fprintf(out, "  %-24s %-4s  exchange %-10s  last error: %s%s%s\n", text_of(eps[i]).c_str(),
                 state.c_str(), time, error.c_str(), p.lmk.empty() ? "" : "  lmk check ",
                 p.lmk.c_str());
    if (p.result != 2 || std::strcmp(p.hsmError, "00") != 0) allUp = false;
    if (!p.lmk.empty()) {
      if (!lmk.empty() && lmk != p.lmk) oneLmk = false;
      lmk = p.lmk;
    }
  }
  if (!oneLmk) std::fprintf(out, "the HSMs of the set do not hold one LMK\n");
  return allUp && oneLmk ? 0 : 1;
}

bool pin_hsm_host(const std::string &host, const std::string &institution, int keyNumber,
                  bool indexGiven, int *index, std::string *error) {
  HsmEndpoint want;
  if (!parse_host(host, &want)) {
    *error = "--host " + host + ": give HOST:PORT ([ADDRESS]:PORT for IPv6)";
    return false;
  }
  tolvex::ConfigPtr cfg = tolvex::published_config();
  HsmEndpoint eps[TolvexConfig::kMaxHsmHosts];
  int n = tolvex::hsm_endpoints(*cfg, eps);
  std::string members;
  bool found = false;
  for (int i = 0; i < n; ++i) {
    members += (i ? ", " : "") + text_of(eps[i]);
    found = found || (eps[i].port == want.port && strcasecmp(eps[i].host, want.host) == 0);
  }
  if (!found) {
    *error = "--host " + host + " is not an HSM of the set (" + members + ")";
    return false;
  }
  // The index the set holds the key at: TP_PKI's, which the reload keeps.
  tolvex::db::ConnectSettings s = settings_from_config();
  KeyDb db;
  bool opened = db.open(s, error);
  if (!s.password.empty()) platform::secure_zero(&s.password[0], s.password.size());
  if (!opened) return false;
  int recorded = -1;
  if (!db.run(Write::kPkiHsmIndex,
              {tolvex::db::Param::Text(institution), tolvex::db::Param::Int(keyNumber)}, error,
              &recorded)) {
    *error = "no HSM index is recorded in TP_PKI for key " + std::to_string(keyNumber) + " of " +
             institution + " (load it on every HSM first, without --host)";
    return false;
  }
  if (indexGiven && *index != recorded) {
    *error = "the set holds key " + std::to_string(keyNumber) + " of " + institution +
             " at HSM index " + std::to_string(recorded) + " (TP_PKI); --host reloads it there";
    return false;
  }
  *index = recorded;
  if (setenv("TOLVEX_HSM_ONLY", text_of(want).c_str(), 1) != 0) {
    *error = "cannot set TOLVEX_HSM_ONLY";
    return false;
  }
  return true;
}

}  // namespace tvx
