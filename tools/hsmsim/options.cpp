// options.cpp - command-line parsing with getopt_long, range checks and the
// help text.
#include "options.h"

#include <getopt.h>

#include <cstring>

#ifndef HSMSIM_VERSION
// Turns argv into an Options value and a Command that tells the caller whether to run, print or
// fail. parse_options loops over getopt_long and passes values to split_listen and number_option,
// which store a checked result or compose the error message. The first bad option ends the parse,
// and options stored before it stay in the result. Help and version return as soon as they are
// met, so they need no --listen.
#define HSMSIM_VERSION "unknown"
#endif

namespace hsmsim {
namespace {

const char kHelp[] =
    "Usage: hsmsim --listen HOST:PORT [OPTION]...\n"
    "Serve host security module commands over TCP.\n"
    "\n"
    "  --listen HOST:PORT        address to listen on (required); PORT 0-65535, 0 picks\n"
    "                            a free port, printed on the first line of standard\n"
    "                            output; an IPv6 host goes in brackets: [::1]:0\n"
    "  --lmk FILE                local master keys, created on first start\n"
    "                            (default: fresh keys for this run only)\n"
    "  --state FILE              keys loaded into indexes 00-20 (default: none kept)\n"
    "  --log-level E|W|I|D       error, warning, information (default), debug\n"
    "  --max-connections N       open connections at most, 1-100000 (default 1024);\n"
    "                            further ones are closed at once\n"
    "  --idle-timeout SECONDS    close a connection silent this long between\n"
    "                            requests, 1-86400 (default 300)\n"
    "  --message-deadline SECONDS\n"
    "                            time for a peer to deliver one whole request or take\n"
    "                            one answer, 1-3600 (default 30)\n"
    "  --threads N               worker threads running commands, 1-256\n"
    "                            (default: one per processor, 2 to 64)\n"
    "  -h, --help                show this help and exit\n"
    "  -V, --version             show the version and exit\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 when the start fails, 2 for a bad\n"
    "command line.\n";

// Values start at 256 to stay clear of the character codes getopt_long also returns: 'h', 'V', ':'
// and '?'.
enum : int {
  kListen = 256,
  kLmk,
  kState,
  kLogLevel,
  kMaxConnections,
  kIdleTimeout,
  kMessageDeadline,
  kThreads,
};

// The null flag column makes getopt_long return the last column; the zero row ends the table for
// it and for the loops below.
const option kLong[] = {
    {"listen", required_argument, nullptr, kListen},
    {"lmk", required_argument, nullptr, kLmk},
    {"state", required_argument, nullptr, kState},
    {"log-level", required_argument, nullptr, kLogLevel},
    {"max-connections", required_argument, nullptr, kMaxConnections},
    {"idle-timeout", required_argument, nullptr, kIdleTimeout},
    {"message-deadline", required_argument, nullptr, kMessageDeadline},
    {"threads", required_argument, nullptr, kThreads},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

const char *name_of(int val) {
  for (const option *o = kLong; o->name; ++o) {
    if (o->val == val) return o->name;
  }
  return "?";
}

// A decimal number of digits only (no sign, blank or suffix) within
// [lo, hi].
bool parse_number(const char *text, long lo, long hi, long *out) {
  // Nine digits at most keep v below 10^9, so it cannot overflow even a 32-bit long. Leading zeros
  // count towards the nine.
  if (!text || !*text || std::strlen(text) > 9) return false;
  long v = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// On failure *out is untouched. The cast to int loses nothing, as parse_number accepts no more
// than nine digits.
bool number_option(int val, const char *text, long lo, long hi, int *out, std::string *message) {
  long v = 0;
  if (!parse_number(text, lo, hi, &v)) {
    *message = std::string("--") + name_of(val) + ": '" + text + "' is not a number from " +
               std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// HOST:PORT or [HOST]:PORT, the port a number 0-65535.
bool split_listen(const std::string &s, Options *o, std::string *message) {
  std::string host, port;
  // Brackets keep the colons of an IPv6 host apart from the port's. For "[::1]:8080" close is 4,
  // the host is the 3 characters from 1, "::1", and the port starts at 6.
  if (!s.empty() && s[0] == '[') {
    std::size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      *message = "--listen: '" + s + "' is not [HOST]:PORT";
      return false;
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    // The last colon splits, so "::1:80" without brackets gives host "::1" and port "80". ":1500"
    // gives an empty host, which stands for every local address.
    std::size_t colon = s.rfind(':');
    if (colon == std::string::npos) {
      *message = "--listen: '" + s + "' is not HOST:PORT";
      return false;
    }
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  long v = 0;
  if (!parse_number(port.c_str(), 0, 65535, &v)) {
    *message = "--listen: port '" + port + "' is not a number from 0 to 65535";
    return false;
  }
  // Both fields are set only after every check has passed. Going through the number drops leading
  // zeros: "0080" is stored as "80".
  o->host = host;
  o->port = std::to_string(v);
  return true;
}

}  // namespace

Command parse_options(int argc, char **argv, Options *o, std::string *message) {
  // A flag is needed because an empty host is valid and so cannot show that --listen was absent.
  // If the option is repeated, the last one wins.
  bool have_listen = false;
  opterr = 0;  // the messages below name the option themselves
  optind = 1;
  for (;;) {
    int index = -1;
    // The leading ':' in the short options makes a missing value come back as ':' instead of '?',
    // which gives it a message of its own.
    int c = getopt_long(argc, argv, ":hV", kLong, &index);
    if (c == -1) break;
    const char *arg = optarg;
    switch (c) {
      case 'h':
        *message = kHelp;
        return Command::Help;
      case 'V':
        *message = std::string("hsmsim ") + HSMSIM_VERSION + " (answers NC with HSMSIM001)\n";
        return Command::Version;
      case kListen:
        if (!split_listen(arg, o, message)) return Command::Error;
        have_listen = true;
        break;
      case kLmk:
        o->lmk_path = arg;
        break;
      case kState:
        o->state_path = arg;
        break;
      case kLogLevel:
        // The length test comes first because strchr would accept an empty value by finding the
        // terminating zero.
        if (std::strlen(arg) != 1 || !std::strchr("EWID", arg[0])) {
          *message = std::string("--log-level: '") + arg + "' is not one of E, W, I, D";
          return Command::Error;
        }
        o->log_level = arg;
        break;
      case kMaxConnections:
        if (!number_option(c, arg, 1, 100000, &o->server.max_connections, message))
          return Command::Error;
        break;
      case kIdleTimeout:
        if (!number_option(c, arg, 1, 86400, &o->server.idle_timeout, message))
          return Command::Error;
        break;
      case kMessageDeadline:
        if (!number_option(c, arg, 1, 3600, &o->server.message_deadline, message))
          return Command::Error;
        break;
      case kThreads:
        if (!number_option(c, arg, 1, 256, &o->server.threads, message)) return Command::Error;
        break;
      case ':':
        *message = std::string("option '") + argv[optind - 1] + "' needs a value";
        return Command::Error;
      default: {
        // An unknown option, or a value given to one that takes none.
        std::string word = argv[optind - 1];
        // For a value given to a long option that takes none, getopt_long sets optopt to that
        // option's val. "--help=x" arrives here with 'h' and is reported as "--help".
        if (optopt == 'h' || optopt == 'V') {
          if (word.rfind("--", 0) == 0) {
            *message = "option '" + word.substr(0, word.find('=')) + "' takes no value";
            return Command::Error;
          }
        }
        // An unknown short option is named from optopt, since in a cluster such as "-xh" optind
        // may not have moved past the word yet. Unknown long options leave optopt at 0 and keep
        // the whole word.
        if (optopt != 0 && word.rfind("--", 0) != 0) word = std::string("-") + char(optopt);
        // "--l=5" gives "l": the '=' is at 3, less 2 for the dashes. Without '=' the count is huge
        // and substr takes the rest.
        std::string name = word.rfind("--", 0) == 0 ? word.substr(2, word.find('=') - 2) : "";
        int matches = 0;
        for (const option *o = kLong; o->name && !name.empty(); ++o) {
          // getopt_long accepts unique prefixes, so a prefix of several names is ambiguous, not
          // unknown: "--l" fits listen, lmk and log-level, which makes 3 matches.
          if (std::strncmp(o->name, name.c_str(), name.size()) == 0) ++matches;
        }
        *message = (matches > 1 ? "ambiguous option '" : "unknown option '") + word + "'";
        return Command::Error;
      }
    }
  }
  // Operands are not options, so getopt_long leaves them from optind on; the program takes none.
  if (optind < argc) {
    *message = std::string("unexpected argument '") + argv[optind] + "'";
    return Command::Error;
  }
  if (!have_listen) {
    *message = "--listen HOST:PORT is required";
    return Command::Error;
  }
  return Command::Run;
}

}  // namespace hsmsim
