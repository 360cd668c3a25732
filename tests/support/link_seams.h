// link_seams.h - the check of a link-time seam (-Wl,--wrap=<symbol>), by
// which a test or fuzz target puts a function of its own in front of one of
// the library's. The linker matches mangled names, so a changed signature or
// a misspelt symbol would leave the wrapper unused without a word; this
// check turns both into failures.
#pragma once

namespace link_seams {

// True when references to `function` land on `wrapper`: the linker points
// every reference outside the defining object at __wrap_<symbol>. Both take
// one type, so a wrapper whose signature is not the function's does not
// compile. The addresses go through volatile storage: the compiler takes
// two named functions to be distinct and would fold the comparison.
template <typename F>
bool wrapped(F *function, F *wrapper) {
  F *volatile a = function;
  F *volatile b = wrapper;
  return a == b;
}

}  // namespace link_seams
