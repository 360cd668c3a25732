// command.cpp - what the fifteen functions share: the call context, key
// block sets, position fields and running one security-module command.
#include <cstring>

#include "functions.h"
#include "platform.h"
#include "zel_log.h"

namespace zelmo {

Request::Request(const char *fn_name, const zelmo_param &h, ParsedFrame &f)
    : name(fn_name),
      master(h.master),
      frame(f),
      ext(read_digits(f.header() + frame::kExtension, 2)),
      method(read_digits(f.header() + frame::kMethod, 2)) {}

namespace {

int copy_blocks(const char *func, const char *src, Blocks *out) {
  std::memcpy(out->v, src, kBlocksLen);
  if (blocks_identical(out->v)) {
    ZLOGF('E', func, "Bloques de llave identicos");
    return ZELMO_ERR_SAME_KEY_BLOCKS;
  }
  return ZELMO_OK;
}

}  // namespace

int header_blocks(const Request &r, Blocks *out) {
  return copy_blocks(r.name, r.frame.header() + frame::kKeyBlocks, out);
}

// New blocks start at data offset 0, ahead of the fields that functions 2, 3, 10 and 13 keep from
// offset 64.
int new_blocks(const Request &r, Blocks *out) { return copy_blocks(r.name, r.frame.data(), out); }

// "XXXXX" and "-0001" both succeed with *pos = -1, while "00041" gives 41. Bad digits also leave
// *pos negative, so only the return value tells the two apart.
int read_position(const char *field, int *pos) {
  if (std::memcmp(field, "XXXXX", 5) == 0 || std::memcmp(field, "-0001", 5) == 0) {
    *pos = -1;
    return 0;
  }
  *pos = read_digits(field, 5);
  return *pos < 0 ? -1 : 0;
}

Command::Command(const char *name_code) : w_(buf_, sizeof buf_) { w_.put(name_code, 6); }

// The buffer has held keys and passwords; wiping it here covers early error returns too.
Command::~Command() { platform::secure_zero(buf_, sizeof buf_); }

Answer::Answer() { std::memset(buf, 0, sizeof buf); }

Answer::~Answer() { platform::secure_zero(buf, sizeof buf); }

int run_command(const Command &cmd, const unsigned char lmk[8], const unsigned char *lmk2,
                Answer *ans) {
  if (!cmd.ok()) {
    ZLOG('E', "Comando excede el maximo[%d]", static_cast<int>(kCommandSize));
    return ZELMO_ERR_LENGTH;
  }
  static const unsigned char kNoKey[8] = {0};
  modulo_seguridad(ans->buf, sizeof ans->buf, cmd.data(), cmd.size(), lmk, lmk2 ? lmk2 : kNoKey);
  return check_rcv_seg(cmd.data(), ans->buf);
}

}  // namespace zelmo
