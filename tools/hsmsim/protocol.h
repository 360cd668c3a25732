// protocol.h - host-command messages: parsing a request, running its command
// and building the response. No socket here: message bytes in, bytes out.
#pragma once

#include "keystore.h"

#include <cstddef>
#include <string>

namespace hsmsim {

// The largest message (after the 2-byte length prefix) either side accepts.
constexpr std::size_t kMaxMessage = 8000;

struct Context {
  const Lmk &lmk;
  KeyStore &keys;
};

// What a request came to, for the log.
struct Outcome {
  char code[3] = "??";
  char error[3] = "15";
};

// handle_message answers one request message (without its length prefix).
// Returns false, with nothing in *response, when the header and command code
// cannot be read (the connection is then closed); otherwise *response is the
// full response message, an error response "15" for a malformed request.
bool handle_message(Context &ctx, const unsigned char *msg, std::size_t n,
                    std::string *response, Outcome *outcome);

}  // namespace hsmsim
