// entry.cpp - load-time entry point of the DLL: start-up on process attach,
// stop on process detach.
#include <windows.h>

#include "entry.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      tolvex_process_attach();
      break;
    case DLL_PROCESS_DETACH:
      tolvex_process_detach();
      break;
    default:
      break;
  }
  return TRUE;
}
