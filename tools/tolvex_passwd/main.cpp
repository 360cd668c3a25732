// tolvex_passwd - operator command for the DBPassword setting of tolvex.ini.
//
//   tolvex_passwd --new-key FILE    create a random password key file
//   tolvex_passwd --key-file FILE   print the enciphered text of the password
//                                   read from standard input (a terminal is
//                                   asked twice, without echo)
//
// The password is never taken from the command line, where the process
// list shows it. The key file holds the 16-byte key as 32 hexadecimal
// characters; it is created with mode 0600 and never overwritten.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TolvexWin32/db_password.h"
#include "cli.h"
#include "io.h"
#include "platform.h"

namespace {

const std::vector<cli::Option> kOptions = {
    {"new-key", 0, "FILE", "create a random password key file FILE"},
    {"key-file", 0, "FILE", "encipher the password read from standard input under FILE"},
    {"help", 'h', nullptr, "show this help and exit"},
    {"version", 'V', nullptr, "show the version and exit"},
};

int usage_error(const std::string &what) { return cli::usage_error("tolvex_passwd", what); }

int encipher(const std::string &keyPath) {
  std::string problem;
  if (!cli::regular_file(keyPath, &problem)) {
    std::fprintf(stderr, "tolvex_passwd: %s\n", problem.c_str());
    return cli::kExitFailure;
  }
  unsigned char key[16];
  if (!load_password_key(keyPath.c_str(), key)) {
    std::fprintf(stderr, "tolvex_passwd: %s is not a key file (16 bytes or 32 hex digits)\n",
                 keyPath.c_str());
    return cli::kExitFailure;
  }
  std::string password, error;
  if (!cli::read_secret("Database password: ", true, 1023, &password, &error)) {
    platform::secure_zero(key, sizeof key);
    std::fprintf(stderr, "tolvex_passwd: no password read: %s\n", error.c_str());
    return cli::kExitFailure;
  }
  char hex[1024];
  int rc = encipher_db_password(password.c_str(), key, hex, sizeof hex);
  platform::secure_zero(key, sizeof key);
  cli::wipe(&password);
  if (rc != 0) {
    std::fprintf(stderr,
                 "tolvex_passwd: the password is empty or too long for a DBPassword value\n");
    return cli::kExitFailure;
  }
  std::printf("%s\n", hex);
  return cli::kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv, argv + argc);
  cli::Parsed p;
  std::string error;
  if (!cli::parse(kOptions, args, 1, false, &p, &error)) return usage_error(error);
  if (p.has("help")) {
    std::printf(
        "usage: tolvex_passwd --new-key FILE\n"
        "       tolvex_passwd --key-file FILE < password\n\n"
        "Creates the password key file of tolvex.ini (DBPasswordKeyFile), or enciphers\n"
        "a database password under it into the DBPassword text. The password comes\n"
        "from standard input (a terminal is asked twice, without echo), never from\n"
        "the command line.\n\nOptions:\n%s",
        cli::option_help(kOptions).c_str());
    return cli::kExitOk;
  }
  if (p.has("version")) {
    std::printf("tolvex_passwd (tolvex) %s\n", TOLVEX_VERSION);
    return cli::kExitOk;
  }
  if (!p.positional.empty())
    return usage_error(
        "unexpected argument: the password is read from standard input, never from the "
        "command line");
  if (p.has("new-key") == p.has("key-file")) return usage_error("give --new-key or --key-file");
  if (p.has("new-key")) {
    if (!cli::create_key_file(p.get("new-key"), &error)) {
      std::fprintf(stderr, "tolvex_passwd: %s\n", error.c_str());
      return cli::kExitFailure;
    }
    return cli::kExitOk;
  }
  return encipher(p.get("key-file"));
}
