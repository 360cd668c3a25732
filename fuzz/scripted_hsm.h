// scripted_hsm.h - the HSM transport of the driver replaced by a script
// (installed as the transport of every driver call): each receive hands over
// the next response of the script, nothing reaches the network.
//
// Script format (the fuzz input after the request): a flags byte, then the
// responses as the wire carries them, each behind its 2-byte big-endian
// length. Flag 1: the header and trace of each response are rewritten to
// those of the frame just sent, so that most responses pass the driver's
// check; flag 2: the HSM cannot be reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace scripted {

constexpr std::uint8_t kMatchTrace = 1;
constexpr std::uint8_t kUnreachable = 2;

// Starts a script and installs its transport; the bytes must stay valid
// until the next start.
void start(const std::uint8_t *script, std::size_t size);

// A recorder in place of the script (the seed generator): every frame sent
// goes to respond(), whose result is the response received.
using Responder = std::string (*)(const std::string &frame);
void set_responder(Responder respond);
// The responses received since start(), in the script format.
const std::string &recorded();
// The last frame sent (without its zero byte).
const std::string &last_frame();

}  // namespace scripted
