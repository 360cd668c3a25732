// latches.cpp - the result latches of one call.
#include "common/latches.h"

#include "common/log.h"

namespace tolvex {

void Latches::put_db_error(long code) {
  db_code = static_cast<std::int32_t>(code);
  db_set = true;
  LOG('D', "DBError: %ld - %x", code, static_cast<unsigned>(static_cast<std::uint32_t>(code)));
}

void Latches::put_racal_error(int code) {
  racal_code = code;
  racal_set = true;
  LOG('D', "RACALError: %d", code);
}

// A database failure hides a lookup code latched in the same call: with both set and racal_code 7,
// the caller gets 99 and clear() drops the 7.
bool Latches::take(int *code) {
  bool set = true;
  if (db_set) {
    *code = 99;
  } else if (racal_set) {
    *code = racal_code;
  } else {
    // With nothing latched, *code keeps the caller's value.
    set = false;
  }
  clear();
  return set;
}

}  // namespace tolvex
