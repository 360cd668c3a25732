// tool_run.h - the operator tools run as programs by their tests: a shell
// command line with its standard input from a file (never a terminal), its
// exit status and both output streams, and the checks of the conventions
// every tool keeps (help, version, one-line usage errors). POSIX only.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/util.h"

namespace tooltest {

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs cmdline with input on standard input, after env (assignments for
// the shell, "" for none).
inline Result run(const std::string &cmdline, const std::string &input = "",
                  const std::string &env = "") {
  testutil::TempDir d;
  testutil::write_file(d.file("in"), input);
  Result r;
  const std::string cmd = (env.empty() ? "" : env + " ") + cmdline + " <" + d.file("in") +
                          " >" + d.file("out") + " 2>" + d.file("err");
  int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = testutil::read_file(d.file("out"));
  r.err = testutil::read_file(d.file("err"));
  return r;
}

// A command line and what it must give: the exit status and a text on
// standard output or standard error.
struct Convention {
  std::string args;
  int status;
  bool onStdout;
  const char *text;
};

// Runs each case; a usage error (status 2) is one line on standard error
// naming the help, and nothing on standard output.
inline void expect_conventions(const std::vector<Convention> &cases) {
  for (const Convention &c : cases) {
    SCOPED_TRACE(c.args);
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    const std::string &stream = c.onStdout ? r.out : r.err;
    EXPECT_NE(stream.find(c.text), std::string::npos) << "out: " << r.out << "\nerr: " << r.err;
    if (c.status == 2) {
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
      EXPECT_TRUE(r.out.empty());
    }
  }
}

}  // namespace tooltest
