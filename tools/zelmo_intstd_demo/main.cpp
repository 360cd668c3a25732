// zelmo_intstd_demo - runs the zelmo round through the exports applications
// call: password encipher, validate and re-encipher there and back, a
// record MAC under a domain, a file MAC, data encipher and decipher, and
// MAC-and-encipher and back; each once with a key handle (zelmo_*) and once
// with the key-file path (zelmof_*). One row per step; a wrong password, a
// changed record and a changed file must be refused.
//
//   zelmo_intstd_demo KEYFILE WORKDIR
//
// Exit status 0 only when every step gives its expected result.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "zelmo.h"

namespace {

int g_failed = 0;

void row(const char *via, const char *step, int32_t rc, int32_t want, bool check = true) {
  bool ok = rc == want && check;
  if (!ok) ++g_failed;
  std::printf("%-7s %-40s rc=%-4d expected=%-4d %s\n", via, step, rc, want, ok ? "ok" : "FAILED");
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// One round: either a handle (h) or the key-file path, the work directory,
// and its steps.
struct Round {
  const char *via;
  zelmo_param *h;
  const char *key;
  const std::string &dir;

  void passwords() const;
  void record_mac() const;
  void file_mac() const;
  void data() const;
  void mac_and_encipher() const;
};

// Passwords: encipher, validate, and re-encipher to a domain and back.
void Round::passwords() const {
  char pwd[16] = "Clave#01";
  int32_t rc = h ? zelmo_generar_cryppass(h, 1, 1, pwd, 0, 0, nullptr)
                 : zelmof_generar_cryppass(key, 1, 1, pwd, 0, 0, nullptr);
  row(via, "password encipher (ext 1)", rc, 0, std::memcmp(pwd, "Clave#01", 8) != 0);
  char stored[8];
  std::memcpy(stored, pwd, 8);
  rc = h ? zelmo_validar_cryppass(h, 1, 1, "Clave#01", stored, 0, 0, nullptr)
         : zelmof_validar_cryppass(key, 1, 1, "Clave#01", stored, 0, 0, nullptr);
  row(via, "password validate", rc, 0);
  rc = h ? zelmo_validar_cryppass(h, 1, 1, "Clave#02", stored, 0, 0, nullptr)
         : zelmof_validar_cryppass(key, 1, 1, "Clave#02", stored, 0, 0, nullptr);
  row(via, "wrong password refused", rc, 1);
  std::string src(200, ' ');
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>('A' + i % 23);
  const int32_t sl = static_cast<int32_t>(src.size());
  char there[8], back[8];
  rc = h ? zelmo_cambiar_basepass(h, 1, 1, stored, there, 1, sl, src.data())
         : zelmof_cambiar_basepass(key, 1, 1, stored, there, 1, sl, src.data());
  row(via, "password re-encipher to domain 1", rc, 0);
  rc = h ? zelmo_validar_cryppass(h, 2, 1, there, stored, 1, sl, src.data())
         : zelmof_validar_cryppass(key, 2, 1, there, stored, 1, sl, src.data());
  row(via, "input-key form validates", rc, 0);
  rc = h ? zelmo_cambiar_basepass(h, 2, 1, there, back, 1, sl, src.data())
         : zelmof_cambiar_basepass(key, 2, 1, there, back, 1, sl, src.data());
  row(via, "password re-encipher back", rc, 0, std::memcmp(back, stored, 8) == 0);
}

// Record MAC under domain 5 (the record is its own domain record).
void Round::record_mac() const {
  std::string rec(300, ' ');
  for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<char>('a' + i % 26);
  const int32_t n = static_cast<int32_t>(rec.size());
  int32_t rc = h ? zelmo_gen_mac_registro(h, 2, 2, 5, &rec[0], n, 280, nullptr)
                 : zelmof_gen_mac_registro(key, 2, 2, 5, &rec[0], n, 280, nullptr);
  row(via, "record MAC generate (ext 2, MD2, dom 5)", rc, 0);
  rc = h ? zelmo_val_mac_registro(h, 2, 2, 5, rec.data(), n, 280, nullptr)
         : zelmof_val_mac_registro(key, 2, 2, 5, rec.data(), n, 280, nullptr);
  row(via, "record MAC validate", rc, 0);
  rec[3] ^= 1;
  rc = h ? zelmo_val_mac_registro(h, 2, 2, 5, rec.data(), n, 280, nullptr)
         : zelmof_val_mac_registro(key, 2, 2, 5, rec.data(), n, 280, nullptr);
  row(via, "changed record refused", rc, 1);
}

// File MAC, with the MAC kept beside the file.
void Round::file_mac() const {
  const std::string name = std::string("demo_") + via + ".txt";
  const std::string file = dir + "/" + name;
  write_file(file, "A file whose MAC travels beside it, covered whole.\n");
  char mac[8];
  int32_t rc = h ? zelmo_gen_mac_archivo(h, 1, 0, dir.c_str(), name.c_str(), -1, mac)
                 : zelmof_gen_mac_archivo(key, 1, 0, dir.c_str(), name.c_str(), -1, mac);
  row(via, "file MAC generate", rc, 0);
  rc = h ? zelmo_val_mac_archivo(h, 1, 0, dir.c_str(), name.c_str(), -1, mac)
         : zelmof_val_mac_archivo(key, 1, 0, dir.c_str(), name.c_str(), -1, mac);
  row(via, "file MAC validate", rc, 0);
  std::string changed = read_file(file);
  changed[0] = 'a';
  write_file(file, changed);
  rc = h ? zelmo_val_mac_archivo(h, 1, 0, dir.c_str(), name.c_str(), -1, mac)
         : zelmof_val_mac_archivo(key, 1, 0, dir.c_str(), name.c_str(), -1, mac);
  row(via, "changed file refused", rc, 1);
  std::remove(file.c_str());
}

// Data, enciphered and deciphered.
void Round::data() const {
  char cipher[32], plain[32];
  int32_t cl = sizeof cipher, pl = sizeof plain;
  int32_t rc = h ? zelmo_encriptar_data(h, 1, 10, "ABCDEFGHIJ", &cl, cipher)
                 : zelmof_encriptar_data(key, 1, 10, "ABCDEFGHIJ", &cl, cipher);
  row(via, "data encipher (10 bytes)", rc, 0, cl == 16);
  rc = h ? zelmo_descifrar_data(h, 1, cl, cipher, &pl, plain)
         : zelmof_descifrar_data(key, 1, cl, cipher, &pl, plain);
  row(via, "data decipher", rc, 0,
      pl == 16 && std::memcmp(plain, "ABCDEFGHIJ      ", 16) == 0);
}

// MAC and encipher, then decipher and MAC.
void Round::mac_and_encipher() const {
  char buf[32] = "xyz";
  int32_t len = 3;
  int32_t rc = h ? zelmo_mac_y_encriptar(h, 1, 1, 0, &len, buf, 0, nullptr)
                 : zelmof_mac_y_encriptar(key, 1, 1, 0, &len, buf, 0, nullptr);
  row(via, "MAC and encipher (3 bytes)", rc, 0, len == 24);
  rc = h ? zelmo_descifra_y_mac(h, 1, 1, 0, &len, buf, 0, nullptr)
         : zelmof_descifra_y_mac(key, 1, 1, 0, &len, buf, 0, nullptr);
  row(via, "decipher and MAC", rc, 0, len == 8 && std::memcmp(buf, "xyz\0\0\0\0\0", 8) == 0);
}

// The round with either a handle (h) or the key-file path: its steps in
// order.
void round(const char *via, zelmo_param *h, const char *key, const std::string &dir) {
  const Round r{via, h, key, dir};
  for (void (Round::*step)() const : {&Round::passwords, &Round::record_mac, &Round::file_mac,
                                      &Round::data, &Round::mac_and_encipher})
    (r.*step)();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zelmo_intstd_demo KEYFILE WORKDIR\n");
    return 2;
  }
  const char *key = argv[1];
  const std::string dir = argv[2];
  zelmo_setenv(0, dir.c_str(), 'E');
  zelmo_param *h = nullptr;
  int32_t rc = zelmo_set_keyfile(key, &h);
  row("handle", "open key handle", rc, 0);
  if (rc == 0) {
    round("handle", h, key, dir);
    row("handle", "free key handle", zelmo_free_keyfile(h), 0);
  }
  round("keyfile", nullptr, key, dir);
  std::printf("%s\n", g_failed ? "zelmo_intstd round FAILED" : "zelmo_intstd round ok");
  return g_failed ? 1 : 0;
}
