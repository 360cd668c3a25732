// notify.h - the service manager's readiness protocol: one datagram to the
// socket that $NOTIFY_SOCKET names, when the simulator runs as a
// Type=notify unit.
#pragma once

#include <string>

namespace hsmsim {

// Sends STATE (such as "READY=1") to $NOTIFY_SOCKET. Returns false with
// *error set when the variable names a socket the message cannot reach;
// true when it was sent or when no service manager asked for it.
bool notify_service_manager(const std::string &state, std::string *error);

}  // namespace hsmsim
