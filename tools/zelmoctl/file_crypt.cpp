// file_crypt.cpp - base frames of the file functions.
#include "file_crypt.h"

#include <cstdio>
#include <cstring>

#include "convert.h"
#include "key_assembly.h"
#include "platform.h"
#include "request.h"

namespace zctl {

int file_function(zelmo_param *handle, int function, const std::string &name) {
  namespace zi = zelmo_intstd;
  if ((function != 11 && function != 12) || name.empty() || name.size() > kFileNameMax ||
      name.find_first_of(" \t\r\n") != std::string::npos || name.find('\0') != std::string::npos)
    return ZELMO_ERR_ARGUMENT;
  // The key slots of the data function with the same direction.
  zi::Request r;
  if (!r.put_decimal(zi::rq::kFunction, 2, function == 11 ? 8 : 9) ||
      !r.put_decimal(zi::rq::kExt, 2, 1) || !r.put_decimal(zi::rq::kMethod, 2, 1) ||
      !r.put_decimal(zi::rq::kLength, 5, 10))
    return ZELMO_ERR_ARGUMENT;
  zi::Slots slots;
  int rc = zi::assemble_slots(r, &slots);
  if (rc != 0) return rc;

  char frame[ZELMO_FRAME_SIZE];
  std::memset(frame, 0, sizeof frame);
  std::snprintf(frame, 7, "%02d0101", function);
  for (int i = 0; i < 4; ++i)
    std::memcpy(frame + zi::bf::kBlocks + 16 * i, slots.v[i], zi::kSlotSize);
  std::memcpy(frame + zi::bf::kStatus, "00000", 5);
  std::memcpy(frame + zi::bf::kLength, "00080", 5);
  // Directory (blank: the current one) and name, both padded with blanks.
  std::memset(frame + zi::bf::kData, ' ', 80);
  std::memcpy(frame + zi::bf::kData + 60, name.data(), name.size());
  rc = zelmo_base(handle, frame);
  platform::secure_zero(frame, sizeof frame);
  return rc;
}

}  // namespace zctl
