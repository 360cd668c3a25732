// latches.h - the result latches of one call: a database failure and a
// lookup's not-found code recorded while the call runs, read once by
// getResponse at its end. Each call owns its own (in its call context).
#pragma once

#include <cstdint>

namespace tolvex {

struct Latches {
  bool db_set = false;
  std::int32_t db_code = 0;
  bool racal_set = false;
  std::int32_t racal_code = 0;

  // putDBError / putRACALError of this call: store the code, set the flag
  // and log "DBError: %ld - %x" / "RACALError: %d" (level D).
  void put_db_error(long code);
  void put_racal_error(int code);
  // Reads and clears both latches: true and the code when one is set (the
  // database latch first, as 99).
  bool take(int *code);
  bool db_error() const { return db_set; }
  void clear() { *this = Latches(); }
  // Adds what other latched, as if its puts had come after this one's.
  void merge(const Latches &other) {
    if (other.db_set) {
      db_set = true;
      db_code = other.db_code;
    }
    if (other.racal_set) {
      racal_set = true;
      racal_code = other.racal_code;
    }
  }
};

}  // namespace tolvex
