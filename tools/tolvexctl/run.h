// run.h - one run of a tolvexctl command: its options, the loaded library
// and what every command group shares (the environment of tolvex.ini and
// the library, the checks of common options, the failure line of an
// export).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "api.h"
#include "tool.h"

namespace tvx {

class KeyDb;

constexpr std::size_t kMaxInput = 64 * 1024;  // the library's frames hold 4096 bytes
constexpr std::size_t kOutSize = 4096;        // every output of an export fits

// One run of a command: its options, the loaded library and the buffers
// the exports write into.
struct Run : cli::Context {
  TolvexApi api;
  bool started = false;
  std::string dbAsGiven;  // --db as written, before it is made absolute
  int startSecond = 0;    // when the run began, seconds since midnight
  // The exports' outputs, named by the option each one goes to (--out,
  // --key-out); wiped when the run ends.
  char out[kOutSize] = {};
  char keyOut[kOutSize] = {};
  ~Run() override;  // stops the library it started
};

using Command = cli::Command<Run>;

// The commands of each group, in the order the help lists them.
std::vector<Command> call_commands();       // cmd_calls.cpp: one export each
std::vector<Command> hsm_commands();        // cmd_hsm.cpp: load-key, hsm-status
std::vector<Command> keydb_commands();      // cmd_keydb.cpp: the key database
std::vector<Command> provision_commands();  // cmd_provision.cpp
std::vector<Command> pkcs11_commands();     // pkcs11_cmds.cpp: the module's tokens

// ---- the environment (run.cpp) ----------------------------------------------

// Before each command: a library path and --db made absolute (--db kept as
// given for its length check), the start noted, and --ini applied.
int prepare(Run &r);

// Loads the library and starts it; on failure the message is printed and
// the exit status returned, else 0.
int start_library(Run &r);

// Reads tolvex.ini as the library does (the same search and rules), into
// this program's own copy of the settings. 0, or the exit status after
// printing why.
int read_settings(Run &r);

// A connection of this program to the key database of tolvex.ini; 0, or
// the exit status after printing why.
int open_keydb(Run &r, KeyDb *db);

// ---- failures (report.cpp) --------------------------------------------------

// The reasons the library logged at level E during this run (the driver's
// diagnostic records, a setting cut to its limit, the HSM that failed and
// why), and the path of its log.
std::string logged_reasons(const Run &r, std::string *logPath);

// The start-up warnings the library logged during this run (Config.cpp).
std::vector<std::string> logged_warnings(const Run &r);

// What the operator needs to find a database that would not open: a
// DBName the library cut to its 31 characters, and for SQLite the file's
// path and whether it is there. "" when there is nothing to say.
std::string db_name_note();

// One line: line ends of driver messages become blanks.
std::string one_line(std::string s);

// The one line of a failed export: the result code and its meaning; for a
// status of the service or the HSM also the text of TP_ERROR when the
// database gives it; then the reasons the library logged during this run
// (reasonsThen instead when given) and, for a failure of the library itself
// (96 and up), the path of its log; then more.
int result_failure(Run &r, const char *call, int rc, const std::string &more = "",
                   const std::string *reasonsThen = nullptr);

// ---- options and data (options.cpp) -------------------------------------------

// The data of a command: the argument, --in FILE, or standard input.
bool read_data(Run &r, std::string *data, int *status);

// A hexadecimal text given inline (--NAME) or in a file (--NAME-file).
bool read_text_option(Run &r, const std::string &name, std::string *out, int *status);

// The first n bytes of an export's output (none when n is not positive).
std::string out_text(const char *p, int n);

// Common checks of the operation commands: an optional --date, codes.
// Each returns false after printing the usage error.
bool date_option(Run &r, std::string *date, int *status);
bool code_option(Run &r, const char *name, std::string *out, int *status);

// The date argument of the calls with a dated form: nullptr when --date was
// not given.
inline const char *date_arg(const std::string &date) {
  return date.empty() ? nullptr : date.c_str();
}

// nLenType of a DEK length name (or its number).
bool dek_length(const std::string &name, int *out);

// --exponent: an odd public exponent, 3-2147483647 (default 65537).
bool exponent_option(Run &r, long *out, int *status);

// The options several groups share.
constexpr cli::Option kInst = {"institution", 0, "CODE", "institution code (1-11 characters)"};
constexpr cli::Option kKeyNum = {"key-number", 0, "N", "key number in TP_PKI, 0-99"};
constexpr cli::Option kDek = {"dek", 0, "CODE", "DEK code (DEK_BIN of TP_DEK)"};
constexpr cli::Option kForce = {
    "force", 0, nullptr, "overwrite an index that holds a key this database does not record"};

}  // namespace tvx
