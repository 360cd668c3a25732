// cli.h - command-line conventions shared by the operator tools: long
// options in the getopt_long style ("--opt value", "--opt=value", flags,
// "--" ending the options), range-checked numbers, and the exit statuses
// (0 success, 1 a failed operation, 2 a usage error).
#pragma once

#include <cstddef>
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

// A usage error of tool (the program's name, or "program command"): one
// line on standard error naming its help; returns kExitUsage.
int usage_error(const std::string &tool, const std::string &what);

// ---- tools with commands ("tool [GLOBAL OPTIONS] COMMAND [OPTIONS] [ARGS]")

// own followed by common: a command's options and the ones every command
// takes.
std::vector<Option> with_common(const std::vector<Option> &own, const std::vector<Option> &common);

// The help of one command: its usage line, summary and options.
std::string command_help(const std::string &tool, const char *name, const char *synopsis,
                         const char *summary, const std::vector<Option> &options);

// The command of a table (structs with a name member) named name, or
// nullptr.
template <class Command, std::size_t N>
const Command *find_command(const Command (&table)[N], const std::string &name) {
  for (const Command &c : table) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The second stage of a tool's command line: global was parsed with
// stopAtPositional and its first positional word names the command; the
// words after it are parsed against the command's options into *out, and
// the global options' values are added where the command did not repeat
// them. False with *error as parse gives it.
bool parse_command(const Parsed &global, const std::vector<Option> &options, Parsed *out,
                   std::string *error);

// A path relative to the working directory made absolute; "" and "-"
// (standard input or output) stay as they are.
std::string absolute(const std::string &path);

// The values of the options named (file names) made absolute, before the
// tool changes its working directory.
template <std::size_t N>
void make_absolute(const char *const (&names)[N], Parsed *opt) {
  for (const char *name : names) {
    if (opt->has(name)) opt->values[name] = absolute(opt->get(name));
  }
}

}  // namespace cli
