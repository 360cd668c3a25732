// zelmo_demo - loads libzelmo_base with dlopen, opens a key handle and runs
// passwords (1/2), record MACs (4/5), file MACs (6/7), data (8/9), files
// (11/12) and MAC-and-encipher (14/15) through zelmo_base and zelmof_base
// with raw base frames, one row per step. A wrong password, a changed
// record and a changed file must be refused.
//
//   zelmo_demo LIBRARY KEYFILE WORKDIR
//
// Exit status 0 only when every step gives its expected result.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zelmo_base.h"

namespace {

using SetKeyfile = int32_t (*)(const char *, zelmo_param **);
using FreeKeyfile = int32_t (*)(zelmo_param *);
using SetEnv = int32_t (*)(int32_t, const char *, char);
using Base = int32_t (*)(zelmo_param *, char *);
using BaseF = int32_t (*)(const char *, char *);

// Filled once by main from dlsym. Demo keeps a reference to it, so it must stay alive, and the
// library stay loaded, for as long as a Demo runs steps.
struct Library {
  SetKeyfile set_keyfile;
  FreeKeyfile free_keyfile;
  SetEnv setenv;
  Base base;
  BaseF basef;
};

// Four groups of 16 characters, 64 in all. Copies take exactly 64 bytes and so leave out the
// terminating null.
const char kBlocks[] =
    "3210456789ABCDEF"
    "FEDCBA9876543210"
    "1032547698BADCFE"
    "A1B2C3D4E5F60718";

// A base frame: header with function, extension, method, key blocks and the
// data length; the data follows.
struct Frame {
  char b[ZELMO_FRAME_SIZE];
  // Data must fit in ZELMO_FRAME_SIZE - 80 bytes, which is not checked here; the longest in this
  // program is the 93 bytes of file_frame.
  Frame(int fn, int ext, int method, const std::string &data) {
    std::memset(b, 0, sizeof b);
    // Frame(4, 1, 2, ...) begins with "040102". The size 7 leaves room for snprintf's null, which
    // lands on b[6] and is overwritten by the key blocks, so this must come before that copy.
    std::snprintf(b, 7, "%02d%02d%02d", fn, ext, method);
    std::memcpy(b + 6, kBlocks, 64);
    std::memcpy(b + 70, "00000", 5);
    set_length(data.size());
    std::memcpy(b + 80, data.data(), data.size());
  }
  void set_length(std::size_t n) {
    char t[8];
    std::snprintf(t, sizeof t, "%05u", static_cast<unsigned>(n));
    // Copies the five digits without the null, which would otherwise overwrite the first data byte
    // at b[80]. A length of 16 is stored as "00016".
    std::memcpy(b + 75, t, 5);
  }
  // After a run this gives the length the library left in the frame. std::stoul throws if the
  // field does not start with a number.
  std::size_t length() const { return std::stoul(std::string(b + 75, 5)); }
  std::string data(std::size_t off, std::size_t n) const { return std::string(b + 80 + off, n); }
};

// Gives exactly n characters: longer text is cut, shorter text is filled with blanks, and an empty
// string becomes n blanks.
std::string pad(const std::string &s, std::size_t n) {
  std::string r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}

std::string digits5(std::size_t n) {
  char t[8];
  std::snprintf(t, sizeof t, "%05u", static_cast<unsigned>(n));
  return t;
}

// A file that cannot be opened reads as an empty string, so the caller notices it only through its
// comparison of the content.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

class Demo {
 public:
  Demo(const Library &lib, zelmo_param *h, const char *keyfile, bool by_path)
      : lib_(lib), h_(h), keyfile_(keyfile), by_path_(by_path) {}

  // The library works on f.b in place, so the reply is read from the same frame. Steps therefore
  // build a new Frame for each call.
  int run(Frame &f) { return by_path_ ? lib_.basef(keyfile_, f.b) : lib_.base(h_, f.b); }

  // Prints one row; counts it as failed when rc differs from expected or
  // check is false.
  void row(const char *group, const char *step, int rc, int expected, bool check = true) {
    bool ok = rc == expected && check;
    std::printf("%-6s %-19s %-44s rc=%-3d expected=%-3d %s\n", group,
                by_path_ ? "zelmof_base" : "zelmo_base", step, rc, expected, ok ? "ok" : "FAILED");
    if (!ok) ++failures;
  }

  int failures = 0;

