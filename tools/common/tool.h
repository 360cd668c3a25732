// tool.h - the frame of the operator tools with commands ("tool [GLOBAL
// OPTIONS] COMMAND [OPTIONS] [ARGS]"): a tool description (name, global
// options, command table, version line, a hook run before each command)
// and one runner that parses the line, answers --help and --version and
// runs the command. The helpers below are the conventions every command
// follows: usage errors exit 2, failed operations 1.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

// What the runner shows and parses of a command.
struct CommandInfo {
  const char *name;
  const char *synopsis;  // after "tool NAME"
  const char *summary;
  const std::vector<Option> *options;
};

// One run of a command. A tool derives its own run state from it (the
// loaded library, an open key handle), released by its destructor.
struct Context {
  const char *tool = "";
  const CommandInfo *cmd = nullptr;
  Parsed opt;
  virtual ~Context() = default;
};

// A command of a tool whose run state is R.
template <class R>
struct Command {
  const char *name;
  const char *synopsis;
  const char *summary;
  std::vector<Option> options;
  int (*run)(R &r);
};

struct ToolInfo {
  const char *name;            // "tolvexctl"
  const char *synopsis;        // the global options of the usage line
  const char *description;     // the help text between usage and commands
  std::vector<Option> globals; // every command takes them too (--help and --version added)
  std::string version;         // the line of --version
  std::vector<const char *> fileOptions;  // values made absolute before the command runs
};

// Parses argv, prints help or version, and picks the command. True with
// *which set when a command is to run; false with *status the exit status.
bool begin_run(const ToolInfo &info, const std::vector<CommandInfo> &commands, int argc,
               char **argv, Context *r, std::size_t *which, int *status);

// The runner: parse, then the hook (prepare, may be null; a non-zero
// status ends the run), then the command.
template <class R>
int run_tool(const ToolInfo &info, const std::vector<Command<R>> &commands, int (*prepare)(R &),
             int argc, char **argv) {
  std::vector<CommandInfo> infos;
  infos.reserve(commands.size());
  for (const Command<R> &c : commands) infos.push_back({c.name, c.synopsis, c.summary, &c.options});
  R r;
  std::size_t which = 0;
  int status = 0;
  if (!begin_run(info, infos, argc, argv, &r, &which, &status)) return status;
  if (prepare && (status = prepare(r)) != 0) return status;
  return commands[which].run(r);
}

// ---- conventions of the commands --------------------------------------------

// "tool: what (see 'tool command --help')" on standard error; kExitUsage.
int usage_error(const Context &r, const std::string &what);

// "tool command: what" on standard error; kExitFailure.
int failure(const Context &r, const std::string &what);

// A warning line ("tool command: warning: what") on standard error.
void warning(const Context &r, const std::string &what);

// Option name as an int in [min, max] (fallback when absent); false with
// *status set after the usage error.
bool int_option(const Context &r, const char *name, long long min, long long max,
                long long fallback, int *out, int *status);

// False with *status set when the command was given arguments.
bool no_positional(const Context &r, int *status);

// The data of a command: its one argument, --in FILE, or standard input,
// at most max bytes. With hex the argument (and, with --hex, the input) is
// hexadecimal text turned into its bytes.
bool read_data(const Context &r, std::size_t max, bool hex, std::string *data, int *status);

// Writes a result to the file of option (raw), else to standard output as
// text, binary results as hexadecimal. False after printing the failure.
bool emit(const Context &r, const char *option, const std::string &value, bool binary);

// Bytes of hexadecimal text (either case); false when it is not.
bool from_hex(const std::string &text, std::string *out);

// Removes blanks and line ends at the end of s.
void trim_line_end(std::string *s);

}  // namespace cli
