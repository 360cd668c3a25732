// dynlib.cpp - run-time library loading on POSIX.
#include "dynlib.h"

#include <dlfcn.h>

namespace platform {

// RTLD_NOW resolves every undefined symbol at load, so a library with a missing dependency fails
// here, not at its first call.
void *dynlib_open(const char *path) { return ::dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void *dynlib_symbol(void *lib, const char *name) { return lib ? ::dlsym(lib, name) : nullptr; }

void dynlib_close(void *lib) {
  if (lib) ::dlclose(lib);
}

const char *dynlib_error() {
  const char *e = ::dlerror();
  return e ? e : "";
}

}  // namespace platform
