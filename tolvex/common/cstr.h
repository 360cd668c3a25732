// cstr.h - C strings of the exports' callers, which may pass a null pointer
// for a text they leave out.
#pragma once

namespace tolvex {

// The text, or "" for a null pointer.
inline const char *or_empty(const char *s) { return s ? s : ""; }

}  // namespace tolvex
