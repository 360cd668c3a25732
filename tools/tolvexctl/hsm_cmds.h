// hsm_cmds.h - the operator's view of the HSM set of tolvex.ini: the state
// of each HSM and of the key indexes this database records on it, what an
// index holds before a key is loaded there, and the reload of a key into
// one HSM of the set.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "slots.h"

struct TolvexConfig;

namespace tvx {

// What one HSM holds at one index, told by the HSM itself: a signature over
// fixed data with the key at the index, compared with signatures by each
// candidate key (PKCS #1 v1.5 signatures of one key over one text are
// equal). An empty index answers with its own error code (12).
struct IndexState {
  enum Kind { kMatches, kEmpty, kOther, kFailed } kind = kFailed;
  int matched = -1;    // kMatches: which candidate
  std::string detail;  // kFailed: why nothing could be told
};
IndexState probe_index(const TolvexConfig &cfg, int host, int index,
                       const std::vector<SlotHolder> &candidates);

// "host:port" of member host of cfg's set.
std::string host_text(const TolvexConfig &cfg, int host);

// Before a key of institution is loaded at index: each HSM of the set must
// hold nothing there or one of the keys this database records for that
// institution (candidates). "" when so; else the refusal, naming the host,
// the index and what to do. With force such an index becomes one of
// *warnings and "" is returned; an HSM that cannot be asked is always
// refused.
std::string check_index_on_set(const TolvexConfig &cfg, int index, const std::string &institution,
                               const std::vector<SlotHolder> &candidates, bool force,
                               std::vector<std::string> *warnings);

// tolvexctl hsm-status: one diagnostics exchange (NC) with each HSM of the
// set of the settings read, printed one line per HSM: up or down, the time
// of the exchange, its error and the first digits of the HSM's LMK check
// value; then every index recorded in holders (0-20), on every HSM: present
// and matching, empty, or holding another key. 0 when every HSM answered
// without error, all hold one LMK and every recorded key stands at its
// index on each, else 1. dbError: why holders could not be read ("" when
// they were).
int hsm_status(const std::vector<SlotHolder> &holders, const std::string &dbError,
               std::FILE *out);

// For tolvexctl load-key --host HOST:PORT: the member of the set of the
// settings read that text names (one HOST:PORT, read as an entry of
// HSMHosts), else -1 with *error.
int find_set_member(const std::string &text, std::string *error);

// EK of the private key keyHex (PKI_CLAVE) at index to member host only.
// "" when the HSM loaded it, else the reason; *hsmCode (when given) the
// HSM's two-digit answer, "" when none came.
std::string load_on_host(const TolvexConfig &cfg, int host, int index, const std::string &keyHex,
                         std::string *hsmCode = nullptr);

}  // namespace tvx
