// call_state.h - one call's database state: its settings snapshot, the
// diagnostic records of its last failure, the operation holding its
// session, how deep its operations are nested, the lookup audit rows it
// holds until its own row commits them, and the result latches its failures
// go to. Made once per call and passed by reference to the manager
// (OleDBManager) and everything below. Not shared between threads: one call
// runs on one thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "Db/diagnostics.h"
#include "common/latches.h"
#include "settings/Settings.h"

class OleDBManager;

namespace tolvex {
namespace db {

class Operation;

// A lookup's audit row held by its call.
struct HeldAuditRow {
  OleDBManager *db = nullptr;
  char action = 0;
  std::string description, user, table;
  std::chrono::steady_clock::time_point at{};  // the epoch: the moment it is written
};

class CallState {
 public:
  // Failures latch into latches of its own.
  CallState();
  // Failures latch into the call's latches, which outlive the state; the
  // database work reads the settings of the snapshot given (null: those
  // published at each read).
  explicit CallState(Latches &latches, ConfigPtr settings = nullptr);
  // The state of a call made outside an export: with holdsRows false a
  // lookup's audit row is written at once instead of held.
  CallState(Latches &latches, ConfigPtr settings, bool holdsRows);
  // Commits what is still held, for a call left by an exception.
  ~CallState();
  CallState(const CallState &) = delete;
  CallState &operator=(const CallState &) = delete;

  Latches &latches() { return *latches_; }
  // The settings the call's database work reads (the driver and dialect of
  // a connect, the user of a lookup's audit row).
  ConfigPtr settings() const { return settings_ ? settings_ : published_config(); }
  // From now on the call's database work reads snapshot (start-up connects
  // with the settings it is publishing).
  void use_settings(ConfigPtr snapshot) { settings_ = std::move(snapshot); }
  Diagnostics &diag() { return diag_; }

  // Commits the lookup rows still held (each manager's in one
  // transaction): 0, or the failure result, as OleDBManager::log gives it.
  // A failed statement or a connection gone latch the database failure, so
  // the call reports 99.
  int finish();

 private:
  friend class ::OleDBManager;
  friend class Operation;
  // The rows this call holds for db, in their order, taken out.
  std::vector<HeldAuditRow> take(const OleDBManager *db);

  Latches own_;
  Latches *latches_;
  ConfigPtr settings_;
  Diagnostics diag_;
  bool holdsRows_ = true;
  std::vector<HeldAuditRow> held_;
  // The operation whose session the call's nested operations use (a
  // lookup's audit row, a historic twin), and the operations begun and not
  // yet ended.
  Operation *heldOperation_ = nullptr;
  int depth_ = 0;
};

}  // namespace db
}  // namespace tolvex
