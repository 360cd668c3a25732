#!/usr/bin/env bash
# check-format.sh - checks the C and C++ lines a change adds or alters
# against .clang-format, with clang-format-diff: the difference between the
# working tree and the last commit's first parent (HEAD^1; for a merge, all
# that the merged branch brought). Lines the change does not touch are not
# checked. Prints the reformatting it wants and fails when there is any.
#   BASE=REV   compare against REV instead of HEAD^1
# Skips (exit 0, with a note) without git, outside a checkout, when the
# base commit is not there (a root commit, a shallow clone of depth 1) or
# when the base has no .clang-format yet (the change that brings it).
set -euo pipefail
cd "$(dirname "$0")/.."
skip() {
  echo "check-format.sh: $*; nothing checked" >&2
  exit 0
}
command -v git >/dev/null 2>&1 || skip "no git"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || skip "not a git checkout"
base=${BASE:-HEAD^1}
git rev-parse -q --verify "$base^{commit}" >/dev/null || skip "no commit $base"
git cat-file -e "$base:.clang-format" 2>/dev/null || skip "$base has no .clang-format"
format=$(command -v clang-format-14 || command -v clang-format || true)
format_diff=$(command -v clang-format-diff-14 || command -v clang-format-diff || true)
if [ -z "$format" ] || [ -z "$format_diff" ]; then
  echo "check-format.sh: clang-format and clang-format-diff are needed (scripts/deps.sh)" >&2
  exit 1
fi
# Hunks that only delete lines are left out: clang-format-diff would
# check the untouched line beside them.
changes=$(git diff -U0 --no-color --no-ext-diff --diff-filter=ACMR "$base" -- \
            '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | grep -vE '^@@ [^@]* \+[0-9]+,0 @@' || true)
[ -n "$changes" ] || exit 0
wanted=$(printf '%s\n' "$changes" | "$format_diff" -p1 -binary "$format")
if [ -n "$wanted" ]; then
  printf '%s\n' "$wanted"
  echo "check-format.sh: the changed lines above are not formatted as .clang-format says" \
       "(apply: git diff -U0 $base | $format_diff -p1 -i)" >&2
  exit 1
fi
echo "check-format.sh: changed lines are formatted"
