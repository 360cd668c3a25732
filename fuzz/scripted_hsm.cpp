// scripted_hsm.cpp - the wrapped transport functions of scripted_hsm.h.
#include "scripted_hsm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tcp/tcp_racal.h"
#include "support/link_seams.h"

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

}  // namespace

// The four wrappers below replace the transport (fuzz/CMakeLists.txt names
// their symbols); without them the target would reach for the network and
// fuzz nothing of the driver's answers.
void check_wrapped();

void start(const std::uint8_t *script, std::size_t size) {
  static const bool checked = (check_wrapped(), true);
  (void)checked;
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

using scripted::state;

// The wrappers carry the mangled names of the functions they replace.
extern "C" {
int __wrap__Z14call_tcp_racalPKciPl(const char *, int, tcp_conn_t *conn);
int __wrap__Z15envia_tcp_racallPKci(tcp_conn_t, const char *data, int length);
int __wrap__Z16recibe_racal_tcplPcPii(tcp_conn_t, char *buffer, int *length, int);
int __wrap__Z9tcp_closel(tcp_conn_t);
}

// call_tcp_racal
int __wrap__Z14call_tcp_racalPKciPl(const char *, int, tcp_conn_t *conn) {
  if (scripted::state().flags & scripted::kUnreachable) return -2;
  *conn = scripted::kFakeConn;
  return 0;
}

// envia_tcp_racal: the message is the frame and a zero byte.
int __wrap__Z15envia_tcp_racallPKci(tcp_conn_t, const char *data, int length) {
  scripted::State &s = scripted::state();
  if (length < 1 || length > kTcpMaxMessage) return -1;
  s.frame.assign(data, static_cast<std::size_t>(length - 1));
  return 1;
}

// recibe_racal_tcp: the next response of the script, or a time-out (-1)
// when the script has none left.
int __wrap__Z16recibe_racal_tcplPcPii(tcp_conn_t, char *buffer, int *length, int) {
  scripted::State &s = scripted::state();
  std::string msg;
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
    if ((s.flags & scripted::kMatchTrace) && s.frame.size() >= 13) {
      std::memcpy(&msg[0], s.frame.data(), msg.size() < 4 ? msg.size() : 4);
      if (msg.size() >= 16 && msg[msg.size() - 8] == '\x19')
        std::memcpy(&msg[msg.size() - 7], s.frame.data() + s.frame.size() - 6, 6);
    }
  }
  std::memcpy(buffer, msg.data(), msg.size());
  *length = static_cast<int>(msg.size());
  return kTcpMessageReceived;
}

int __wrap__Z9tcp_closel(tcp_conn_t) { return 0; }

void scripted::check_wrapped() {
  if (link_seams::wrapped(&call_tcp_racal, &__wrap__Z14call_tcp_racalPKciPl) &&
      link_seams::wrapped(&envia_tcp_racal, &__wrap__Z15envia_tcp_racallPKci) &&
      link_seams::wrapped(&recibe_racal_tcp, &__wrap__Z16recibe_racal_tcplPcPii) &&
      link_seams::wrapped(&tcp_close, &__wrap__Z9tcp_closel))
    return;
  std::fputs("scripted_hsm: the transport is not replaced (the -Wl,--wrap symbols of "
             "fuzz/CMakeLists.txt no longer name the functions of Tcp/tcp_racal.h)\n",
             stderr);
  std::abort();
}
