// make_seeds.cpp - writes the seed corpora of the fuzz targets from real
// exchanges: the driver and the service talk, through the scripted
// transport, to the simulator's own handle_message in this process, and
// every request, frame and response is recorded.
//   make_seeds <corpus dir>   (writes <dir>/service, <dir>/driver_answers,
//                              <dir>/hsmsim_request)
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Racal/drvracal.h"
#include "Reroved/rutreroved.h"
#include "crypto.h"
#include "fuzz_env.h"
#include "keystore.h"
#include "log.h"
#include "protocol.h"
#include "scripted_hsm.h"

namespace {

hsmsim::Lmk g_lmk;
hsmsim::KeyStore g_keys(g_lmk);
std::string g_dir;

std::string simulator(const std::string &frame) {
  hsmsim::Context ctx{g_lmk, g_keys};
  std::string msg = frame + '\0';
  std::string response;
  hsmsim::Outcome outcome;
  hsmsim::handle_message(ctx, reinterpret_cast<const unsigned char *>(msg.data()), msg.size(),
                         &response, &outcome);
  return response;
}

void write(const std::string &area, const std::string &name, const std::string &bytes) {
  std::string dir = g_dir + "/" + area;
  mkdir(dir.c_str(), 0755);
  std::FILE *f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(1);
  std::fclose(f);
}

std::string dec4(std::size_t n) {
  char b[16];
  std::snprintf(b, sizeof b, "%04zu", n);
  return b;
}

std::string be16(std::size_t n) {
  return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

int g_seq = 100000;
std::string seq() { return std::to_string(++g_seq); }

// One driver request to the simulator; records the seeds of the driver
// answers and of the simulator, returns the driver's answer.
std::string drive(const std::string &name, const std::string &code, const std::string &fields) {
  std::string req = code + seq() + fields;
  scripted::start(nullptr, 0);
  char answer[8000];
  unsigned short len = 0;
  if (racal_process_command(req.data(), static_cast<int>(req.size()), answer, &len) != 0)
    std::exit(1);
  const std::string &rec = scripted::recorded();
  if (rec.size() > 2) {
    std::size_t index = 0;
    while (index < fuzzenv::kDriverCodeCount && code != fuzzenv::kDriverCodes[index]) ++index;
    std::string mode = req.size() >= 10 ? req.substr(8, 2) : "00";
    write("driver_answers", name, std::string(1, static_cast<char>(index)) + mode + rec.substr(2));
    write("hsmsim_request", name, scripted::last_frame() + '\0');
  }
  return std::string(answer, len);
}

// One service request; records its seed (request, then the responses it
// received, with the flag that matches their traces).
std::string serve(const std::string &name, const std::string &req) {
  scripted::start(nullptr, 0);
  std::srand(20);
  char answer[4096];
  unsigned short len = 0;
  int rc = process_command(req.data(), static_cast<int>(req.size()), answer, &len);
  write("service", name, be16(req.size()) + req + '\x01' + scripted::recorded());
  return rc == 0 ? std::string(answer, len) : std::string();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus dir>\n");
    return 2;
  }
  g_dir = argv[1];
  mkdir(g_dir.c_str(), 0755);
  fuzzenv::setup_tolvex_log();
  hsmsim::set_log_level("E");
  std::string error;
  if (!hsmsim::crypto_init() || !g_lmk.load_or_create("", &error) || !g_keys.load("", &error))
    return 1;
  scripted::set_responder(simulator);

  const std::string kBin = "45000000001", kIv = "0123456789ABCDEF";
  auto given_key = [&](const std::string &key) {
    return "2" + kBin + " " + std::to_string(key.size()) + key;
  };

  // RSA: a pair, the MAC of its public key, its private key in index 01.
  std::string ej = drive("ei", "EI", "1" "0512" "01" "0000" "00");
  std::size_t pubLen = std::stoul(ej.substr(10, 4));
  std::string pubHex = ej.substr(14, pubLen);
  std::size_t privLen = std::stoul(ej.substr(14 + pubLen, 4));
  std::string privHex = ej.substr(18 + pubLen, privLen);
  std::string mac = drive("eo", "EO", dec4(pubHex.size()) + pubHex).substr(10);
  std::string ex = drive("ew", "EW", "06" "0005" "hello" "99" + dec4(privHex.size()) + privHex);
  std::string sig = ex.substr(14);
  drive("ey", "EY", "06" + dec4(sig.size()) + sig + "0005" "hello" + mac + dec4(pubHex.size()) +
                        pubHex);
  drive("ew_refused", "EW", "06" "0004" "data" "07");

  // DES keys, data blocks, key export and import.
  std::string a1 = drive("a0", "A0", "11");
  std::string keyA = a1.substr(12, 33), kcvA = a1.substr(45, 6);
  std::string keyB = drive("a0_b", "A0", "11").substr(12, 33);
  std::string clear = "sixteen byte msg and sixteen mor";
  std::string m1 = drive("m0", "M0", "01" "2" "1" + given_key(keyA) + kIv + dec4(clear.size()) +
                                         clear);
  std::string cipherHex = m1.substr(30);
  drive("m0_ecb", "M0", "00" "2" "1" + given_key(keyA) + kIv + "0008" "12345678");
  drive("m2", "M2", "01" "1" "2" "1" + given_key(keyA) + kIv + dec4(cipherHex.size()) +
                        cipherHex);
  drive("m4", "M4", "01" "1" + given_key(keyA) + "1" + given_key(keyB) + kIv + kIv +
                        dec4(cipherHex.size()) + cipherHex);
  std::string gl = drive("gk", "GK", "1" + given_key(keyA) + kcvA + std::string(10, '\0') +
                                         dec4(pubHex.size()) + pubHex + mac);
  std::string encHex = gl.substr(30);
  drive("gi", "GI", "1" + dec4(encHex.size()) + encHex + "99" + dec4(privHex.size()) + privHex);
  drive("m0_bad_parity", "M0", "00" "2" "1" + given_key(std::string(16, '0')) + kIv +
                                   "0008" "12345678");

  // Service requests: the composed and the pass-through operations; those
  // that need a database lookup are recorded without an exchange.
  const std::string k11 = "INST01     ";
  serve("01_index", "01" + seq() + "06" "0005" "hello" "07");
  serve("01_key", "01" + seq() + "06" "0005" "hello" "99" + dec4(privHex.size()) + privHex);
  serve("03", "03" + seq() + "06" + dec4(sig.size()) + sig + "0005" "hello" +
                  dec4(pubHex.size()) + pubHex);
  serve("05", "05" + seq() + k11 + "DEK01      " + k11 + "01" "1" "20240229235959");
  serve("07", "07" + seq() + "0004ABCD" "0002EF" + k11 + k11 + "02" + k11 + "0");
  serve("13", "13" + seq() + "0011" "hello world" + dec4(pubHex.size()) + pubHex);
  serve("15", "15" + seq() + "0004ABCD" "0002EF" "99" + dec4(privHex.size()) + privHex);
  serve("16", "16" + seq() + "1" "0512" "01" "0000" "00");
  serve("18", "18" + seq() + "11");
  serve("20", "20" + seq() + k11 + "0005hello" "0");
  serve("22", "22" + seq() + k11 + "0016" "0123456789ABCDEF" "1" "20240101000000");
  serve("24", "24" + seq() + "01" + k11 + "01");
  serve("unknown", "99" + seq() + "0000000000");
  return 0;
}
