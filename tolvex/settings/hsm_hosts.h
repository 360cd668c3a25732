// hsm_hosts.h - the host lists of the settings ([HSM] HSMHosts, and with
// the same rules [Database] DBHosts). Defined with the configuration
// reading (TolvexWin32/Config.cpp); declared here, beside HsmEndpoint, for
// the layers below it that read a list too.
#pragma once

#include <cstddef>

#include "settings/Settings.h"

// Reads the [HSM] HSMHosts list "host:port, host:port, ..." (an IPv6
// address in brackets: "[::1]:1500") into out. 0 with *count set; or
// kCfgHsmHosts with *bad the entry refused (cut to badCap) and *why its
// reason: an empty list or entry, more than TolvexConfig::kMaxHsmHosts
// entries, a missing or bad port (1 to 65535), a host longer than 63
// characters, or an entry given twice.
int parse_hsm_hosts(const char *text, HsmEndpoint *out, int *count, char *bad, std::size_t badCap,
                    const char **why);
