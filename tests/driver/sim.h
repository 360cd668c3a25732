// sim.h - the real HSM simulator as a child process of a driver test,
// listening on an ephemeral loopback port.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace drvtest {

// The simulator as a child process listening on an ephemeral port.
class Simulator {
 public:
  // false when the simulator is not built or does not print its port.
  bool start() {
#ifdef HSMSIM_PATH
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(HSMSIM_PATH, HSMSIM_PATH, "--listen", "127.0.0.1:0", "--log-level", "E",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 30000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
    return port_ > 0;
#else
    return false;
#endif
  }
  ~Simulator() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace drvtest
