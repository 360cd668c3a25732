// dynlib.h - loading a shared library at run time and finding its exports
// by name (dlopen/dlsym on POSIX, LoadLibrary/GetProcAddress on Windows),
// the way an application loads the zelmo libraries.
#pragma once

namespace platform {

// The loaded library, or nullptr (dynlib_error() then says why).
void *dynlib_open(const char *path);
// The address of an exported function, or nullptr.
void *dynlib_symbol(void *lib, const char *name);
void dynlib_close(void *lib);
// Text of the last failure of this thread ("" when none is known).
const char *dynlib_error();

}  // namespace platform
