#!/usr/bin/env bash
# check-thread-locals.sh FILE... - no Windows DLL or program FILE holds a
# thread_local object with a destructor. The compiler registers such a
# destructor through __cxa_thread_atexit, and the mingw-w64 runtime of the
# cross-build frees the thread's thread_local storage before it runs that
# destructor at thread exit: the destructor works on freed memory (a heap
# fault in free(), now and then, in whatever test a thread ends). Keep
# thread_local objects trivially destructible (plain values, pointers).
set -euo pipefail
nm=${NM:-i686-w64-mingw32-nm}
bad=0
for file in "$@"; do
  [ -f "$file" ] || { echo "check-thread-locals.sh: no $file" >&2; exit 1; }
  syms=$("$nm" "$file" 2>/dev/null) || true
  # A stripped file would pass unseen.
  [ -n "$syms" ] || { echo "check-thread-locals.sh: $file has no symbol table" >&2; exit 1; }
  if grep -Eq ' T _*__cxa_thread_atexit$' <<< "$syms"; then
    echo "check-thread-locals.sh: $file has a thread_local object with a destructor" \
         "(it links __cxa_thread_atexit)" >&2
    bad=1
  fi
done
[ "$bad" -eq 0 ] || exit 1
echo "check-thread-locals.sh: $# files, no thread_local destructor"
