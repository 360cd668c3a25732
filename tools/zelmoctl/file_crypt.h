// file_crypt.h - file encipherment for zelmoctl. libzelmo_intstd has no
// export for it, so the base module's functions 11 (encipher in place) and
// 12 (decipher into name + ".ucf") run through zelmo_base with raw frames.
// Their key blocks are the ones libzelmo_intstd assembles for its data
// functions 8 and 9 (extension 1, domain 0): a file is enciphered under the
// same data key as zelmo_encriptar_data.
#pragma once

#include <string>

#include "zelmo.h"

namespace zctl {

// The longest file name the base frame carries; names hold no blanks (the
// module ends a name at its first blank).
constexpr std::size_t kFileNameMax = 20;

// Runs function 11 or 12 on the file name in the current directory; the
// base module's code (0 success), 299 when the key table has no entry, 116
// for a name the frame cannot carry.
int file_function(zelmo_param *handle, int function, const std::string &name);

}  // namespace zctl
