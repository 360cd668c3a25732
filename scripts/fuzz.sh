#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, ASan and UBSan, build/fuzz)
# and runs each from its committed seeds for a bounded time. A finding stops
# the run; its input is left in build/fuzz/findings/.
#   FUZZ_SECONDS=N  time per target (default 30)
#   FUZZ_TARGETS="a b"  the targets to run (default all, those that
#                       fuzz/CMakeLists.txt lists in build/fuzz/fuzz/targets.txt)
#   JOBS=N  parallel compile jobs (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-4}
seconds=${FUZZ_SECONDS:-30}

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVEX_FUZZ=ON -DTOLVEX_BUILD_TESTS=OFF -DTOLVEX_BUILD_TOOLS=OFF >/dev/null
# Each target and the largest input it reads, as the configure listed them.
declare -A max_lens=()
while read -r name max_len; do max_lens[$name]=$max_len; done < build/fuzz/fuzz/targets.txt
targets=${FUZZ_TARGETS:-$(cut -d' ' -f1 build/fuzz/fuzz/targets.txt | tr '\n' ' ')}
for t in $targets; do
  if [ -z "${max_lens[$t]+x}" ]; then
    echo "fuzz.sh: no fuzz target $t (fuzz/CMakeLists.txt)" >&2
    exit 2
  fi
done
build_list=()
for t in $targets; do build_list+=("fuzz_$t"); done
cmake --build build/fuzz -j"$jobs" --target "${build_list[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p build/fuzz/findings
for t in $targets; do
  # A fresh working corpus each run, grown from the seeds; the seeds stay
  # untouched.
  # Absolute paths: the security-module targets change their directory.
  work=$PWD/build/fuzz/work/$t
  rm -rf "$work"
  mkdir -p "$work"
  max_len=${max_lens[$t]}
  printf '== fuzz %s for %ss\n' "$t" "$seconds"
  if ! build/fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$PWD"/build/fuzz/findings/"$t"- \
        "$work" "$PWD"/fuzz/corpus/"$t" > build/fuzz/"$t".log 2>&1; then
    tail -n 60 build/fuzz/"$t".log
    echo "fuzz.sh: $t found a fault; input in build/fuzz/findings/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' build/fuzz/"$t".log | sed "s/^/  $t /"
done
