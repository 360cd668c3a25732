// mac_functions.cpp - functions 4 to 7: MACs over a record in the frame and
// over a named file, by DES MAC (method 1) or keyed MD2 (method 2).
#include <cstring>

#include "functions.h"
#include "zel_log.h"

namespace zelmo {

namespace {

// Record frame (data offsets).
constexpr std::size_t kRecPosition = 0;  // 5: position or "XXXXX"
constexpr std::size_t kRecMac = 5;       // 8
constexpr std::size_t kRecLength = 13;   // 5
constexpr std::size_t kRecord = 18;      // n
constexpr std::size_t kRecordMax = frame::kDataMax - kRecord;

// File frame (data offsets).
constexpr std::size_t kFilePath = 0;       // 60
constexpr std::size_t kFileName = 60;      // 20
constexpr std::size_t kFilePosition = 80;  // 5
constexpr std::size_t kFileMac = 85;       // 8
constexpr std::size_t kPathLen = 60;
constexpr std::size_t kNameLen = 20;

// The MAC input of a record: the record without its MAC slot.
struct RecordInput {
  Secret<frame::kDataMax> bytes;
  std::size_t len = 0;
  int position = -1;
};

// Steps shared by functions 4 and 5: blocks, local key, position, record
// length and MAC input.
int prepare_record(Request &r, Blocks *blocks, Secret<8> *lmk, RecordInput *in) {
  int rc = header_blocks(r, blocks);
  if (rc) return rc;
  rc = get_maekey(blocks->v, r.ext, r.master, lmk->v);
  if (rc) {
    ZLOGF('E', r.name, "get_maekey retorna rpta[%d]", rc);
    return rc;
  }
  const char *d = r.data();
  int n = read_digits(d + kRecLength, 5);
  if (n < 0 || static_cast<std::size_t>(n) > kRecordMax) {
    ZLOGF('E', r.name, "Longitud del registro invalida, maximo[%d]", static_cast<int>(kRecordMax));
    return ZELMO_ERR_LENGTH;
  }
  // A record length that runs past the data the frame carries would MAC
  // zero bytes the caller never sent.
  if (kRecord + static_cast<std::size_t>(n) > static_cast<std::size_t>(r.frame.length())) {
    ZLOGF('E', r.name, "Longitud del registro[%d] excede la trama de data[%d]", n, r.frame.length());
    return ZELMO_ERR_LENGTH;
  }
  ZLOGF('D', r.name, "Longitud del offset[%d]", n);
  if (read_position(d + kRecPosition, &in->position) != 0 ||
      (in->position >= 0 && n < in->position + 8)) {
    ZLOGF('E', r.name, "ERROR en el offset");
    return ZELMO_ERR_MAC_POSITION;
  }
  const unsigned char *rec = reinterpret_cast<const unsigned char *>(d + kRecord);
  std::size_t len = static_cast<std::size_t>(n);
  if (in->position < 0) {
    std::memcpy(in->bytes.v, rec, len);
    in->len = len;
  } else {
    std::size_t p = static_cast<std::size_t>(in->position);
    std::memcpy(in->bytes.v, rec, p);
    std::memcpy(in->bytes.v + p, rec + p + 8, len - p - 8);
    in->len = len - 8;
  }
  return ZELMO_OK;
}

// The command name of a MAC function by method; null for a method other
// than 1 (DES) and 2 (keyed MD2).
const char *by_method(int method, const char *des, const char *md2) {
  return method == 1 ? des : method == 2 ? md2 : nullptr;
}

// Puts the MAC key of the request's method into cmd: the DES key field
// (method 1) or the MD2 table (method 2). A failed lookup gives its code,
// logged under the lookup's name when log is set.
int put_mac_key(Request &r, const Blocks &blocks, bool log, Command *cmd) {
  if (r.method == 1) {
    Secret<16> mk;
    int rc = get_mackey(blocks.v, r.ext, r.master, mk.v);
    if (rc) {
      if (log) ZLOGF('D', r.name, "get_mackey return rpta[%d]", rc);
      return rc;
    }
    cmd->bytes(mk.v, 16);
  } else {
    Secret<256> table;
    int rc = get_mackey_md2(blocks.v, r.ext, r.master, table.v);
    if (rc) {
      if (log) ZLOGF('D', r.name, "get_mackey_md2 return rpta[%d]", rc);
      return rc;
    }
    cmd->bytes(table.v, 256);
  }
  return ZELMO_OK;
}

// Fills a record MAC command: the DES key field and hexadecimal text
// (method 1), or the MD2 table and the raw bytes (method 2); mac is null
// for generation.
int fill_record_command(Request &r, const Blocks &blocks, const RecordInput &in, const char *mac,
                        Command *cmd) {
  int rc = put_mac_key(r, blocks, false, cmd);
  if (rc) return rc;
  if (mac) cmd->bytes(mac, 8);
  if (r.method == 1)
    cmd->len5(2 * in.len).hex(in.bytes.v, in.len);
  else
    cmd->len5(in.len).bytes(in.bytes.v, in.len);
  return ZELMO_OK;
}

}  // namespace

int genera_mac_registro(Request &r) {
  Blocks blocks;
  Secret<8> lmk;
  RecordInput in;
  int rc = prepare_record(r, &blocks, &lmk, &in);
  if (rc) return rc;
  ZLOGF('D', r.name, "metodo[%d] lentmp[%d]", r.method, static_cast<int>(in.len));
  const char *name = by_method(r.method, "gmacMA", "gmacMM");
  if (!name) return ZELMO_ERR_METHOD;
  Command cmd(name);
  if ((rc = fill_record_command(r, blocks, in, nullptr, &cmd))) return rc;
  Answer ans;
  rc = run_command(cmd, lmk.v, nullptr, &ans);
  if (rc) return rc;
  char *d = r.data();
  std::memcpy(d + kRecMac, ans.result(kAnswerResult), 8);
  if (in.position >= 0)
    std::memcpy(d + kRecord + static_cast<std::size_t>(in.position), ans.result(kAnswerResult), 8);
  return ZELMO_OK;
}

int valida_mac_registro(Request &r) {
  Blocks blocks;
  Secret<8> lmk;
  RecordInput in;
  int rc = prepare_record(r, &blocks, &lmk, &in);
  if (rc) return rc;
  const char *d = r.data();
  const char *mac = in.position >= 0 ? d + kRecord + static_cast<std::size_t>(in.position)
                                     : d + kRecMac;
  const char *name = by_method(r.method, "vmacMC", "gmacMO");
  if (!name) return ZELMO_ERR_METHOD;
  Command cmd(name);
  if ((rc = fill_record_command(r, blocks, in, mac, &cmd))) return rc;
  Answer ans;
  return run_command(cmd, lmk.v, nullptr, &ans);
}

namespace {

// Functions 6 and 7: the file MAC command of the method, run under the local
// key computed over the frame's first 64 bytes. check is true for 7, which
// also sends the MAC at data offset 85.
int file_mac(Request &r, bool check, Answer *ans) {
  Blocks blocks;
  int rc = header_blocks(r, &blocks);
  if (rc) return rc;
  // File MACs already stored depend on this key: it is computed over the
  // frame's first 64 bytes, not over the key blocks.
  Blocks head;
  std::memcpy(head.v, r.frame.header(), kBlocksLen);
  Secret<8> lmk;
  rc = get_maekey(head.v, r.ext, r.master, lmk.v);
  if (rc) {
    ZLOGF('E', r.name, "get_maekey retorna rpta[%d]", rc);
    return rc;
  }
  const char *d = r.data();
  int pos = -1;
  if (read_position(d + kFilePosition, &pos) != 0) {
    ZLOGF('E', r.name, "ERROR en el offset");
    return ZELMO_ERR_MAC_POSITION;
  }
  char position[6];
  if (pos < 0)
    std::memcpy(position, "XXXXX", 5);
  else
    std::memcpy(position, d + kFilePosition, 5);

  const char *name = check ? by_method(r.method, "vmafMW", "vmafMS")
                           : by_method(r.method, "gmafMU", "gmafMQ");
  if (!name) return ZELMO_ERR_METHOD;
  Command cmd(name);
  rc = put_mac_key(r, blocks, true, &cmd);
  if (rc) return rc;
  cmd.bytes(d + kFilePath, kPathLen).bytes(d + kFileName, kNameLen).bytes(position, 5);
  if (check) cmd.bytes(d + kFileMac, 8);
  rc = run_command(cmd, lmk.v, nullptr, ans);
  if (rc) ZLOGF('D', r.name, "check_rcv_seg return rpta[%d]", rc);
  return rc;
}

}  // namespace

int genera_mac_archivo(Request &r) {
  Answer ans;
  int rc = file_mac(r, false, &ans);
  if (rc) return rc;
  std::memcpy(r.data() + kFileMac, ans.result(kAnswerResult), 8);
  ZLOGF('D', r.name, "MAC obtenido satisfactoriamente");
  return ZELMO_OK;
}

int valida_mac_archivo(Request &r) {
  Answer ans;
  return file_mac(r, true, &ans);
}

}  // namespace zelmo
