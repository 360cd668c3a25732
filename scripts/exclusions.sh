#!/usr/bin/env bash
# exclusions.sh - reads tests/exclusions.txt, the one list of what a test
# stage leaves out.
#   exclusions.sh regex STAGE      the ctest -E expression of STAGE's entries
#                                  (nothing when it has none)
#   exclusions.sh check TESTS_DIR  fails when an entry names no folder of
#                                  tests/, has no reason, or matches no test
#                                  of its program built in TESTS_DIR (the
#                                  tests/ folder of a native build)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
list=$src/tests/exclusions.txt

# The entries as "stage program pattern reason" lines.
entries() {
  sed -n -E 's/^[[:space:]]*([a-z0-9]+)[[:space:]]+([a-z0-9_]+)[[:space:]]+([^[:space:]#]+)[[:space:]]*(#[[:space:]]*(.*))?$/\1 \2 \3 \5/p' "$list"
}

# A GoogleTest pattern as an anchored extended regular expression.
to_regex() {
  local p=$1 out='' c i
  for ((i = 0; i < ${#p}; i++)); do
    c=${p:i:1}
    case "$c" in
      '*') out+='.*' ;;
      '?') out+='.' ;;
      .|'['|']'|'\\'|'^'|'$'|'+'|'{'|'}'|'|'|'('|')') out+="\\$c" ;;
      *) out+=$c ;;
    esac
  done
  printf '%s' "$out"
}

case "${1:-}" in
  regex)
    stage=${2:?stage}
    alts=()
    while read -r s _ pattern _; do
      [ "$s" = "$stage" ] && alts+=("$(to_regex "$pattern")")
    done < <(entries)
    if [ ${#alts[@]} -gt 0 ]; then
      (IFS='|'; printf '^(%s)$\n' "${alts[*]}")
    fi
    ;;
  check)
    tests_dir=${2:?tests dir}
    fail=0
    # Every line that is neither blank nor a comment must be an entry.
    while IFS= read -r line; do
      echo "exclusions.sh: not an entry: $line" >&2
      fail=1
    done < <(grep -v -E '^[[:space:]]*(#|$)' "$list" |
             grep -v -E '^[[:space:]]*[a-z0-9]+[[:space:]]+[a-z0-9_]+[[:space:]]+[^[:space:]#]+[[:space:]]*#[[:space:]]*[^[:space:]]' || true)
    declare -A listed=()
    while read -r stage program pattern reason; do
      case "$stage" in
        tsan|w32|pooled) ;;
        *) echo "exclusions.sh: unknown stage $stage" >&2; fail=1; continue ;;
      esac
      if [ ! -d "$src/tests/$program" ]; then
        echo "exclusions.sh: $stage $program $pattern: no folder tests/$program" >&2
        fail=1
        continue
      fi
      exe=$tests_dir/test_$program
      if [ ! -x "$exe" ]; then
        echo "exclusions.sh: $stage $program $pattern: test_$program not built here, not checked"
        continue
      fi
      if [ -z "${listed[$program]+x}" ]; then
        # Suite.Name of each test, from GoogleTest's listing.
        listed[$program]=$("$exe" --gtest_list_tests |
          awk '/^[^ ]/ { suite = $1; next } /^  [^ ]/ { print suite $1 }')
      fi
      found=0
      while IFS= read -r name; do
        # shellcheck disable=SC2053  # the pattern is a glob on purpose
        if [[ $name == $pattern ]]; then found=1; break; fi
      done <<< "${listed[$program]}"
      if [ "$found" -eq 0 ]; then
        echo "exclusions.sh: $stage $program $pattern: matches no test of test_$program" >&2
        fail=1
      fi
    done < <(entries)
    exit "$fail"
    ;;
  *)
    echo "usage: exclusions.sh regex STAGE | check TESTS_DIR" >&2
    exit 2
    ;;
esac
