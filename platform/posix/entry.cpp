// entry.cpp - load-time entry point of the shared library on POSIX: start-up
// when the library is loaded, stop when it is unloaded.
//
// A static object rather than constructor/destructor functions: objects that
// start-up creates on first use finish their construction inside the hook's
// constructor, so their destructors run after the hook's destructor and stop
// still finds them alive. This object file is linked first, so start-up must
// reach only objects created on first use, not namespace-scope objects of
// other files, which are not constructed yet.
#include "entry.h"

namespace {

struct LoadHook {
  LoadHook() { tolvex_process_attach(); }
  ~LoadHook() { tolvex_process_detach(); }
  LoadHook(const LoadHook &) = delete;
  LoadHook &operator=(const LoadHook &) = delete;
};

LoadHook g_load_hook;

}  // namespace
