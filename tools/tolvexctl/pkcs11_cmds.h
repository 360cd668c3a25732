// pkcs11_cmds.h - the operator commands of the PKCS #11 module's tokens:
// pkcs11-set-pin (a token's user PIN, stored as a slow salted hash in
// TP_P11_TOKEN) and pkcs11-cert (a self-signed certificate of a key pair,
// signed by the HSM key, stored in TP_P11_CERT).
#pragma once

#include <vector>

#include "api.h"
#include "tool.h"

namespace tvx {

// The options of each command (functions: the command table is built
// before other files' objects are).
std::vector<cli::Option> pkcs11_set_pin_options();
std::vector<cli::Option> pkcs11_cert_options();

// Both return the exit status (0, 1 failure, 2 usage) after printing.
int cmd_pkcs11_set_pin(cli::Context &r);
// sign is tolvex_generate_rsa_signature of the loaded library.
int cmd_pkcs11_cert(cli::Context &r, decltype(&::tolvex_generate_rsa_signature) sign);

}  // namespace tvx
