// tolvexctl - the operator's command line over libtolvex: one command per
// export (the library loaded with dlopen as an application loads it, and
// tolvex.ini found as the library finds it), and the operator commands
// init-db, encipher-password, new-password-key and provision. The commands
// live in their groups' files (cmd_*.cpp, pkcs11_cmds.cpp); this file
// holds the table and runs it.
#include <string>
#include <vector>

#include "run.h"
#include "tool.h"

#ifndef TOLVEX_VERSION
#define TOLVEX_VERSION "unknown"
#endif

namespace {

// Every command, in the order the help lists them.
std::vector<tvx::Command> command_table() {
  std::vector<tvx::Command> all;
  for (auto group : {tvx::call_commands, tvx::hsm_commands, tvx::keydb_commands,
                     tvx::provision_commands, tvx::pkcs11_commands}) {
    std::vector<tvx::Command> commands = group();
    all.insert(all.end(), commands.begin(), commands.end());
  }
  return all;
}

}  // namespace

int main(int argc, char **argv) {
  const cli::ToolInfo info = {
      "tolvexctl",
      "[--ini PATH] [--library PATH]",
      "Runs the operations of libtolvex from the shell. The library is loaded as an\n"
      "application loads it and reads tolvex.ini the same way (current directory,\n"
      "TOLVEX_DIR, /etc, /), or the file --ini names. Exit status: 0 success, 1 the\n"
      "operation failed (one line on standard error with the result code and its\n"
      "meaning), 2 a usage error.",
      {{"ini", 'i', "PATH", "tolvex.ini to use (the file or its directory)"},
       {"library", 0, "PATH", "the tolvex shared library to load"}},
      std::string("tolvexctl (tolvex) ") + TOLVEX_VERSION,
      // File names, made absolute before --ini changes the working directory.
      {"in", "out", "key-out", "check-out", "signature-file", "des-key-file", "auth-file",
       "key-file", "pin-file"}};
  return cli::run_tool(info, command_table(), tvx::prepare, argc, argv);
}
