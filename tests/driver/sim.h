// sim.h - the real HSM simulator as a child process of a driver test,
// listening on an ephemeral loopback port.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include "hsm_helpers.h"

namespace drvtest {

// The simulator as a child process listening on an ephemeral port.
class Simulator {
 public:
  // false when the simulator is not built or does not print its port.
  bool start() {
#ifdef HSMSIM_PATH
    port_ = hsmtest::start_child({HSMSIM_PATH, "--listen", "127.0.0.1:0", "--log-level", "E"},
                                 &pid_);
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
