// rutdes.h - the software security module of libzelmo_base: two-letter
// commands over DES, the DES MAC, the keyed MD2 MAC and file encipherment,
// and the hexadecimal helpers they share.
//
// Note for the functions' side: modulo_seguridad refuses a command whose
// length or position fields are not five digits, or whose fields run past
// command_len or whose answer would not fit answer_cap, with status 89
// ("campos que exceden su longitud"); check_rcv_seg passes it on as 89.
#pragma once

#include <cstddef>

namespace zelmo {

class InputReader;

// Room for the fields of one command (8192 data bytes as hexadecimal text)
// after its 6-byte name and code, and for one answer.
constexpr std::size_t kCommandFields = 16384;
constexpr std::size_t kCommandSize = 6 + kCommandFields + 512;
constexpr std::size_t kAnswerSize = 8192 + 16;

// modulo_seguridad runs the command of command_len bytes with the local keys
// lmk and lmk2 and writes its answer (name, answer code, status, result)
// into answer (capacity answer_cap, zero-filled first). Returns the answer's
// length. A command whose fields run past command_len, or whose answer would
// not fit, is answered with an error status, never read or written past.
int modulo_seguridad(char *answer, std::size_t answer_cap, const char *command,
                     std::size_t command_len, const unsigned char lmk[8],
                     const unsigned char lmk2[8]);
// The same, with the file commands (ZG, ZI, ZK) reading their input
// through reads.
int modulo_seguridad(char *answer, std::size_t answer_cap, const char *command,
                     std::size_t command_len, const unsigned char lmk[8],
                     const unsigned char lmk2[8], InputReader &reads);

// rut_seg_bad answers an unknown command: its name and code unchanged and
// status 15. Returns the answer's length.
int rut_seg_bad(char *answer, const char *command, std::size_t command_len);

// check_rcv_seg: 107 when the answer's name is not the command's, 108 when
// the command code is unknown or the answer code is not its own, else the
// answer's status as a number.
int check_rcv_seg(const char *command, const char *answer);

// hex_to_bin converts n characters of text (stopping at a NUL) to n/2 bytes
// (rounded up) with the module's exact arithmetic; -1 for n < 0.
int hex_to_bin(unsigned char *out, const char *text, int n);
// bin_to_hex writes n upper-case hexadecimal characters from the first
// (n+1)/2 bytes; -1 for n < 0. No terminator.
int bin_to_hex(char *out, const unsigned char *bytes, int n);

}  // namespace zelmo
