// db_state.h - the database layer's process state: the one database
// manager, owned by the runtime (TolvexWin32/runtime.h).
#pragma once

#include "Db/OleDBManager.h"
#include "common/process_state.h"

// Where the runtime installs it; theDB() reads it.
tolvex::StateSlot<OleDBManager> &db_slot();
