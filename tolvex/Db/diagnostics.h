// diagnostics.h - the diagnostic records of one call's last database
// failure (the ODBC stand-in for the caller's current error object). They
// belong to the call (tolvex::db::CallState) or to a tool's own run; the
// statement runner collects into the list it is given.
#pragma once

#include <string>
#include <vector>

namespace tolvex {
namespace db {

struct DiagRecord {
  std::string state;    // SQLSTATE, 5 characters
  long native = 0;      // the driver's or server's own error number
  std::string message;  // Latin-1, with any password removed
};

class Diagnostics {
 public:
  void clear() { records_.clear(); }
  // Appends a record made by the library itself.
  void add(const char *state, const char *message);
  bool empty() const { return records_.empty(); }
  // The status for the records (the first record decides; none: the
  // generic failure).
  long status() const;
  // Moves the records out, leaving none.
  std::vector<DiagRecord> take();
  const std::vector<DiagRecord> &records() const { return records_; }
  // Records appended (the failure of a statement another thread ran for
  // this caller).
  void append(const std::vector<DiagRecord> &records);
  void push(DiagRecord record) { records_.push_back(std::move(record)); }

 private:
  std::vector<DiagRecord> records_;
};

}  // namespace db
}  // namespace tolvex
