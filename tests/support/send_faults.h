// send_faults.h - the library's TCP transport with a test in front of its
// sends: a send can be made to fail before writing anything (a peer that
// cannot be written to), and the requests sent are counted.
#pragma once

#include <atomic>

#include "Tcp/hsm_transport.h"

namespace testsys {

class SendFaults final : public hsm::Transport {
 public:
  // Installed for every driver call of the program, from the first one on;
  // never destroyed, since kept connections it opened may be closed at exit.
  static SendFaults &installed() {
    static SendFaults *t = [] {
      auto *f = new SendFaults();
      hsm::install_transport(f);
      return f;
    }();
    return *t;
  }

  // Sends that fail, without writing, before sends go through again.
  std::atomic<int> failNext{0};
  // Requests handed to the transport.
  std::atomic<long> sends{0};
  // Connections closed through it.
  std::atomic<long> closes{0};

  int connect(hsm::CallContext &ctx, const char *host, int port, tcp_conn_t *conn) override {
    return tcp().connect(ctx, host, port, conn);
  }
  hsm::SendOutcome send(hsm::CallContext &ctx, tcp_conn_t conn, const char *data,
                        int length) override {
    ++sends;
    if (failNext.load() > 0 && failNext.fetch_sub(1) > 0) return {false, 0};
    return tcp().send(ctx, conn, data, length);
  }
  int receive(hsm::CallContext &ctx, tcp_conn_t conn, char *buffer, int *length) override {
    return tcp().receive(ctx, conn, buffer, length);
  }
  void close(tcp_conn_t conn) override {
    ++closes;
    tcp().close(conn);
  }

 private:
  SendFaults() = default;
  static hsm::Transport &tcp() { return hsm::tcp_transport(); }
};

}  // namespace testsys
