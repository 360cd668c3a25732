// dynlib.cpp - run-time library loading on Windows.
#include "dynlib.h"

#include <windows.h>

#include <cstdio>

namespace platform {

void *dynlib_open(const char *path) { return reinterpret_cast<void *>(::LoadLibraryA(path)); }

void *dynlib_symbol(void *lib, const char *name) {
  if (!lib) return nullptr;
  return reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(lib), name));
}

void dynlib_close(void *lib) {
  if (lib) ::FreeLibrary(static_cast<HMODULE>(lib));
}

const char *dynlib_error() {
  // One buffer per thread: the text stays valid until the same thread asks again. Call this
  // straight after the failure, since later API calls may replace the last error. Code 126 gives
  // "error 126".
  static thread_local char text[32];
  std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(::GetLastError()));
  return text;
}

}  // namespace platform
