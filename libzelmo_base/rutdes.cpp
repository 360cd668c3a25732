// rutdes.cpp - the software security module: the twenty two-letter
// commands, their answers and the check of an answer against its command.
//
// Every field is taken through Command::field(), which refuses a field that
// runs past the command's length; a length or position that is not five
// digits, or data whose answer would not fit, is refused the same way with
// status ZELMO_ERR_SM_COMMAND and a log line.
#include "rutdes.h"

#include <cstdio>
#include <cstring>

#include "des_mac.h"
#include "md2.h"
#include "platform.h"
#include "sm_files.h"
#include "zel_log.h"

namespace zelmo {

namespace {

// Status of an unknown command (rut_seg_bad).
constexpr int kUnknown = 15;
constexpr std::size_t kStatusOnly = 8;
constexpr char kTempOutput[] = "kuvobtmp.xlt";

// One command being executed: its bytes, local keys and answer.
struct Command {
  const char *bytes;
  std::size_t len;
  const unsigned char *lmk;
  const unsigned char *lmk2;
  char *answer;
  std::size_t cap;
  InputReader &reads;  // how ZG, ZI and ZK read their input file
  std::size_t answer_len = kStatusOnly;

  // The width bytes at off, or nullptr when they run past the command.
  const char *field(std::size_t off, std::size_t width) const {
    return off <= len && width <= len - off ? bytes + off : nullptr;
  }
  // Five decimal digits at off; false when missing or not digits.
  bool number5(std::size_t off, long *out) const {
    const char *f = field(off, 5);
    if (!f) return false;
    long v = 0;
    for (int i = 0; i < 5; ++i) {
      if (f[i] < '0' || f[i] > '9') return false;
      v = v * 10 + (f[i] - '0');
    }
    *out = v;
    return true;
  }
  // A MAC position: five digits, or "XXXXX" for none (kNoPosition).
  bool position(std::size_t off, long *out) const {
    const char *f = field(off, 5);
    if (f && std::memcmp(f, "XXXXX", 5) == 0) {
      *out = kNoPosition;
      return true;
    }
    return number5(off, out);
  }
  // Key from the key field at off under LMK (or LMK2).
  bool key(std::size_t off, des_core::Subkeys *ks, bool second = false) const {
    const char *f = field(off, 16);
    if (!f) return false;
    key_from_field(f, second ? lmk2 : lmk, ks);
    return true;
  }
  // Writes n result bytes at answer offset off.
  bool put(std::size_t off, const void *data, std::size_t n) {
    if (off > cap || n > cap - off) return false;
    std::memcpy(answer + off, data, n);
    if (off + n > answer_len) answer_len = off + n;
    return true;
  }
};

// Wipes the schedules of a command's keys at the end of its scope.
struct Keys {
  des_core::Subkeys a, b, g;
  ~Keys() { platform::secure_zero(this, sizeof *this); }
};

struct Block8 {
  unsigned char b[8];
  ~Block8() { platform::secure_zero(b, sizeof b); }
};

void E(const des_core::Subkeys &k, unsigned char *x) { des_core::encrypt_block(k, x, x); }
void D(const des_core::Subkeys &k, unsigned char *x) { des_core::decrypt_block(k, x, x); }

bool copy8(const Command &c, std::size_t off, unsigned char *out) {
  const char *f = c.field(off, 8);
  if (!f) return false;
  std::memcpy(out, f, 8);
  return true;
}

// D(K(B), E(K(A), x)): the password transform of BW, DU, DW and JU.
void password_transform(const Keys &k, unsigned char *x) {
  E(k.a, x);
  D(k.b, x);
}

// R back into the frame at offset 8.
int put_result(Command &c, const Block8 &r) {
  return c.put(8, r.b, 8) ? ZELMO_OK : ZELMO_ERR_SM_COMMAND;
}

// R against the stored value.
int verify_result(const Block8 &r, const Block8 &stored) {
  return std::memcmp(r.b, stored.b, 8) == 0 ? ZELMO_OK : ZELMO_VERIFY_FAILED;
}

// BW: R = D(K(B), E(K(A), password)).
int cmd_bw(Command &c) {
  Keys k;
  Block8 r;
  if (!copy8(c, 6, r.b) || !c.key(14, &k.a) || !c.key(30, &k.b)) return ZELMO_ERR_SM_COMMAND;
  password_transform(k, r.b);
  return put_result(c, r);
}

// BU: R = E(K(A), data).
int cmd_bu(Command &c) {
  Keys k;
  Block8 r;
  if (!copy8(c, 6, r.b) || !c.key(14, &k.a)) return ZELMO_ERR_SM_COMMAND;
  E(k.a, r.b);
  return put_result(c, r);
}

// DU: D(K(B), E(K(A), password)) compared with the stored value.
int cmd_du(Command &c) {
  Keys k;
  Block8 r, stored;
  if (!copy8(c, 6, r.b) || !copy8(c, 14, stored.b) || !c.key(22, &k.a) || !c.key(38, &k.b))
    return ZELMO_ERR_SM_COMMAND;
  password_transform(k, r.b);
  return verify_result(r, stored);
}

// DW: D(K(B), E(K(A), D(K2(G), value))) compared with the stored value.
int cmd_dw(Command &c) {
  Keys k;
  Block8 r, stored;
  if (!copy8(c, 6, r.b) || !copy8(c, 14, stored.b) || !c.key(22, &k.a) || !c.key(38, &k.b) ||
      !c.key(54, &k.g, true))
    return ZELMO_ERR_SM_COMMAND;
  D(k.g, r.b);
  password_transform(k, r.b);
  return verify_result(r, stored);
}

// The fields of JW and JU: the value, the keys A and B under the LMK and
// G under the second LMK.
bool read_value_and_keys(const Command &c, Keys *k, Block8 *r) {
  return copy8(c, 6, r->b) && c.key(14, &k->a) && c.key(30, &k->b) && c.key(46, &k->g, true);
}

// JW: R = E(K2(G), D(K(A), E(K(B), stored value))).
int cmd_jw(Command &c) {
  Keys k;
  Block8 r;
  if (!read_value_and_keys(c, &k, &r)) return ZELMO_ERR_SM_COMMAND;
  E(k.b, r.b);
  D(k.a, r.b);
  E(k.g, r.b);
  return put_result(c, r);
}

// JU: R = D(K(B), E(K(A), D(K2(G), value))).
int cmd_ju(Command &c) {
  Keys k;
  Block8 r;
  if (!read_value_and_keys(c, &k, &r)) return ZELMO_ERR_SM_COMMAND;
  D(k.g, r.b);
  password_transform(k, r.b);
  return put_result(c, r);
}

// The DES MAC of the n hexadecimal characters at text_off. Only MA (log_mac)
// logs the length and the MAC: MC's log would otherwise hand out the right
// MAC for whatever data it is asked to check.
bool text_mac(const Command &c, std::size_t key_off, std::size_t len_off, std::size_t text_off,
              bool log_mac, char mac[9]) {
  Keys k;
  long n;
  if (!c.key(key_off, &k.a) || !c.number5(len_off, &n)) return false;
  const char *text = c.field(text_off, static_cast<std::size_t>(n));
  if (!text) return false;
  if (log_mac) ZLOGF('D', "arma_trama_mac_ms", "arma_trama_mac_ms: len[%d]", static_cast<int>(n));
  genera_mac(k.a, text, static_cast<std::size_t>(n), mac);
  if (log_mac) ZLOGF('D', "arma_trama_mac_ms", "la mac  es [%s]", mac);
  return true;
}

int cmd_ma(Command &c) {
  char mac[9];
  if (!text_mac(c, 6, 22, 27, true, mac)) return ZELMO_ERR_SM_COMMAND;
  return c.put(8, mac, 8) ? ZELMO_OK : ZELMO_ERR_SM_COMMAND;
}

int cmd_mc(Command &c) {
  char mac[9];
  const char *given = c.field(22, 8);
  if (!given || !text_mac(c, 6, 30, 35, false, mac)) return ZELMO_ERR_SM_COMMAND;
  return std::memcmp(mac, given, 8) == 0 ? ZELMO_OK : ZELMO_VERIFY_FAILED;
}

// MD2's substitution table from the 256-byte table field at off: bytes
// 20-27 and 200-207 deciphered under LMK, then every entry replaced by its
// stable rank, so that the table is a permutation of 0-255 whatever the
// field holds (a field that is one already is used as it is). Wiped at the
// end of its scope.
struct Table {
  unsigned char t[256];
  ~Table() { platform::secure_zero(t, sizeof t); }
  bool load(const Command &c, std::size_t off) {
    const char *f = c.field(off, 256);
    if (!f) return false;
    unsigned char field[256];
    std::memcpy(field, f, 256);
    des_core::Subkeys lk;
    des_core::key_schedule(c.lmk, &lk);
    D(lk, field + 20);
    D(lk, field + 200);
    platform::secure_zero(&lk, sizeof lk);
    md2_rank_table(field, t);
    platform::secure_zero(field, sizeof field);
    return true;
  }
};

// The keyed MD2 MAC of the n bytes at data_off.
bool data_md2(const Command &c, std::size_t len_off, std::size_t data_off, unsigned char mac[8]) {
  Table table;
  long n;
  if (!table.load(c, 6) || !c.number5(len_off, &n)) return false;
  const char *data = c.field(data_off, static_cast<std::size_t>(n));
  if (!data) return false;
  Md2 md2(table.t);
  md2.update(reinterpret_cast<const unsigned char *>(data), static_cast<std::size_t>(n));
  unsigned char digest[16];
  md2.final(digest);
  std::memcpy(mac, digest, 8);
  platform::secure_zero(digest, sizeof digest);
  return true;
}

int cmd_mm(Command &c) {
  unsigned char mac[8];
  if (!data_md2(c, 262, 267, mac)) return ZELMO_ERR_SM_COMMAND;
  return c.put(8, mac, 8) ? ZELMO_OK : ZELMO_ERR_SM_COMMAND;
}

int cmd_mo(Command &c) {
  unsigned char mac[8];
  const char *given = c.field(262, 8);
  if (!given || !data_md2(c, 270, 275, mac)) return ZELMO_ERR_SM_COMMAND;
  ZLOGF('I', "modulo_seguridad", "PASE 1");
  return std::memcmp(mac, given, 8) == 0 ? ZELMO_OK : ZELMO_VERIFY_FAILED;
}

// The steps the four file MAC commands share: path, open, size, position.
struct MacFile {
  platform::File f;
  char path[kFilePathSize];
  std::int64_t size = 0;
  long position = kNoPosition;

