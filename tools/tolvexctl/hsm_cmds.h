// hsm_cmds.h - the operator's view of the HSM set of tolvex.ini: the state
// of each HSM, and the reload of a key into one of them.
#pragma once

#include <cstdio>
#include <string>

namespace tvx {

// tolvexctl hsm-status: one diagnostics exchange (NC) with each HSM of the
// set of the settings read, printed one line per HSM: up or down, the time
// of the exchange, its error and the first digits of the HSM's LMK check
// value. 0 when every HSM answered without error and all hold one LMK,
// else 1.
int hsm_status(std::FILE *out);

// For tolvexctl load-key --host HOST:PORT: host must be an HSM of the set
// of the settings read, and the key must stand in TP_PKI with the index the
// other HSMs hold it at (*index, which a given --hsm-index must equal).
// Then the library, once loaded, sends EK to that HSM only
// (TOLVEX_HSM_ONLY). False with *error.
bool pin_hsm_host(const std::string &host, const std::string &institution, int keyNumber,
                  bool indexGiven, int *index, std::string *error);

}  // namespace tvx
