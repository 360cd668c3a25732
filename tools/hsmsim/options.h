// options.h - the simulator's command line.
#pragma once

#include "server.h"

#include <string>

namespace hsmsim {

struct Options {
  std::string host;   // empty: every local address
  std::string port;   // decimal, 0-65535
  std::string lmk_path;
  std::string state_path;
  std::string log_level = "I";
  ServerOptions server;
};

enum class Command { Run, Help, Version, Error };

// parse_options reads argv in the getopt_long manner ("--opt value" and
// "--opt=value"). Error leaves a one-line message naming the option in
// *message; Help and Version leave the text to print there.
Command parse_options(int argc, char **argv, Options *options, std::string *message);

}  // namespace hsmsim
