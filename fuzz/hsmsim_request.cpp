// hsmsim_request.cpp - fuzzes the simulator's request parser and commands
// (hsmsim::handle_message) on arbitrary messages. Index 01 holds a 512-bit
// key loaded at start, so that the signing and MAC commands get past their
// key lookup.
//
// Input: one request message as it follows the 2-byte length prefix.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto.h"
#include "keystore.h"
#include "log.h"
#include "protocol.h"

namespace {

hsmsim::Lmk *g_lmk;
hsmsim::KeyStore *g_keys;

std::string run(const std::string &msg) {
  hsmsim::Context ctx{*g_lmk, *g_keys};
  std::string response;
  hsmsim::Outcome outcome;
  hsmsim::handle_message(ctx, reinterpret_cast<const unsigned char *>(msg.data()), msg.size(),
                         &response, &outcome);
  return response;
}

// Key generation of more than 1024 bits takes seconds under the
// sanitizers: such EI requests are skipped (their parsing is the same).
bool slow(const std::uint8_t *m, std::size_t n) {
  if (n < 11 || m[4] != 'E' || m[5] != 'I') return false;
  int bits = 0;
  for (int i = 7; i < 11; ++i) {
    if (m[i] < '0' || m[i] > '9') return false;
    bits = bits * 10 + (m[i] - '0');
  }
  return bits > 1024;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hsmsim::set_log_level("E");
  if (!hsmsim::crypto_init()) std::abort();
  static hsmsim::Lmk lmk;
  std::string error;
  if (!lmk.load_or_create("", &error)) std::abort();
  static hsmsim::KeyStore keys(lmk);
  if (!keys.load("", &error)) std::abort();
  g_lmk = &lmk;
  g_keys = &keys;
  // EI: a 512-bit key pair; EK: its private key into index 01.
  std::string ei = run(std::string("HDR1EI" "1" "0512" "01") + '\x19' + "000001" + '\0');
  if (ei.size() < 16 || ei.compare(4, 4, "EJ00") != 0) std::abort();
  // The response fields: DER public key, 4-digit length, the key blob.
  const unsigned char *f = reinterpret_cast<const unsigned char *>(ei.data()) + 8;
  std::size_t derLen = f[1] < 0x80 ? 2 + f[1] : 2 + (f[1] - 0x80) + [&] {
    std::size_t v = 0;
    for (int i = 0; i < f[1] - 0x80; ++i) v = (v << 8) | f[2 + i];
    return v;
  }();
  std::string rest = ei.substr(8 + derLen, ei.size() - 8 - derLen - 8);
  std::string ek = run("HDR2EK" "01" + rest + '\x19' + "000002" + '\0');
  if (ek.compare(4, 4, "EL00") != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (slow(data, size)) return 0;
  hsmsim::Context ctx{*g_lmk, *g_keys};
  std::string response;
  hsmsim::Outcome outcome;
  bool answered = hsmsim::handle_message(ctx, data, size, &response, &outcome);
  if (!answered && !response.empty()) std::abort();
  if (answered && (response.size() < 16 || response.size() > hsmsim::kMaxMessage)) std::abort();
  return 0;
}
