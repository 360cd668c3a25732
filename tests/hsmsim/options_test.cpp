// The simulator's command line parsed in-process: where each option's value
// lands, the bounds it is held to, and the exact message of each refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

using hsmsim::Command;
using hsmsim::Options;

// Holds the outcome of one parse. The message is the refusal text on Error and the text to print
// on Help and Version; the Run checks print it when they fail.
struct Parsed {
  Command command;
  Options options;
  std::string message;
};

// Takes the arguments by value because parse_options gets writable char pointers: they point into
// this private copy, which lives until the call has returned.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "hsmsim");
  std::vector<char *> argv;
  // The pointers are collected after the insert above, since inserting can move the strings and
  // would leave earlier pointers dangling.
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  Parsed p;
  // The count includes the program name but not the closing null pointer: one argument gives 2,
  // while argv holds three entries.
  p.command =
      hsmsim::parse_options(static_cast<int>(args.size()), argv.data(), &p.options, &p.message);
  return p;
}

// Mixes the two spellings "--name value" and "--name=value". The brackets around an IPv6 host are
// taken off, so "[::1]:0" gives host "::1" and port "0".
TEST(Options, EachValueReachesItsSetting) {
  Parsed p = parse({"--listen", "[::1]:0", "--lmk", "a.lmk", "--state=s.state", "--log-level", "D",
                    "--max-connections", "100000", "--idle-timeout=1", "--message-deadline", "3600",
                    "--threads", "256"});
  ASSERT_EQ(p.command, Command::Run) << p.message;
  EXPECT_EQ(p.options.host, "::1");
  EXPECT_EQ(p.options.port, "0");
  EXPECT_EQ(p.options.lmk_path, "a.lmk");
  EXPECT_EQ(p.options.state_path, "s.state");
  EXPECT_EQ(p.options.log_level, "D");
  // These four numbers sit on the ends of their ranges, 1 for the idle timeout and the maximum for
  // the others, which shows that the bounds are inclusive.
  EXPECT_EQ(p.options.server.max_connections, 100000);
  EXPECT_EQ(p.options.server.idle_timeout, 1);
  EXPECT_EQ(p.options.server.message_deadline, 3600);
  EXPECT_EQ(p.options.server.threads, 256);

  // Defaults, a port written with leading zeros, an abbreviated option and
  // the last of a repeated one.
  p = parse({"--lis", "host.example:00080", "--threads", "1", "--threads", "7"});
  // "--lis" fits --listen alone, whereas the bare "--l" in the refusal table also fits --lmk and
  // --log-level and is ambiguous.
  ASSERT_EQ(p.command, Command::Run) << p.message;
  EXPECT_EQ(p.options.host, "host.example");
  EXPECT_EQ(p.options.port, "80");
  EXPECT_EQ(p.options.lmk_path, "");
  EXPECT_EQ(p.options.log_level, "I");
  EXPECT_EQ(p.options.server.max_connections, 1024);
  EXPECT_EQ(p.options.server.idle_timeout, 300);
  EXPECT_EQ(p.options.server.message_deadline, 30);
  EXPECT_EQ(p.options.server.threads, 7);

  // An empty host is accepted, and 65535 is the highest port; the refusal table holds 65536.
  p = parse({"--listen", ":65535"});
  ASSERT_EQ(p.command, Command::Run) << p.message;
  EXPECT_EQ(p.options.host, "");
  EXPECT_EQ(p.options.port, "65535");
}

TEST(Options, HelpVersionAndEveryRefusal) {
  // Help wins although a valid --listen came before it. In the next parse -V is met first, so the
  // unknown option after it is not reported.
  Parsed p = parse({"--listen", ":0", "-h"});
  EXPECT_EQ(p.command, Command::Help);
  // rfind with position 0 can match at the start alone, so this is a prefix test and the rest of
  // the help text stays free to change.
  EXPECT_EQ(p.message.rfind("Usage: hsmsim --listen HOST:PORT [OPTION]...\n", 0), 0u);
  p = parse({"-V", "--bogus"});
  EXPECT_EQ(p.command, Command::Version);
  EXPECT_EQ(p.message.rfind("hsmsim ", 0), 0u);
  EXPECT_NE(p.message.find(" (answers NC with HSMSIM001)\n"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    const char *message;
  } const cases[] = {
      {{}, "--listen HOST:PORT is required"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus=1'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--l", "x"}, "ambiguous option '--l'"},
      {{"--help=yes"}, "option '--help' takes no value"},
      {{"--version=1"}, "option '--version' takes no value"},
      {{"--listen"}, "option '--listen' needs a value"},
      {{"--listen", ":0", "--threads"}, "option '--threads' needs a value"},
      {{"--listen", "127.0.0.1:65536"}, "--listen: port '65536' is not a number from 0 to 65535"},
      {{"--listen", "127.0.0.1:"}, "--listen: port '' is not a number from 0 to 65535"},
      {{"--listen", "127.0.0.1"}, "--listen: '127.0.0.1' is not HOST:PORT"},
      {{"--listen", "[::1:0"}, "--listen: '[::1:0' is not [HOST]:PORT"},
      {{"--listen", "[::1]"}, "--listen: '[::1]' is not [HOST]:PORT"},
      {{"--listen", ":0", "--log-level", "ED"}, "--log-level: 'ED' is not one of E, W, I, D"},
      {{"--listen", ":0", "--log-level="}, "--log-level: '' is not one of E, W, I, D"},
      {{"--listen", ":0", "--max-connections", "0"},
       "--max-connections: '0' is not a number from 1 to 100000"},
      {{"--listen", ":0", "--idle-timeout", "86401"},
       "--idle-timeout: '86401' is not a number from 1 to 86400"},
      {{"--listen", ":0", "--message-deadline", "+5"},
       "--message-deadline: '+5' is not a number from 1 to 3600"},
      {{"--listen", ":0", "--threads", "1234567890"},
       "--threads: '1234567890' is not a number from 1 to 256"},
      {{"--listen", ":0", "stray"}, "unexpected argument 'stray'"},
  };
  for (const Case &c : cases) {
    std::string what;
    for (const std::string &a : c.args) what += a + " ";
    // Every row gets a fresh Parsed, so no setting or message carries over from the row before.
    p = parse(c.args);
    EXPECT_EQ(p.command, Command::Error) << what;
    // The message is a std::string, so this compares the whole text and not pointers.
    EXPECT_EQ(p.message, c.message) << what;
  }
}

}  // namespace
