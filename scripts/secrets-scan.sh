#!/usr/bin/env bash
# The secrets scan of a test run. Two halves:
#   scripts/secrets-scan.sh prepare DIR   builds the preload library that
#       keeps a copy of every file the tests remove (tests/secrets/
#       keep_outputs.c) and prints the environment that turns it on for a
#       ctest run: eval "$(scripts/secrets-scan.sh prepare DIR)"
#   scripts/secrets-scan.sh scan DIR [FILE...]   looks for every secret of
#       tests/secrets/known_secrets.txt, and for the keys the run made, in
#       the kept files and in the given ones (ctest's own log: the tests'
#       and the simulator's output); fails on any hit.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C  # bytes, not characters: faster, and no encoding errors
mode=${1:?prepare or scan}
dir=${2:?directory}

case "$mode" in
prepare)
  rm -rf "$dir"
  mkdir -p "$dir/files" "$dir/keys"
  chmod 700 "$dir"
  cc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$dir/keep_outputs.so" \
     tests/secrets/keep_outputs.c -ldl
  dir_abs=$(cd "$dir" && pwd)
  echo "export LD_PRELOAD=$dir_abs/keep_outputs.so TOLVEX_SECRETS_DIR=$dir_abs"
  exit 0 ;;
scan) ;;
*) echo "secrets-scan.sh: unknown mode $mode" >&2; exit 2 ;;
esac
shift 2

# Two pattern sets: every output is searched for $patterns, logs (and the
# files given) also for $log_patterns. Hex texts are collected in upper
# case and searched in both.
patterns="$dir/patterns"
log_patterns="$dir/log-patterns"
fixed="$dir/fixed-hex"  # the hex kind, kept out of $patterns (see known_secrets.txt)
: > "$patterns"
: > "$log_patterns"
: > "$fixed"
hex_of() { od -An -v -tx1 | tr -d ' \n' | tr 'a-f' 'A-F'; }
add() { printf '%s\n' "$1" >> "$patterns"; }

while IFS=$'\t' read -r kind value; do
  case "$kind" in
  ''|'#'*) continue ;;
  text) add "$value" ;;
  hex) printf '%s\n' "$value" | tr 'a-f' 'A-F' >> "$fixed" ;;
  clear)
    for ((i = 0; i + 9 <= ${#value}; i++)); do add "${value:i:9}"; done
    h=$(printf '%s' "$value" | hex_of)
    for ((i = 0; i + 18 <= ${#h}; i += 2)); do add "${h:i:18}"; done ;;
  *) echo "secrets-scan.sh: unknown kind $kind" >&2; exit 2 ;;
  esac
done < tests/secrets/known_secrets.txt

[ -n "${TOLVEX_TEST_PG_PASSWORD:-}" ] && add "$TOLVEX_TEST_PG_PASSWORD"
lmk_files=0 key_files=0
for f in "$dir"/keys/*; do
  [ -f "$f" ] || continue
  if head -n1 "$f" | grep -q '^hsmsim-lmk '; then
    lmk_files=$((lmk_files + 1))
    # "NN-NN <32 hex>": the pair and its two halves.
    awk 'NR > 1 && length($2) == 32 { h = toupper($2)
         print h; print substr(h, 1, 16); print substr(h, 17, 16) }' "$f" >> "$patterns"
  else
    key_files=$((key_files + 1))
    c=$(tr -d ' \r\n' < "$f")
    if [[ "$c" =~ ^[0-9A-Fa-f]{32}$ ]]; then printf '%s\n' "$c" | tr 'a-f' 'A-F' >> "$patterns"
    elif [ "$(wc -c < "$f")" -eq 16 ]; then hex_of < "$f" >> "$patterns"; echo >> "$patterns"; fi
  fi
done
both_cases() { awk '{ print; l = tolower($0); if (l != $0 && $0 ~ /^[0-9A-F]+$/) print l }'; }
sort -u "$fixed" | both_cases | sort -u > "$fixed.tmp" && mv "$fixed.tmp" "$fixed"
sort -u "$patterns" | { grep -v -x -F -f "$fixed" || true; } | both_cases | sort -u \
  > "$patterns.tmp"
mv "$patterns.tmp" "$patterns"
sort -u "$patterns" "$fixed" > "$log_patterns"

kept=$(find "$dir/files" -type f | wc -l)
logs=$(find "$dir/files" -type f -name '*log' | wc -l)
printf 'secrets scan: %d patterns (%d LMK files, %d key files); %d kept files (%d logs) + %d more\n' \
  "$(wc -l < "$log_patterns")" "$lmk_files" "$key_files" "$kept" "$logs" "$#"
if [ "$logs" -eq 0 ]; then
  echo "secrets-scan.sh: no log file was kept; was the preload library active?" >&2
  exit 1
fi
# A hit is shown by its file and its first 4 characters only.
if hits=$( { find "$dir/files" -type f ! -name '*log' -print0 |
               xargs -0 -r grep -a -F -o -H -f "$patterns" || true
             find "$dir/files" -type f -name '*log' -print0 |
               xargs -0 -r grep -a -F -o -H -f "$log_patterns" || true
             [ $# -eq 0 ] || grep -a -F -o -H -f "$log_patterns" "$@" || true
           } | grep .); then
  echo "secrets-scan.sh: secrets found in the outputs of the test run:" >&2
  printf '%s\n' "$hits" | awk -F: '{ m = substr($0, length($1) + 2);
      printf "%s: %s... (%d characters)\n", $1, substr(m, 1, 4), length(m) }' \
    | sort | uniq -c | sort -rn | head -n 40 >&2
  exit 1
fi
echo "secrets scan: no secret found"
