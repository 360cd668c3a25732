// local_address.h - where the audit rows take the local address and host
// name from: the host's own (getLocalIP) unless another source is
// installed. Process-wide, like the installed HSM transport: for tests that
// make the look-up fail.
#pragma once

namespace tolvex {
namespace db {

// Fills address (46 bytes) and hostName (81); 0 or -1, as getLocalIP.
using LocalAddressSource = int (*)(char *address, char *hostName);

// The source of every audit row's address from now on: source, or
// getLocalIP again when it is null.
void install_local_address(LocalAddressSource source);
// The installed source's answer.
int local_address(char *address, char *hostName);

}  // namespace db
}  // namespace tolvex
