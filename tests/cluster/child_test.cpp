// The test programs' child processes (testsys::Child, as the simulators of
// these tests run): a stop waits for the child a bounded time, then kills
// it and says so, and a paused child is let go on before its stop signal.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/sys.h"

namespace {

// Whether the process pid is gone (reaped, not a zombie).
bool gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

TEST(ChildStop, EndsEveryChildWithinItsGraceAndSaysWhenItKilled) {
  struct Case {
    const char *what;
    const char *script;  // prints its pid first
    bool pause;          // paused with SIGSTOP before the stop
    bool killed;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "echo $$; while :; do sleep 0.05; done", false, false},
      {"paused, then stopped", "echo $$; while :; do sleep 0.05; done", true, false},
      {"ignores SIGTERM", "trap '' TERM; echo $$; while :; do sleep 0.05; done", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testsys::Child child;
    std::string first;
    ASSERT_TRUE(child.start({"/bin/sh", "-c", c.script}, &first, 10000));
    const long pid = std::atol(first.c_str());
    ASSERT_GT(pid, 0);
    if (c.pause) child.signal(testsys::Child::kStop);
    ::testing::internal::CaptureStderr();
    child.stop(testsys::Child::kTerm, 500);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(gone(pid)) << "the child outlived its stop";
    EXPECT_EQ(err.find("killed with SIGKILL") != std::string::npos, c.killed) << err;
  }
}

}  // namespace
