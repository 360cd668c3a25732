// crypt_functions.cpp - functions 1 to 3 (passwords), 8 to 10 (data in the
// frame), 11 to 13 (files) and 14, 15 (MAC and encipher a record).
#include <cstring>

#include "functions.h"
#include "zel_log.h"

namespace zelmo {

namespace {


// Functions 1 to 3 (data offsets).
constexpr std::size_t kPassword = 0;       // 1: 8
constexpr std::size_t kPasswordOut = 8;    // 1: 8
constexpr std::size_t kValue = 64;         // 2, 3: 8
constexpr std::size_t kStored = 72;        // 2: 8 in; 3: 8 out

// Functions 8, 9 (offset 0) and 10 (offset 64): length L, L bytes, result.
constexpr std::size_t kDataAt = 0;
constexpr std::size_t kDataAtNew = 64;

// Functions 11, 12 (offset 0) and 13 (offset 64): path 60, name 20.
constexpr std::size_t kPathLen = 60;
constexpr std::size_t kNameLen = 20;

int maekey(const Request &r, const unsigned char *blocks, int mode, Secret<8> *lmk) {
  int rc = get_maekey(blocks, mode, r.master, lmk->v);
  if (rc) ZLOGF('E', r.name, "get_maekey retorna rpta[%d]", rc);
  return rc;
}

// The keys of a re-encipherment (functions 10 and 13): the first key under
// lmk, the second under lmk2. Extension 1 takes data under the header data
// key to the new blocks' input key; extension 2 the other way, with the
// header's local key in mode 2.
struct Rekey {
  Secret<8> lmk, lmk2;
  Secret<16> first, second;
};

int rekey_keys(Request &r, Rekey *k) {
  Blocks header, fresh;
  int rc;
  if (r.ext == 1) {
    if ((rc = header_blocks(r, &header))) return rc;
    if ((rc = maekey(r, header.v, 1, &k->lmk))) return rc;
    get_datakey(header.v, r.master, k->first.v);
    if ((rc = new_blocks(r, &fresh))) return rc;
    if ((rc = maekey(r, fresh.v, 2, &k->lmk2))) return rc;
    get_mkeyiwk(fresh.v, k->second.v);
    return ZELMO_OK;
  }
  if (r.ext == 2) {
    if ((rc = new_blocks(r, &fresh))) return rc;
    if ((rc = maekey(r, fresh.v, 2, &k->lmk))) return rc;
    get_mkeyiwk(fresh.v, k->first.v);
    if ((rc = header_blocks(r, &header))) return rc;
    if ((rc = maekey(r, header.v, 2, &k->lmk2))) return rc;
    get_datakey(header.v, r.master, k->second.v);
    return ZELMO_OK;
  }
  return ZELMO_ERR_EXTENSION;
}

// The key of functions 9 and 12: the data key (extension 1) or the input
// key of the header blocks (extension 2).
int decipher_keys(Request &r, Secret<8> *lmk, Secret<16> *key) {
  Blocks header;
  int rc = header_blocks(r, &header);
  if (rc) return rc;
  if ((rc = maekey(r, header.v, r.ext, lmk))) return rc;
  if (r.ext == 1)
    get_datakey(header.v, r.master, key->v);
  else if (r.ext == 2)
    get_mkeyiwk(header.v, key->v);
  else
    return ZELMO_ERR_EXTENSION;
  return ZELMO_OK;
}

// The key of functions 8 and 11: the data key, extension 1 only.
int encipher_keys(Request &r, Secret<8> *lmk, Secret<16> *key) {
  Blocks header;
  int rc = header_blocks(r, &header);
  if (rc) return rc;
  if ((rc = maekey(r, header.v, r.ext, lmk))) return rc;
  if (r.ext != 1) return ZELMO_ERR_EXTENSION;
  get_datakey(header.v, r.master, key->v);
  return ZELMO_OK;
}

// The length L at data offset at, with room for L bytes and their L-byte
// result in the data area, and the L bytes within the data the frame
// carries; -1 (logged) otherwise.
int data_length(Request &r, std::size_t at) {
  int l = read_digits(r.data() + at, 5);
  std::size_t room = frame::kDataMax - at - 5;
  if (l < 0 || 2 * static_cast<std::size_t>(l) > room) {
    ZLOGF('E', r.name, "Longitud de data invalida, maximo[%d]", static_cast<int>(room / 2));
    return -1;
  }
  if (at + 5 + static_cast<std::size_t>(l) > static_cast<std::size_t>(r.frame.length())) {
    ZLOGF('E', r.name, "Longitud de data[%d] excede la trama de data[%d]", l, r.frame.length());
    return -1;
  }
  return l;
}

// Runs a block command (ZA, ZC, ZE) over the L bytes after the length at
// data offset at and writes the L result bytes after them.
int data_command(Request &r, Command &cmd, std::size_t at, const unsigned char *lmk,
                 const unsigned char *lmk2) {
  int l = data_length(r, at);
  if (l < 0) return ZELMO_ERR_LENGTH;
  std::size_t len = static_cast<std::size_t>(l);
  char *d = r.data() + at + 5;
  cmd.len5(len).bytes(d, len);
  Answer ans;
  int rc = run_command(cmd, lmk, lmk2, &ans);
  if (rc) return rc;
  std::memcpy(d + len, ans.result(kAnswerData), len);
  // The answer's length covers the result, also when the request's length
  // covered the data only (data_length keeps it within the data area).
  std::size_t end = at + 5 + 2 * len;
  if (static_cast<std::size_t>(r.frame.length()) < end) r.frame.set_length(static_cast<int>(end));
  return ZELMO_OK;
}

}  // namespace

int cifra_password(Request &r) {
  ZLOGF('D', r.name, "cifrar_password: Ingresando a la funcion");
  ZLOGF('D', r.name, "extension[%d] y metodo[%d] obtenido", r.ext, r.method);
  if (r.method != 1) return ZELMO_ERR_METHOD;
  Blocks header;
  int rc = header_blocks(r, &header);
  if (rc) return rc;
  Secret<8> lmk;
  if ((rc = maekey(r, header.v, r.ext, &lmk))) return rc;
  if (r.ext != 1 && r.ext != 2) return ZELMO_ERR_EXTENSION;
  // Extension 1: the stored form under the password keys; extension 2: the
  // input-key form of the header blocks.
  Command cmd(r.ext == 1 ? "epsbBW" : "epsbBU");
  cmd.bytes(r.data() + kPassword, 8);
  if (r.ext == 1) {
    Secret<16> pa, pb;
    get_mpinkey(header.v, r.master, pa.v, pb.v);
    cmd.bytes(pa.v, 16).bytes(pb.v, 16);
  } else {
    Secret<16> iw;
    get_mkeyiwk(header.v, iw.v);
    cmd.bytes(iw.v, 16);
  }
  Answer ans;
  rc = run_command(cmd, lmk.v, nullptr, &ans);
  if (rc) {
    ZLOGF('E', r.name, "cifrar_password: check_rcv_seg retorna rpta[%d]", rc);
    return rc;
  }
  std::memcpy(r.data() + kPasswordOut, ans.result(kAnswerResult), 8);
  return ZELMO_OK;
}

int valida_password(Request &r) {
  if (r.method != 1) return ZELMO_ERR_METHOD;
  Blocks header;
  int rc = header_blocks(r, &header);
  if (rc) return rc;
  Secret<16> pa, pb;
  get_mpinkey(header.v, r.master, pa.v, pb.v);
  if (r.ext != 1 && r.ext != 2) return ZELMO_ERR_EXTENSION;
  Secret<8> lmk, lmk2;
  if ((rc = maekey(r, header.v, 1, &lmk))) return rc;
  // Extension 1 checks a clear password; extension 2 a value in the
  // input-key form of the new blocks.
  const char *d = r.data();
  Command cmd(r.ext == 1 ? "vpinDU" : "viwkDW");
  cmd.bytes(d + kValue, 8).bytes(d + kStored, 8).bytes(pa.v, 16).bytes(pb.v, 16);
  if (r.ext == 2) {
    Blocks fresh;
    if ((rc = new_blocks(r, &fresh))) return rc;
    if ((rc = maekey(r, fresh.v, 2, &lmk2))) return rc;
    Secret<16> iw;
    get_mkeyiwk(fresh.v, iw.v);
    cmd.bytes(iw.v, 16);
  }
  Answer ans;
  return run_command(cmd, lmk.v, lmk2.v, &ans);
}

int cambia_password(Request &r) {
  if (r.ext != 1 && r.ext != 2) return ZELMO_ERR_EXTENSION;
  if (r.method != 1) return ZELMO_ERR_METHOD;
  Blocks header, fresh;
  int rc = header_blocks(r, &header);
  if (rc) return rc;
  Secret<8> lmk, lmk2;
  if ((rc = maekey(r, header.v, 1, &lmk))) return rc;
  Secret<16> pa, pb, iw;
  get_mpinkey(header.v, r.master, pa.v, pb.v);
  if ((rc = new_blocks(r, &fresh))) return rc;
  if ((rc = maekey(r, fresh.v, 2, &lmk2))) return rc;
  get_mkeyiwk(fresh.v, iw.v);
  // JW: stored form to the input-key form of the new blocks; JU: back.
  Command cmd(r.ext == 1 ? "xchpJW" : "xchpJU");
  cmd.bytes(r.data() + kValue, 8).bytes(pa.v, 16).bytes(pb.v, 16).bytes(iw.v, 16);
  Answer ans;
  rc = run_command(cmd, lmk.v, lmk2.v, &ans);
  if (rc) return rc;
  std::memcpy(r.data() + kStored, ans.result(kAnswerResult), 8);
  return ZELMO_OK;
}

namespace {

int file_command(Command &cmd, Request &r, std::size_t at, const unsigned char *lmk,
                 const unsigned char *lmk2) {
  const char *d = r.data() + at;
  cmd.bytes(d, kPathLen).bytes(d + kPathLen, kNameLen);
  Answer ans;
  return run_command(cmd, lmk, lmk2, &ans);
}

enum class Target { kData, kFile };

// The functions of one key: keys gives the local key and the enciphering
// or deciphering key, sent with command code before the data or the file.
int one_key(Request &r, int (*keys)(Request &, Secret<8> *, Secret<16> *), const char *code,
            Target target) {
  if (r.method != 1) return ZELMO_ERR_METHOD;
  Secret<8> lmk;
  Secret<16> key;
  int rc = keys(r, &lmk, &key);
  if (rc) return rc;
  Command cmd(code);
  cmd.bytes(key.v, 16);
  return target == Target::kData ? data_command(r, cmd, kDataAt, lmk.v, nullptr)
                                 : file_command(cmd, r, 0, lmk.v, nullptr);
}

// The functions that change the key: the old and the new key, sent with
// command code before the data or the file (after the new blocks).
int two_keys(Request &r, const char *code, Target target) {
  if (r.method != 1) return ZELMO_ERR_METHOD;
  Rekey k;
  int rc = rekey_keys(r, &k);
  if (rc) return rc;
  Command cmd(code);
  cmd.bytes(k.first.v, 16).bytes(k.second.v, 16);
  return target == Target::kData ? data_command(r, cmd, kDataAtNew, k.lmk.v, k.lmk2.v)
                                 : file_command(cmd, r, kDataAtNew, k.lmk.v, k.lmk2.v);
}

}  // namespace

int cifra_data(Request &r) { return one_key(r, encipher_keys, "edatZA", Target::kData); }
int descifra_data(Request &r) { return one_key(r, decipher_keys, "vdatZC", Target::kData); }
int cambia_data(Request &r) { return two_keys(r, "tdatZE", Target::kData); }

int cifra_archivo(Request &r) { return one_key(r, encipher_keys, "efilZG", Target::kFile); }
int descifra_archivo(Request &r) { return one_key(r, decipher_keys, "dfilZI", Target::kFile); }
int cambia_archivo(Request &r) { return two_keys(r, "tfilZK", Target::kFile); }

namespace {

// Functions 14 and 15: the record's local key, MAC key and data key, all of
// the header blocks in mode 1.
struct RecordKeys {
  Secret<8> lmk;
  Secret<16> mk, dk;
};

int record_keys(Request &r, RecordKeys *k) {
  if (r.method != 1) return ZELMO_ERR_METHOD;
  if (r.ext != 1) return ZELMO_ERR_EXTENSION;
  Blocks header;
  int rc = header_blocks(r, &header);
  if (rc) return rc;
  if ((rc = maekey(r, header.v, 1, &k->lmk))) return rc;
  if ((rc = get_mackey(header.v, 1, r.master, k->mk.v))) return rc;
  get_datakey(header.v, r.master, k->dk.v);
  return ZELMO_OK;
}

// The enciphered record of function 14: MAC (8), the length field as it
// came (5), the record, zero bytes up to a multiple of 8.
constexpr std::size_t kSealMac = 0;
constexpr std::size_t kSealLength = 8;
constexpr std::size_t kSealRecord = 13;

}  // namespace

int mac_y_cifra_registro(Request &r) {
  RecordKeys k;
  int rc = record_keys(r, &k);
  if (rc) return rc;
  std::size_t n = static_cast<std::size_t>(r.frame.length());
  std::size_t m = (n + kSealRecord + 7) / 8 * 8;
  if (m > frame::kDataMax) {
    ZLOGF('E', r.name, "Longitud del registro cifrado[%d] excede el maximo[%d]", static_cast<int>(m),
         static_cast<int>(frame::kDataMax));
    return ZELMO_ERR_LENGTH;
  }
  Answer mac;
  {
    Command cmd("gmacMA");
    cmd.bytes(k.mk.v, 16).len5(2 * n).hex(r.data(), n);
    if ((rc = run_command(cmd, k.lmk.v, nullptr, &mac))) return rc;
  }
  Secret<frame::kDataMax> p;
  std::memcpy(p.v + kSealMac, mac.result(kAnswerResult), 8);
  std::memcpy(p.v + kSealLength, r.frame.header() + frame::kLength, frame::kLengthLen);
  std::memcpy(p.v + kSealRecord, r.data(), n);
  Command cmd("edatZA");
  cmd.bytes(k.dk.v, 16).len5(m).bytes(p.v, m);
  Answer ans;
  // A failure here leaves the request's data and length in place.
  if ((rc = run_command(cmd, k.lmk.v, nullptr, &ans))) return rc;
  std::memcpy(r.data(), ans.result(kAnswerData), m);
  r.frame.set_length(static_cast<int>(m));
  return ZELMO_OK;
}

int descifra_y_mac_registro(Request &r) {
  RecordKeys k;
  int rc = record_keys(r, &k);
  if (rc) return rc;
  std::size_t n = static_cast<std::size_t>(r.frame.length());
  Secret<frame::kDataMax> p;
  {
    Command cmd("vdatZC");
    cmd.bytes(k.dk.v, 16).len5(n).bytes(r.data(), n);
    Answer ans;
    if ((rc = run_command(cmd, k.lmk.v, nullptr, &ans))) return rc;
    std::memcpy(p.v, ans.result(kAnswerData), n);
  }
  // From here on a failure clears the data area: clear text is handed out
  // only once its MAC has matched.
  // An inner length beyond the data area is 111; one that is not digits or
  // runs past the deciphered bytes cannot belong to an authentic record.
  int rlen = read_digits(reinterpret_cast<const char *>(p.v) + kSealLength, 5);
  if (rlen > static_cast<int>(frame::kDataMax)) {
    ZLOGF('E', r.name, "Longitud del registro descifrado[%d] excede el maximo[%d]", rlen,
         static_cast<int>(frame::kDataMax));
    rc = ZELMO_ERR_LENGTH;
  } else if (rlen < 0 || static_cast<std::size_t>(rlen) + kSealRecord > n) {
    ZLOGF('E', r.name, "Longitud del registro descifrado invalida");
    rc = ZELMO_VERIFY_FAILED;
  } else {
    std::size_t len = static_cast<std::size_t>(rlen);
    Command cmd("vmacMC");
    cmd.bytes(k.mk.v, 16).bytes(p.v + kSealMac, 8).len5(2 * len).hex(p.v + kSealRecord, len);
    Answer ans;
    rc = run_command(cmd, k.lmk.v, nullptr, &ans);
    if (rc == 0) {
      std::memset(r.data(), 0, frame::kDataMax);
      std::memcpy(r.data(), p.v + kSealRecord, len);
      r.frame.set_length(rlen);
      return ZELMO_OK;
    }
  }
  platform::secure_zero(r.data(), frame::kDataMax);
  r.frame.set_length(0);
  return rc;
}

}  // namespace zelmo
