// cli.h - command-line conventions shared by the operator tools: long
// options in the getopt_long style ("--opt value", "--opt=value", flags,
// "--" ending the options), range-checked numbers, and the exit statuses
// (0 success, 1 a failed operation, 2 a usage error).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Option {
  const char *name;       // without the leading "--"
  char shortName;         // 0 when none
  const char *valueName;  // nullptr for a flag
  const char *help;
};

struct Parsed {
  std::map<std::string, std::string> values;  // option name -> value ("" for a flag)
  std::vector<std::string> positional;

  bool has(const std::string &name) const { return values.count(name) != 0; }
  // The option's value, or fallback when it was not given.
  std::string get(const std::string &name, const std::string &fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

// Parses args[first..] against options. With stopAtPositional the first
// word that is not an option ends the parse and it and the rest become
// positional (a command's own options follow it). A repeated option keeps
// its last value. False with *error naming the offending option when an
// option is unknown, lacks its value, or is a flag given a value.
bool parse(const std::vector<Option> &options, const std::vector<std::string> &args,
           std::size_t first, bool stopAtPositional, Parsed *out, std::string *error);

// Strict decimal integer: optional sign, digits only, within [min, max].
bool parse_int(const std::string &text, long long min, long long max, long long *out);

// Reads option name as an integer in [min, max] (fallback when absent);
// false with *error ("--name: 'x' is not a number from min to max").
bool int_option(const Parsed &p, const std::string &name, long long min, long long max,
                long long fallback, long long *out, std::string *error);

// The option lines of a help text, aligned.
std::string option_help(const std::vector<Option> &options);

}  // namespace cli
