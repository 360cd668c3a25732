// entry.cpp - load-time entry point of the shared library on POSIX: start-up
// when the library is loaded, stop when it is unloaded.
#include "entry.h"

namespace {

__attribute__((constructor)) void tolvex_on_load() { tolvex_process_attach(); }

__attribute__((destructor)) void tolvex_on_unload() { tolvex_process_detach(); }

}  // namespace
