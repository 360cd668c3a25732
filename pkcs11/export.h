// export.h - how the module's C_ functions are exported: default visibility
// on ELF (the build hides everything else), dllexport on Windows.
#pragma once

#if defined(_WIN32)
#define TVX_P11_EXPORT extern "C" __declspec(dllexport)
#else
#define TVX_P11_EXPORT extern "C" __attribute__((visibility("default")))
#endif
