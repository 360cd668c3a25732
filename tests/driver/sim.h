// sim.h - the real HSM simulator as a child process of a driver test,
// listening on an ephemeral loopback port.
#pragma once

#include <cstdlib>
#include <string>

#include "support/sys.h"

namespace drvtest {

// The simulator as a child process listening on an ephemeral port (a native
// program also when the tests run under Wine).
class Simulator {
 public:
  // false when the simulator is not built or does not print its port.
  bool start() {
#ifdef HSMSIM_PATH
    std::string line;
    if (!child_.start({HSMSIM_PATH, "--listen", "127.0.0.1:0", "--log-level", "E"}, &line,
                      30000))
      return false;
    port_ = std::atoi(line.c_str());
    return port_ > 0;
#else
    return false;
#endif
  }
  int port() const { return port_; }

 private:
  testsys::Child child_;
  int port_ = 0;
};

}  // namespace drvtest