  // 0, ZELMO_ERR_SM_COMMAND or a file error. The log names the MAC routine of the
  // method. Only a MAC to be written into the file (generate, with a
  // position) opens it for writing, and then never through a link at its
  // name (ZELMO_ERR_FILE_OPEN); every other case only reads it.
  int open(const Command &c, std::size_t path_off, std::size_t pos_off, bool md2, bool generate) {
    const char *func = md2 ? "genera_mac_file_md2" : "genera_mac_file";
    const char *pf = c.field(path_off, kPathFieldLen);
    const char *nf = c.field(path_off + kPathFieldLen, kNameFieldLen);
    if (!pf || !nf || !c.position(pos_off, &position)) return ZELMO_ERR_SM_COMMAND;
    if (build_file_path(pf, nf, path) != 0) {
      ZLOGF('E', func, "Nombre de archivo vacio");
      return ZELMO_ERR_FILE_NAME;
    }
    const bool write = generate && position != kNoPosition;
    if (!f.open(path, write ? platform::File::kReadWrite : platform::File::kRead)) {
      ZLOGF('E', func, "error al abrir el archivo %s\n", path);
      return ZELMO_ERR_FILE_OPEN;
    }
    size = f.size();
    if (size < 0) {
      ZLOGF('E', func, " Size error [%d] ", platform::last_error());
      return ZELMO_ERR_FILE_READ;
    }
    if (md2) ZLOGF('D', func, " lenfile[%ld] ", static_cast<long>(size));
    if (position != kNoPosition && (size < position + 8 || size < 9)) {
      ZLOGF('E', func, "Posicion de MAC[%ld] fuera del archivo de [%ld] bytes", position,
           static_cast<long>(size));
      return ZELMO_ERR_FILE_MAC_POSITION;
    }
    return ZELMO_OK;
  }
};

// The end of MU / MW and MQ / MS with the file's MAC: generation writes it
// at the MAC position (when there is one) and answers it; verification
// compares it with the MAC stored at that position, or else the given one.
int write_or_check_mac(Command &c, MacFile &mf, bool verify, const char *given,
                       const unsigned char *mac) {
  if (!verify) {
    if (mf.position != kNoPosition) {
      int rc = set_mac_file(mf.f, mac, mf.position);
      if (rc != 0) return rc;
    }
    return c.put(8, mac, 8) ? ZELMO_OK : ZELMO_ERR_SM_COMMAND;
  }
  unsigned char stored[8];
  if (mf.position != kNoPosition) {
    int rc = get_mac_file(mf.f, stored, mf.position);
    if (rc != 0) return rc;
  } else {
    std::memcpy(stored, given, 8);
  }
  return std::memcmp(mac, stored, 8) == 0 ? ZELMO_OK : ZELMO_VERIFY_FAILED;
}

// MU / MW: the DES MAC of a file. MU writes it at the position; MW compares
// it with the file's MAC at the position, or the given one.
int file_des_mac(Command &c, bool verify) {
  Keys k;
  MacFile mf;
  if (!c.key(6, &k.a)) return ZELMO_ERR_SM_COMMAND;
  const char *given = verify ? c.field(107, 8) : nullptr;
  if (verify && !given) return ZELMO_ERR_SM_COMMAND;
  int rc = mf.open(c, 22, 102, false, !verify);
  if (rc != 0) return rc;
  char mac[9];
  rc = genera_mac_file(k.a, mf.f, mf.size, mf.position, mac);
  if (rc != 0) return rc;
  return write_or_check_mac(c, mf, verify, given, reinterpret_cast<const unsigned char *>(mac));
}

// MQ / MS: the keyed MD2 MAC of a file, as MU / MW.
int file_md2_mac(Command &c, bool verify) {
  Table table;
  MacFile mf;
  if (!table.load(c, 6)) return ZELMO_ERR_SM_COMMAND;
  const char *given = verify ? c.field(347, 8) : nullptr;
  if (verify && !given) return ZELMO_ERR_SM_COMMAND;
  int rc = mf.open(c, 262, 342, true, !verify);
  if (rc != 0) return rc;
  unsigned char mac[8];
  rc = genera_mac_file_md2(table.t, mf.f, mf.size, mf.position, mac);
  if (rc != 0) return rc;
  return write_or_check_mac(c, mf, verify, given, mac);
}

int cmd_mu(Command &c) { return file_des_mac(c, false); }
int cmd_mw(Command &c) { return file_des_mac(c, true); }
int cmd_mq(Command &c) { return file_md2_mac(c, false); }
int cmd_ms(Command &c) { return file_md2_mac(c, true); }

enum class Ecb { kEncrypt, kDecrypt, kTranslate };

// ZA / ZC / ZE: the length's first four characters at 8, the result at 12;
// the bytes of a final partial block stay zero.
int ecb_command(Command &c, Ecb how) {
  Keys k;
  std::size_t len_off = how == Ecb::kTranslate ? 38 : 22;
  long n;
  if (!c.key(6, &k.a) || (how == Ecb::kTranslate && !c.key(22, &k.b, true)) ||
      !c.number5(len_off, &n))
    return ZELMO_ERR_SM_COMMAND;
  const char *data = c.field(len_off + 5, static_cast<std::size_t>(n));
  std::size_t un = static_cast<std::size_t>(n);
  if (!data || 12 > c.cap || un > c.cap - 12) return ZELMO_ERR_SM_COMMAND;
  c.put(8, c.bytes + len_off, 4);
  unsigned char *out = reinterpret_cast<unsigned char *>(c.answer + 12);
  const unsigned char *in = reinterpret_cast<const unsigned char *>(data);
  std::size_t whole = un / 8 * 8;
  std::memset(out, 0, un);
  switch (how) {
    case Ecb::kEncrypt:
      ecb_encrypt(k.a, in, out, whole);
      break;
    case Ecb::kDecrypt:
      ecb_decrypt(k.a, in, out, whole);
      break;
    case Ecb::kTranslate:
      ecb_decrypt(k.a, in, out, whole);
      ecb_encrypt(k.b, out, out, whole);
      break;
  }
  c.answer_len = 12 + un;
  return ZELMO_OK;
}

int cmd_za(Command &c) { return ecb_command(c, Ecb::kEncrypt); }
int cmd_zc(Command &c) { return ecb_command(c, Ecb::kDecrypt); }
int cmd_ze(Command &c) { return ecb_command(c, Ecb::kTranslate); }

// The file of a ZG / ZI / ZK command.
int file_path(const Command &c, std::size_t off, char path[kFilePathSize]) {
  const char *pf = c.field(off, kPathFieldLen);
  const char *nf = c.field(off + kPathFieldLen, kNameFieldLen);
  if (!pf || !nf) return ZELMO_ERR_SM_COMMAND;
  if (build_file_path(pf, nf, path) != 0) {
    ZLOGF('E', "modulo_seguridad", "Nombre de archivo vacio");
    return ZELMO_ERR_FILE_NAME;
  }
  return ZELMO_OK;
}

// ZG / ZI: one key at 6, the file after it.
int one_key_file(Command &c, int (*run)(const des_core::Subkeys &, const char *, InputReader &)) {
  Keys k;
  char path[kFilePathSize];
  if (!c.key(6, &k.a)) return ZELMO_ERR_SM_COMMAND;
  int rc = file_path(c, 22, path);
  return rc != 0 ? rc : run(k.a, path, c.reads);
}

int cmd_zg(Command &c) { return one_key_file(c, encripfile); }
int cmd_zi(Command &c) { return one_key_file(c, decrypfile); }

int cmd_zk(Command &c) {
  Keys k;
  char path[kFilePathSize];
  if (!c.key(6, &k.a) || !c.key(22, &k.b, true)) return ZELMO_ERR_SM_COMMAND;
  int rc = file_path(c, 38, path);
  return rc != 0 ? rc : decryp_encrypfile(k.a, k.b, path, kTempOutput, c.reads);
}

struct CommandEntry {
  char code[3];
  char answer[3];
  int (*run)(Command &);
};

const CommandEntry kCommands[] = {
    {"BW", "BX", cmd_bw}, {"BU", "BV", cmd_bu}, {"DU", "DV", cmd_du}, {"DW", "DX", cmd_dw},
    {"JW", "JX", cmd_jw}, {"JU", "JV", cmd_ju}, {"MA", "MB", cmd_ma}, {"MC", "MD", cmd_mc},
    {"MM", "MN", cmd_mm}, {"MO", "MP", cmd_mo}, {"MQ", "MR", cmd_mq}, {"MS", "MT", cmd_ms},
    {"MU", "MV", cmd_mu}, {"MW", "MX", cmd_mw}, {"ZA", "ZB", cmd_za}, {"ZC", "ZD", cmd_zc},
    {"ZE", "ZF", cmd_ze}, {"ZG", "ZH", cmd_zg}, {"ZI", "ZJ", cmd_zi}, {"ZK", "ZL", cmd_zk},
};

const CommandEntry *find_command(const char *code) {
  for (const CommandEntry &e : kCommands)
    if (e.code[0] == code[0] && e.code[1] == code[1]) return &e;
  return nullptr;
}

void put_status(char *answer, int status) {
  char st[4];
  std::snprintf(st, sizeof st, "%02d", status % 100);
  std::memcpy(answer + 6, st, 2);
}

}  // namespace

// rut_seg_bad answers an unknown command with its name, its code unchanged
// and status 15.
int rut_seg_bad(char *answer, const char *command, std::size_t command_len) {
  char header[7] = "      ";
  std::memcpy(header, command, command_len < 6 ? command_len : 6);
  ZLOG('E', "rut_seg_bad : error, msg.header [%s] no soportado", header);
  std::memcpy(answer, header, 6);
  put_status(answer, kUnknown);
  return static_cast<int>(kStatusOnly);
}

int modulo_seguridad(char *answer, std::size_t answer_cap, const char *command,
                     std::size_t command_len, const unsigned char lmk[8],
                     const unsigned char lmk2[8]) {
  return modulo_seguridad(answer, answer_cap, command, command_len, lmk, lmk2, file_reads());
}

int modulo_seguridad(char *answer, std::size_t answer_cap, const char *command,
                     std::size_t command_len, const unsigned char lmk[8],
                     const unsigned char lmk2[8], InputReader &reads) {
  if (!answer || answer_cap < kStatusOnly) return 0;
  std::memset(answer, 0, answer_cap);
  if (!command || command_len < 6) return rut_seg_bad(answer, command ? command : "", command ? command_len : 0);
  ZLOGF('D', "modulo_seguridad", "comando[%.2s]", command + 4);
  const CommandEntry *e = find_command(command + 4);
  if (!e) return rut_seg_bad(answer, command, command_len);

  Command c{command, command_len, lmk, lmk2, answer, answer_cap, reads};
  int status = e->run(c);
  if (status == ZELMO_ERR_SM_COMMAND) {
    ZLOGF('E', "modulo_seguridad", "comando[%.2s] con campos que exceden su longitud[%lu]",
          command + 4, static_cast<unsigned long>(command_len));
    std::memset(answer, 0, answer_cap);
    c.answer_len = kStatusOnly;
  } else if (status != 0) {
    // A failed command carries no result.
    std::memset(answer + kStatusOnly, 0, answer_cap - kStatusOnly);
    c.answer_len = kStatusOnly;
  }
  std::memcpy(answer, command, 4);
  std::memcpy(answer + 4, e->answer, 2);
  put_status(answer, status);
  return static_cast<int>(c.answer_len);
}

int check_rcv_seg(const char *command, const char *answer) {
  if (std::memcmp(command, answer, 4) != 0) return ZELMO_ERR_ANSWER_NAME;
  const CommandEntry *e = find_command(command + 4);
  if (!e || std::memcmp(answer + 4, e->answer, 2) != 0) return ZELMO_ERR_ANSWER_CODE;
  unsigned char h = static_cast<unsigned char>(answer[6]);
  unsigned char l = static_cast<unsigned char>(answer[7]);
  if (h < '0' || h > '9' || l < '0' || l > '9') return ZELMO_ERR_ANSWER_CODE;
  return (h - '0') * 10 + (l - '0');
}

}  // namespace zelmo
