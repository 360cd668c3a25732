// sim_harness.h - starts the real hsmsim binary on an ephemeral port and
// speaks raw host-command frames to it over loopback.
#pragma once

#include <openssl/evp.h>

#include <csignal>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "hsm_helpers.h"

namespace simtest {

using Bytes = std::string;  // raw message bytes

// A temporary folder removed with its files at destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
  std::string file(const std::string &name) const { return path + "/" + name; }
};

// What a test adds to a simulator's start.
struct StartOptions {
  std::vector<std::string> args;     // further options, after the usual ones
  std::function<void()> in_child;    // runs in the child before exec (limits)
  std::string log;                   // file for its standard error; "" inherits
};

class Simulator {
 public:
  ~Simulator();
  // start runs hsmsim with --listen HOST:0, --log-level W and the given
  // files; false when it does not print its port.
  bool start(const std::string &lmk, const std::string &state,
             const std::string &host = "127.0.0.1", const StartOptions &more = {});
  // stop sends the signal and returns the exit status (-1 on a signal death).
  int stop(int sig = SIGTERM);
  // wait_exit waits for a process that ends by itself; its exit status.
  int wait_exit();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string &host() const { return host_; }

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string host_;
};

class Client {
 public:
  // receive_buffer > 0 sets SO_RCVBUF before connecting (a peer that takes
  // answers slowly).
  explicit Client(const Simulator &sim, int receive_buffer = 0);
  ~Client();
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // send_raw writes bytes as they are (prefix included by the caller).
  bool send_raw(const Bytes &bytes);
  bool send(const Bytes &msg);  // adds the 2-byte prefix
  // receive reads one response message; false when the connection closed.
  bool receive(Bytes *msg);
  // exchange sends msg and returns the response, "" when none came.
  Bytes exchange(const Bytes &msg);

 private:
  int fd_ = -1;
};

// Finished is a finished program: its exit status (-1 on a signal death) and
// what it wrote.
struct Finished {
  int status = -1;
  std::string out, err;
};
Finished run_program(const std::vector<std::string> &args);

// closed_by_peer waits up to max_ms for the peer to close fd (reading and
// dropping whatever comes first); false when it stays open.
bool closed_by_peer(int fd, int max_ms);

// A request message: header, code, fields, X'19', trace, zero byte.
Bytes frame(const std::string &header, const std::string &code, const Bytes &fields,
            const std::string &trace = "TRC001");

struct Response {
  std::string header, code, error;
  Bytes fields;
  std::string trace;
  bool ok = false;  // layout as expected
};
Response parse(const Bytes &msg);

using hsmtest::dec4;
using hsmtest::hex;
using hsmtest::hex4;
using hsmtest::unhex;

// public_key_from_der loads an RSAPublicKey DER whose INTEGERs are unsigned
// magnitudes (encoding 01); nullptr when it is not one.
EVP_PKEY *public_key_from_der(const Bytes &der);

}  // namespace simtest
