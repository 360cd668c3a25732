// scripted_hsm.cpp - the scripted transport of scripted_hsm.h.
#include "scripted_hsm.h"

#include <cstring>

#include "Tcp/tcp_racal.h"

namespace scripted {
namespace {

struct State {
  const std::uint8_t *at = nullptr;
  std::size_t left = 0;
  std::uint8_t flags = 0;
  std::string frame;  // the last message sent, without its zero byte
  Responder respond = nullptr;
  std::string recorded;
};

State &state() {
  static State s;
  return s;
}

constexpr tcp_conn_t kFakeConn = 7;

class ScriptedTransport final : public hsm::Transport {
 public:
  int connect(hsm::CallContext &, const char *, int, tcp_conn_t *conn) override {
    if (state().flags & kUnreachable) return -2;
    *conn = kFakeConn;
    return 0;
  }

  // The message is the frame and a zero byte.
  hsm::SendOutcome send(hsm::CallContext &, tcp_conn_t, const char *data, int length) override {
    State &s = state();
    if (length < 1 || length > kTcpMaxMessage) return {false, -1};
    s.frame.assign(data, static_cast<std::size_t>(length - 1));
    return {true, length + 2};
  }

  // The next response of the script, or a time-out (-1) when the script has
  // none left.
  int receive(hsm::CallContext &, tcp_conn_t, char *buffer, int *length) override {
    State &s = state();
    std::string msg;
    *length = 0;
    if (s.respond) {
      msg = s.respond(s.frame);
      if (msg.size() > static_cast<std::size_t>(kTcpMaxMessage)) return -1;
      s.recorded += static_cast<char>(msg.size() >> 8);
      s.recorded += static_cast<char>(msg.size() & 0xFF);
      s.recorded += msg;
    } else {
      if (s.left < 2) return -1;
      std::size_t n = (static_cast<std::size_t>(s.at[0]) << 8) | s.at[1];
      s.at += 2;
      s.left -= 2;
      if (n > s.left) n = s.left;  // a short last message: what there is
      msg.assign(reinterpret_cast<const char *>(s.at), n);
      s.at += n;
      s.left -= n;
      if (n == 0 || n > static_cast<std::size_t>(kTcpMaxMessage)) return -1;
      if ((s.flags & kMatchTrace) && s.frame.size() >= 13) {
        std::memcpy(&msg[0], s.frame.data(), msg.size() < 4 ? msg.size() : 4);
        if (msg.size() >= 16 && msg[msg.size() - 8] == '\x19')
          std::memcpy(&msg[msg.size() - 7], s.frame.data() + s.frame.size() - 6, 6);
      }
    }
    std::memcpy(buffer, msg.data(), msg.size());
    *length = static_cast<int>(msg.size());
    return kTcpMessageReceived;
  }

  void close(tcp_conn_t) override {}
};

}  // namespace

void start(const std::uint8_t *script, std::size_t size) {
  static ScriptedTransport transport;
  hsm::install_transport(&transport);
  State &s = state();
  s.flags = size > 0 ? script[0] : 0;
  s.at = size > 0 ? script + 1 : script;
  s.left = size > 0 ? size - 1 : 0;
  s.frame.clear();
  s.recorded.clear();
}

void set_responder(Responder respond) { state().respond = respond; }
const std::string &recorded() { return state().recorded; }
const std::string &last_frame() { return state().frame; }

}  // namespace scripted
