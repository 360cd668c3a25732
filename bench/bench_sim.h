// bench_sim.h - the HSM simulator as a child process of a benchmark, on an
// ephemeral loopback port for the whole run.
//   HSMSIM=/path/to/hsmsim overrides the simulator built with the tree.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hsm_child.h"
#include "hsm_helpers.h"

#ifndef HSMSIM_PATH
#define HSMSIM_PATH "hsmsim"
#endif

struct Sim {
  pid_t pid = -1;
  int port = 0;
  std::string dir;  // the LMK and state files, when the run keeps them apart

  // withFiles: the simulator keeps its LMK and state in a scratch directory
  // removed at the end.
  bool start(bool withFiles) {
    const char *env = std::getenv("HSMSIM");
    std::vector<std::string> args = {env && *env ? env : HSMSIM_PATH, "--listen", "127.0.0.1:0"};
    if (withFiles) {
      char tmpl[] = "/tmp/hsmsim-bench-XXXXXX";
      if (!mkdtemp(tmpl)) return false;
      dir = tmpl;
      args.insert(args.end(), {"--lmk", dir + "/lmk", "--state", dir + "/state"});
    }
    args.insert(args.end(), {"--log-level", "E"});
    port = hsmtest::start_child(args, &pid);
    return port > 0;
  }

  ~Sim() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      hsmtest::wait_child(pid);
    }
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      int rc = std::system(cmd.c_str());
      (void)rc;
    }
  }
};
