// options.cpp - command-line parsing with getopt_long, range checks and the
// help text.
#include "options.h"

#include <getopt.h>

#include <cstring>
#include <vector>

#ifndef HSMSIM_VERSION
// Used when the build does not define a version.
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

// The values start above any character, so they cannot collide with 'h' and 'V' or with the ':'
// and '?' that getopt_long returns for errors.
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

// A decimal number of digits only (no sign, blank or suffix) within
// [lo, hi].
bool parse_number(const char *text, long lo, long hi, long *out) {
  // Nine digits at most keep v at or below 999999999, which fits even a 32-bit long, so the loop
  // cannot overflow. Leading zeros count towards the nine.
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

// HOST:PORT or [HOST]:PORT, the port a number 0-65535.
bool split_listen(const std::string &s, Options *o, std::string *message) {
  std::string host, port;
  if (!s.empty() && s[0] == '[') {
    std::size_t close = s.find(']');
    // In "[::1]:0" the bracket closes at 4 and a colon must follow at 5; the host is then "::1"
    // and the port "0". The size test comes first so that s[close + 1] is a real character.
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      *message = "--listen: '" + s + "' is not [HOST]:PORT";
      return false;
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    // The last colon separates the port, so colons before it stay in the host. ":8080" leaves the
    // host empty, which stands for every local address.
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
  // The options are touched only after both parts have passed. The port is written back from the
  // number, so "0080" becomes "80".
  o->host = host;
  o->port = std::to_string(v);
  return true;
}

// One option: its name, whether it takes a value, getopt_long's value for
// it, and the check that reads the value into its target (none for help and
// version).
struct Row;
using Check = bool (*)(const Row &, const char *arg, Options *, std::string *message);
// Each row fills only the target its check reads: text_value and level_value use text,
// number_value uses number with lo and hi, and listen_value uses neither. A row that pairs a check
// with a null target would dereference that null member pointer.
struct Row {
  const char *name;
  int argument;
  int val;
  Check check;
  std::string Options::*text;  // a text target
  int ServerOptions::*number;  // a number target, within [lo, hi]
  long lo, hi;
};

bool listen_value(const Row &, const char *arg, Options *o, std::string *message) {
  return split_listen(arg, o, message);
}

bool text_value(const Row &row, const char *arg, Options *o, std::string *) {
  // Any text is accepted, and a bad path shows only when the file is loaded. An option given twice
  // keeps the last value.
  o->*row.text = arg;
  return true;
}

bool level_value(const Row &row, const char *arg, Options *o, std::string *message) {
  // The length is tested first because strchr also finds the terminating NUL, so an empty value
  // would otherwise pass.
  if (std::strlen(arg) != 1 || !std::strchr("EWID", arg[0])) {
    *message = std::string("--") + row.name + ": '" + arg + "' is not one of E, W, I, D";
    return false;
  }
  o->*row.text = arg;
  return true;
}

bool number_value(const Row &row, const char *arg, Options *o, std::string *message) {
  long v = 0;
  if (!parse_number(arg, row.lo, row.hi, &v)) {
    *message = std::string("--") + row.name + ": '" + arg + "' is not a number from " +
               std::to_string(row.lo) + " to " + std::to_string(row.hi);
    return false;
  }
  // The cast loses nothing, as the largest upper bound in the table is 100000.
  o->server.*row.number = static_cast<int>(v);
  return true;
}

// The parser's table, the value checks and the error messages all come from these rows. A new
// option needs a row here, a value in the enum if it has no short letter, and a line in the help
// text.
const Row kRows[] = {
    {"listen", required_argument, kListen, listen_value, nullptr, nullptr, 0, 0},
    {"lmk", required_argument, kLmk, text_value, &Options::lmk_path, nullptr, 0, 0},
    {"state", required_argument, kState, text_value, &Options::state_path, nullptr, 0, 0},
    {"log-level", required_argument, kLogLevel, level_value, &Options::log_level, nullptr, 0, 0},
    {"max-connections", required_argument, kMaxConnections, number_value, nullptr,
     &ServerOptions::max_connections, 1, 100000},
    {"idle-timeout", required_argument, kIdleTimeout, number_value, nullptr,
     &ServerOptions::idle_timeout, 1, 86400},
    {"message-deadline", required_argument, kMessageDeadline, number_value, nullptr,
     &ServerOptions::message_deadline, 1, 3600},
    {"threads", required_argument, kThreads, number_value, nullptr, &ServerOptions::threads, 1,
     256},
    {"help", no_argument, 'h', nullptr, nullptr, nullptr, 0, 0},
    {"version", no_argument, 'V', nullptr, nullptr, nullptr, 0, 0},
};

// getopt_long's table of the rows.
std::vector<option> long_options() {
  std::vector<option> v;
  // The null flag makes getopt_long return r.val instead of storing it somewhere.
  for (const Row &r : kRows) v.push_back({r.name, r.argument, nullptr, r.val});
  // getopt_long finds the end of the table by this all-zero entry.
  v.push_back({nullptr, 0, nullptr, 0});
  return v;
}

const Row *row_of(int val) {
  for (const Row &r : kRows) {
    // Rows without a check are skipped, so a caller never gets a row whose check is null. The '?'
    // of a refused option matches no row and gives nullptr too.
    if (r.val == val && r.check) return &r;
  }
  return nullptr;
}

// The message for an unknown option, an ambiguous abbreviation, or a value
// given to one that takes none; word is the argument getopt_long stopped at.
std::string refusal(std::string word) {
  // For a value given to a long option that takes none, getopt_long leaves that option's val in
  // optopt: "--help=x" arrives with 'h' and is reported as '--help'.
  if (optopt == 'h' || optopt == 'V') {
    if (word.rfind("--", 0) == 0)
      return "option '" + word.substr(0, word.find('=')) + "' takes no value";
  }
  // For an unknown short option optopt holds its letter, so the message names just that letter.
  if (optopt != 0 && word.rfind("--", 0) != 0) word = std::string("-") + char(optopt);
  // "--lo=3" has its '=' at 4, so two characters, "lo", are taken. Without '=' the count is still
  // huge and substr stops at the end of the word.
  std::string name = word.rfind("--", 0) == 0 ? word.substr(2, word.find('=') - 2) : "";
  int matches = 0;
  for (const Row &r : kRows) {
    // Counts the options that begin with the name given: "--l" fits listen, lmk and log-level and
    // is ambiguous, while "--foo" fits none and is unknown.
    if (!name.empty() && std::strncmp(r.name, name.c_str(), name.size()) == 0) ++matches;
  }
  return (matches > 1 ? "ambiguous option '" : "unknown option '") + word + "'";
}

}  // namespace

Command parse_options(int argc, char **argv, Options *o, std::string *message) {
  static const std::vector<option> kLong = long_options();
  bool have_listen = false;
  opterr = 0;  // the messages below name the option themselves
  // getopt_long keeps its position in this global, so it is set to the first argument before
  // scanning.
  optind = 1;
  for (;;) {
    int index = -1;
    // The leading ':' makes a missing value come back as ':' rather than '?', which lets the two
    // errors have different messages.
    int c = getopt_long(argc, argv, ":hV", kLong.data(), &index);
    if (c == -1) break;
    // Help and version return at once, so they work without --listen and arguments after them are
    // not checked; an error before them still wins.
    if (c == 'h') {
      *message = kHelp;
      return Command::Help;
    }
    if (c == 'V') {
      *message = std::string("hsmsim ") + HSMSIM_VERSION + " (answers NC with HSMSIM001)\n";
      return Command::Version;
    }
    if (c == ':') {
      *message = std::string("option '") + argv[optind - 1] + "' needs a value";
      return Command::Error;
    }
    const Row *row = row_of(c);
    if (!row) {
      *message = refusal(argv[optind - 1]);
      return Command::Error;
    }
    // The check has already written the message when it fails. Values stored by earlier options
    // remain in *o, so *o is complete only when Run is returned.
    if (!row->check(*row, optarg, o, message)) return Command::Error;
    if (c == kListen) have_listen = true;
  }
  // GNU getopt_long moves arguments that are not options to the end, so the first stray one is at
  // optind wherever it was typed.
  if (optind < argc) {
    *message = std::string("unexpected argument '") + argv[optind] + "'";
    return Command::Error;
  }
  // A flag is needed because an empty host is a valid value and cannot show that the option was
  // absent.
  if (!have_listen) {
    *message = "--listen HOST:PORT is required";
    return Command::Error;
  }
  return Command::Run;
}

}  // namespace hsmsim
