// functions.h - the fifteen functions of the base frame and what they share:
// the call context, key-block sets, and one security-module command with
// its answer.
#pragma once

#include <cstddef>

#include "common/bytes.h"
#include "frame.h"
#include "handle.h"
#include "keys.h"
#include "rutdes.h"

namespace zelmo {

// One function call: the function's name (its log lines carry it, also
// those of steps two functions share), the handle's master key, the parsed
// frame and the header's extension and method (-1 when not two digits).
struct Request {
  const char *name;
  const unsigned char *master;
  ParsedFrame &frame;
  int ext;
  int method;

  Request(const char *fn_name, const zelmo_param &h, ParsedFrame &f);
  char *data() { return frame.data(); }
};

// Copies the header key blocks, or the new blocks at data offset 0; 104
// (logged) when the four blocks are identical.
int header_blocks(const Request &r, Blocks *out);
int new_blocks(const Request &r, Blocks *out);

// A MAC position field: 0 with *pos = -1 for none ("XXXXX", or "-0001" as
// the intermediate library writes no position), 0 with the position, or
// -1 when the field is neither.
int read_position(const char *field, int *pos);

// A command under construction: name and code, then its fields, in a
// bounded buffer. Wiped when it goes out of scope.
class Command {
 public:
  explicit Command(const char *name_code);
  ~Command();
  Command(const Command &) = delete;
  Command &operator=(const Command &) = delete;

  Command &bytes(const void *p, std::size_t n) {
    w_.put(p, n);
    return *this;
  }
  Command &len5(std::size_t n) {
    w_.putf("%05u", static_cast<unsigned>(n));
    return *this;
  }
  Command &hex(const void *p, std::size_t n) {
    w_.put_hex(p, n);
    return *this;
  }
  bool ok() const { return w_.ok(); }
  const char *data() const { return buf_; }
  std::size_t size() const { return w_.size(); }

 private:
  char buf_[kCommandSize];
  tolvex::ByteWriter w_;
};

// A command's answer; result(off) points into the zero-filled buffer.
struct Answer {
  char buf[kAnswerSize];
  Answer();
  ~Answer();
  Answer(const Answer &) = delete;
  Answer &operator=(const Answer &) = delete;
  const char *result(std::size_t off) const { return buf + off; }
};

// Runs the command with its local keys (lmk2 may be null) and returns
// check_rcv_seg's result: 0, 1, the module's error or 107/108.
int run_command(const Command &cmd, const unsigned char lmk[8], const unsigned char *lmk2,
                Answer *ans);

// Answer offsets of the module.
constexpr std::size_t kAnswerResult = 8;  // 8-byte results and MACs
constexpr std::size_t kAnswerData = 12;   // data of ZB, ZD, ZF

// The functions, by number.
int cifra_password(Request &r);         // 1
int valida_password(Request &r);        // 2
int cambia_password(Request &r);        // 3
int genera_mac_registro(Request &r);    // 4
int valida_mac_registro(Request &r);    // 5
int genera_mac_archivo(Request &r);     // 6
int valida_mac_archivo(Request &r);     // 7
int cifra_data(Request &r);             // 8
int descifra_data(Request &r);          // 9
int cambia_data(Request &r);            // 10
int cifra_archivo(Request &r);          // 11
int descifra_archivo(Request &r);       // 12
int cambia_archivo(Request &r);         // 13
int mac_y_cifra_registro(Request &r);   // 14
int descifra_y_mac_registro(Request &r);  // 15

// exec_seg_command parses the caller's frame, runs its function and writes
// the answer back with status and code. Returns the code.
int exec_seg_command(const zelmo_param &h, char *frame);

}  // namespace zelmo
