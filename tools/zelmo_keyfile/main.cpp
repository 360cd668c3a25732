// zelmo_keyfile - creates the key file of libzelmo_base: an 8-byte master
// key enciphered under the key-file key of this build (the same build-time
// setting as the library, so the file opens only in a library built with
// it).
//
//   zelmo_keyfile [--key HEX16|-] [--force] [--show] FILE
//
// Without --key the master key is 8 random bytes; "--key -" reads the 16
// digits from the first line of stdin, which keeps them out of the process
// list. The file is created with mode 0600; an existing file is replaced
// only with --force. The master key is printed (16 hexadecimal digits on
// stdout) only with --show.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "keyfile.h"
#include "platform.h"

#ifndef TOLVEX_VERSION
#define TOLVEX_VERSION "unknown"
#endif

namespace {

const std::vector<cli::Option> kOptions = {
    {"key", 'k', "HEX16|-",
     "the master key as 16 hexadecimal digits (default: random); '-' reads them from the first "
     "line of standard input"},
    {"force", 'f', nullptr, "replace FILE if it exists"},
    {"show", 0, nullptr, "print the master key on standard output"},
    {"help", 'h', nullptr, "show this help and exit"},
    {"version", 'V', nullptr, "show the version and exit"},
};

int usage_error(const std::string &what) { return cli::usage_error("zelmo_keyfile", what); }

int failure(const std::string &what) {
  std::fprintf(stderr, "zelmo_keyfile: %s\n", what.c_str());
  return cli::kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv, argv + argc);
  cli::Parsed opt;
  std::string error;
  if (!cli::parse(kOptions, args, 1, false, &opt, &error)) return usage_error(error);
  if (opt.has("help")) {
    std::printf(
        "usage: zelmo_keyfile [--key HEX16|-] [--force] [--show] FILE\n"
        "       zelmo_keyfile --help | --version\n\n"
        "Creates a key file for libzelmo_base: the master key enciphered under this\n"
        "build's key-file key (ZELMO_KEYFILE_KEY_ORDER), mode 0600. Exit status: 0\n"
        "success, 1 the file could not be written, 2 a usage error.\n\nOptions:\n%s",
        cli::option_help(kOptions).c_str());
    return cli::kExitOk;
  }
  if (opt.has("version")) {
    std::printf("zelmo_keyfile (tolvex) %s\n", TOLVEX_VERSION);
    return cli::kExitOk;
  }
  if (opt.positional.empty()) return usage_error("no key file given");
  if (opt.positional.size() > 1)
    return usage_error("more than one file given ('" + opt.positional[1] + "')");
  const std::string path = opt.positional[0];

  unsigned char master[8];
  bool ok;
  if (!opt.has("key")) {
    ok = zkf::random_master_key(master, &error);
    if (!ok) return failure(error);
  } else if (opt.get("key") == "-") {
    if (!zkf::read_master_key_stdin(master, &error)) return usage_error("--key -: " + error);
  } else if (!zkf::parse_master_key(opt.get("key"), master)) {
    return usage_error("--key: the master key is 16 hexadecimal digits");
  }
  // A replaced file that was not a key file is worth a word: it is gone.
  if (opt.has("force")) {
    for (const std::string &w : zkf::key_file_warnings(path)) {
      if (w.find(" bytes; ") != std::string::npos)
        std::fprintf(stderr, "zelmo_keyfile: warning: replacing a file that is no key file: %s\n", w.c_str());
    }
  }
  ok = zkf::write_key_file(path, master, opt.has("force"), &error);
  if (ok && opt.has("show")) {
    for (unsigned char b : master) std::printf("%02X", b);
    std::printf("\n");
  }
  platform::secure_zero(master, sizeof master);
  return ok ? cli::kExitOk : failure(error);
}
