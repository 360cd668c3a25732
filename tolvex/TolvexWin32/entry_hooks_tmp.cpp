// entry_hooks_tmp.cpp - temporary empty load-time hooks so that the shared
// library links until the start-up code provides them; delete it then.
#include "entry.h"

extern "C" void tolvex_process_attach() {}
extern "C" void tolvex_process_detach() {}
