// server.h - the simulator's network side: a fixed pool of worker threads
// waiting on one event set of non-blocking connections; a thread takes a
// connection with data, and runs and answers a request once it is whole. An
// idle connection or a slow peer costs a descriptor and a buffer, never a
// thread.
#pragma once

#include "protocol.h"

#include <functional>

namespace hsmsim {

struct ServerOptions {
  int max_connections = 1024;   // open connections; further ones are closed at once
  int idle_timeout = 300;       // seconds a connection may wait between requests
  int message_deadline = 30;    // seconds to deliver one whole request, or to take one answer
  int threads = 0;              // worker threads; 0 picks one per processor (2 to 64)
};

// serve answers requests on the listening socket listen_fd until stop_fd
// becomes readable, then finishes the commands in progress (30 seconds at
// most) and returns the exit status, 0 after a clean stop. ready runs once
// the workers are started, just before the first wait.
int serve(Context &ctx, int listen_fd, int stop_fd, const ServerOptions &options,
          const std::function<void()> &ready);

}  // namespace hsmsim