 private:
  const Library &lib_;
  zelmo_param *h_;
  const char *keyfile_;
  bool by_path_;
};

void passwords(Demo &d) {
  // The eight blanks after the password leave room for the enciphered form, which is read back
  // from offset 8.
  Frame f1(1, 1, 1, std::string("CLAVE123") + std::string(8, ' '));
  int rc = d.run(f1);
  d.row("1/2", "encipher password \"CLAVE123\"", rc, 0);
  std::string stored = f1.data(8, 8);
  std::string verify = std::string(64, '0') + "CLAVE123" + stored;
  // Replaces the 64 zeros with the key blocks, giving 80 bytes of data: blocks at 0, clear
  // password at 64 and stored password at 72.
  std::memcpy(&verify[0], kBlocks, 64);
  Frame f2(2, 1, 1, verify);
  d.row("1/2", "verify the right password", d.run(f2), 0);
  std::string wrong = verify;
  // Changes the last character of the password, so "CLAVE123" becomes "CLAVE124" while the stored
  // form stays the same.
  wrong[64 + 7] = '4';
  Frame f3(2, 1, 1, wrong);
  d.row("1/2", "verify a wrong password (refused)", d.run(f3), 1);
}

void records(Demo &d) {
  // A 40-byte record with its MAC slot at bytes 16-23.
  std::string record = "ACCOUNT 00012345XXXXXXXXAMOUNT 000099.50";
  // Layout: slot position at 0, eight bytes for the MAC at 5, record length "00040" at 13 and the
  // record itself at 18.
  std::string data = digits5(16) + std::string(8, ' ') + digits5(record.size()) + record;
  for (int method = 1; method <= 2; ++method) {
    Frame g(4, 1, method, data);
    int rc = d.run(g);
    std::string sealed = g.data(18, record.size());
    // The MAC must come back twice with the same value: in the record's slot and in the field at
    // offset 5.
    d.row("4/5", method == 1 ? "record MAC, DES, slot at 16" : "record MAC, MD2, slot at 16", rc,
          0, sealed.substr(16, 8) == g.data(5, 8));
    // The field at offset 5 is blank again, so the MAC to verify is present only inside the sealed
    // record.
    std::string check = digits5(16) + std::string(8, ' ') + digits5(record.size()) + sealed;
    Frame v(5, 1, method, check);
    d.row("4/5", "verify the record", d.run(v), 0);
    // Byte 30 of the record is the blank before the amount, outside the slot at 16-23, so the data
    // changes while the MAC stays as it was.
    check[18 + 30] = '8';
    Frame c(5, 1, method, check);
    d.row("4/5", "verify a changed record (refused)", d.run(c), 1);
  }
}

std::string file_frame(const std::string &dir, const std::string &name, const char *position,
                       const std::string &mac) {
  // With a five-digit position this is 93 bytes: directory at 0, name at 60, position at 80 and
  // MAC at 85.
  return pad(dir, 60) + pad(name, 20) + position + pad(mac, 8);
}

void file_macs(Demo &d, const std::string &dir, const std::string &name) {
  std::string path = dir + "/" + name;
  write_file(path, std::string(8, ' ') + "a file whose MAC sits in its first eight bytes\n");
  Frame g(6, 1, 2, file_frame(dir, name, "00000", ""));
  d.row("6/7", "file MAC, MD2, written at position 0", d.run(g), 0);
  Frame v(7, 1, 2, file_frame(dir, name, "00000", ""));
  d.row("6/7", "verify the file", d.run(v), 0);
  std::string content = read_file(path);
  // Byte 20 lies beyond the eight MAC bytes, so this alters the text and leaves the stored MAC
  // alone.
  content[20] ^= 1;
  write_file(path, content);
  Frame c(7, 1, 2, file_frame(dir, name, "00000", ""));
  d.row("6/7", "verify a changed file (refused)", d.run(c), 1);
}

void data(Demo &d) {
  std::string clear = "SIXTEEN BYTES OK";
  // Length, input and 16 zero bytes for the output make 37 bytes; the result is read from offset 5
  // + 16 = 21.
  Frame e(8, 1, 1, digits5(16) + clear + std::string(16, '\0'));
  int rc = d.run(e);
  std::string enciphered = e.data(5 + 16, 16);
  d.row("8/9", "encipher 16 bytes of data", rc, 0, enciphered != clear);
  Frame x(9, 1, 1, digits5(16) + enciphered + std::string(16, '\0'));
  rc = d.run(x);
  d.row("8/9", "decipher them again", rc, 0, x.data(5 + 16, 16) == clear);
}

void files(Demo &d, const std::string &dir, const std::string &name) {
  std::string path = dir + "/" + name;
  // 21 is not a multiple of 8, so the size check also shows that a last partial block is
  // enciphered without making the file longer.
  std::string clear = "twenty-one bytes: end";
  write_file(path, clear);
  Frame e(11, 1, 1, pad(dir, 60) + pad(name, 20));
  int rc = d.run(e);
  std::string enciphered = read_file(path);
  d.row("11/12", "encipher a 21-byte file in place", rc, 0,
        enciphered.size() == clear.size() && enciphered != clear);
  Frame x(12, 1, 1, pad(dir, 60) + pad(name, 20));
  rc = d.run(x);
  d.row("11/12", "decipher it into name.ucf", rc, 0, read_file(path + ".ucf") == clear);
}

void sealed_records(Demo &d) {
  std::string record = std::string("PAY") + std::string(5, '\0');
  Frame s(14, 1, 1, record);
  int rc = d.run(s);
  // The reply is longer than the 8 bytes sent, so its length is taken from the frame and decides
  // how much goes into the next call.
  std::size_t m = s.length();
  d.row("14/15", "MAC and encipher an 8-byte record", rc, 0, m == 24);
  Frame o(15, 1, 1, s.data(0, m));
  rc = d.run(o);
  d.row("14/15", "decipher and verify it", rc, 0, o.length() == 8 && o.data(0, 8) == record);
  std::string changed = s.data(0, m);
  changed[m - 1] ^= 1;
  Frame c(15, 1, 1, changed);
  rc = d.run(c);
  // A refusal must also set the length to zero, so the frame reports no deciphered data along with
  // rc 1.
  d.row("14/15", "decipher a changed record (refused)", rc, 1, c.length() == 0);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zelmo_demo LIBRARY KEYFILE WORKDIR\n");
    return 2;
  }
  // RTLD_NOW resolves all undefined functions here, so a missing dependency is reported at once
  // and not in the middle of a step.
  void *so = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!so) {
    std::fprintf(stderr, "zelmo_demo: %s\n", dlerror());
    return 1;
  }
  Library lib;
  lib.set_keyfile = reinterpret_cast<SetKeyfile>(dlsym(so, "zelmo_set_keyfileb"));
  lib.free_keyfile = reinterpret_cast<FreeKeyfile>(dlsym(so, "zelmo_free_keyfileb"));
  lib.setenv = reinterpret_cast<SetEnv>(dlsym(so, "zelmo_setenvb"));
  lib.base = reinterpret_cast<Base>(dlsym(so, "zelmo_base"));
  lib.basef = reinterpret_cast<BaseF>(dlsym(so, "zelmof_base"));
  if (!lib.set_keyfile || !lib.free_keyfile || !lib.setenv || !lib.base || !lib.basef) {
    std::fprintf(stderr, "zelmo_demo: %s lacks an export\n", argv[1]);
    return 1;
  }
  const char *keyfile = argv[2];
  // Frames carry a directory of at most 60 characters without spaces:
  // a longer work directory is reached as the current one.
  std::string dir = argv[3];
  if (dir.size() > 60 || dir.find(' ') != std::string::npos) {
    if (chdir(dir.c_str()) != 0) {
      std::fprintf(stderr, "zelmo_demo: cannot enter %s\n", dir.c_str());
      return 1;
    }
    dir = ".";
  }
  int failures = 0;
  // Done before the key file is opened. A failure prints no row but still counts towards the exit
  // status.
  if (lib.setenv(0, dir.c_str(), 'I') != 0) ++failures;
  zelmo_param *h = nullptr;
  int rc = lib.set_keyfile(keyfile, &h);
  std::printf("%-6s %-19s %-44s rc=%-3d expected=%-3d %s\n", "key", "zelmo_set_keyfileb",
              "open a handle on the key file", rc, 0, rc == 0 ? "ok" : "FAILED");
  if (rc != 0) return 1;
  // Runs every step twice, first through the handle and then through the key file's path. The tag
  // gives each pass its own work files.
  for (int by_path = 0; by_path <= 1; ++by_path) {
    Demo d(lib, h, keyfile, by_path != 0);
    std::string tag = by_path ? "f" : "h";
    passwords(d);
    records(d);
    file_macs(d, dir, "mac_" + tag + ".dat");
    data(d);
    files(d, dir, "file_" + tag + ".dat");
    sealed_records(d);
    failures += d.failures;
  }
  // The handle is released only after both passes, and the library closed after that, since the
  // function pointers are invalid once it is unloaded.
  rc = lib.free_keyfile(h);
  std::printf("%-6s %-19s %-44s rc=%-3d expected=%-3d %s\n", "key", "zelmo_free_keyfileb",
              "release the handle", rc, 0, rc == 0 ? "ok" : "FAILED");
  if (rc != 0) ++failures;
  dlclose(so);
  std::printf("%d step(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
