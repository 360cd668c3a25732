// key_assembly.h - builds the eight 16-byte key slots of a request from the
// configured pieces and, for domains 1 to 6, from the caller's data or the
// head of the named file.
#pragma once

#include "key_tables.h"
#include "request.h"

namespace zelmo_intstd {

struct Slots {
  unsigned char v[kSlots][kSlotSize];
  Slots();
  ~Slots();
  Slots(const Slots &) = delete;
  Slots &operator=(const Slots &) = delete;
};

// The domain digit the keys of a request depend on: offset 32 for functions
// 1 to 3, 16 for 4 to 7, 0 for the others; -1 when it is not a digit.
int request_domain(const Request &r);

// The file "path/name" of a function 6 or 7 request (trailing spaces of
// both fields dropped; an empty path names the file in the current
// directory, as the base module reads it). False when there is none.
bool request_file_path(const Request &r, char *out, std::size_t cap);

// assemble_slots fills out for the request: 0, 299 (no entry for the
// combination, or a table that does not fit its slot) or 210 (the file
// that supplies domain 3 or 4 pieces cannot be opened).
int assemble_slots(const Request &r, Slots *out);

}  // namespace zelmo_intstd
