// entry.h - hooks the library's load-time entry point calls: start-up on
// process attach, stop on process detach. Defined by tolvex itself.
#pragma once

extern "C" void tolvex_process_attach();
extern "C" void tolvex_process_detach();
