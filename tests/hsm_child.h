// hsm_child.h - the simulator as a child process of a POSIX test or
// benchmark that needs its pid (signals, exit status); the driver and
// end-to-end tests use testsys::Child, which also works under Wine.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace hsmtest {

// Runs args (the program first) as a child whose standard output is a pipe
// and reads the port it prints on its first line, waiting 30 seconds at
// most. inChild, when given, runs in the child before the exec (its
// standard error, limits). The child's pid goes to *pid (-1 when none
// started); returns the port, 0 when none came.
inline int start_child(const std::vector<std::string> &args, pid_t *pid,
                       const std::function<void()> &inChild = nullptr) {
  *pid = -1;
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return 0;
  pid_t child = fork();
  if (child < 0) {
    close(out[0]);
    close(out[1]);
    return 0;
  }
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (inChild) inChild();
    execv(argv[0], argv.data());
    _exit(127);
  }
  *pid = child;
  close(out[1]);
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (poll(&p, 1, 30000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  return std::atoi(line.c_str());
}

// Waits up to ms for the child pid to end and returns its wait status (as
// waitpid gives it), -1 when there is no such child. One still running then
// is killed with SIGKILL, and a line on standard error says so: a child that
// hangs on its way out costs the test its grace period, never the run.
inline int wait_child(pid_t pid, int ms = 40000) {
  for (int waited = 0;; waited += 10) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0 && errno != EINTR) return -1;
    if (waited >= ms) break;
    usleep(10 * 1000);
  }
  std::fprintf(stderr, "hsmtest: child %ld still running after %d s: killed with SIGKILL\n",
               static_cast<long>(pid), ms / 1000);
  std::fflush(stderr);
  kill(pid, SIGKILL);
  int st = 0;
  return waitpid(pid, &st, 0) == pid ? st : -1;
}

}  // namespace hsmtest
