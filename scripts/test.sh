#!/usr/bin/env bash
# Checks the format of the changed lines (scripts/check-format.sh), then
# builds everything and runs every test: a release build, whose test run is
# then scanned for secrets, the same tests once more under AddressSanitizer
# and UndefinedBehaviorSanitizer and under
# ThreadSanitizer, a bounded run of the fuzz targets (scripts/fuzz.sh), and
# the Windows i686 cross-build with its tests under Wine (scripts/test-wine.sh).
#   JOBS=N  parallel compile jobs (default 4)
#   SKIP_SANITIZE=1 / SKIP_TSAN=1 / SKIP_FUZZ=1 / SKIP_SECRETS=1 /
#   SKIP_W32=1        leave out a stage (local use)
#   FUZZ_SECONDS=N  time per fuzz target (default 30)
#   CTEST_ARGS="..."  extra ctest arguments for both test runs (local use,
#                     split on blanks, e.g. "-E NameA|NameB" leaves out tests)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=${JOBS:-4}
# The lines the last commit changed, formatted as .clang-format says
# (before anything is built).
scripts/check-format.sh

step() { printf '\n== %s (%s)\n' "$*" "$(date +%T)"; }
# Configures build/DIR with the options given (the benchmarks left out) and
# builds it.
build_in() {
  local dir=$1
  shift
  cmake -S . -B "build/$dir" "$@" -DTOLVEX_BUILD_BENCH=OFF >/dev/null
  cmake --build "build/$dir" -j"$jobs"
}

# A throw-away PostgreSQL server for the database tests, when it can start;
# without it those tests run against SQLite only.
pg_started=0
stop_pg() {
  if [ "$pg_started" -eq 1 ]; then scripts/pg-test-server.sh stop || true; fi
}
trap stop_pg EXIT
if [ -x scripts/pg-test-server.sh ] && [ -z "${TOLVEX_TEST_PG_HOST:-}" ]; then
  if pg_env="$(scripts/pg-test-server.sh start)"; then
    eval "$pg_env"
    pg_started=1
  else
    echo "test.sh: PostgreSQL test server did not start; PostgreSQL cases are skipped" >&2
  fi
fi

step "release build and tests"
# The benchmarks are built (so they keep compiling) but not run here.
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j"$jobs"
# The secrets scan keeps a copy of every log, key database and simulator
# state file the tests remove (scripts/secrets-scan.sh) during this run.
if [ -z "${SKIP_SECRETS:-}" ]; then
  eval "$(scripts/secrets-scan.sh prepare build/release/secrets)"
fi
(cd build/release && ctest --output-on-failure -j2 ${CTEST_ARGS:-})
unset LD_PRELOAD TOLVEX_SECRETS_DIR

if [ -z "${SKIP_SECRETS:-}" ]; then
  step "secrets scan of the release test run"
  scripts/secrets-scan.sh scan build/release/secrets build/release/Testing/Temporary/LastTest.log
fi

if [ -z "${SKIP_SANITIZE:-}" ]; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
  build_in sanitize -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=ON
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
  (cd build/sanitize && ctest --output-on-failure -j2 ${CTEST_ARGS:-})
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
fi

if [ -z "${SKIP_TSAN:-}" ]; then
  step "ThreadSanitizer build and tests"
  build_in tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_TSAN=ON
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
  # Without the tsan entries of tests/exclusions.txt, each with its reason.
  tsan_skip=$(scripts/exclusions.sh regex tsan)
  (cd build/tsan && ctest --output-on-failure -j2 ${tsan_skip:+-E "$tsan_skip"} ${CTEST_ARGS:-})
  unset TSAN_OPTIONS
fi

if [ -z "${SKIP_FUZZ:-}" ]; then
  step "fuzz targets (${FUZZ_SECONDS:-30}s each)"
  scripts/fuzz.sh
fi

if [ -z "${SKIP_W32:-}" ]; then
  step "Windows i686 cross-build, export and import tables, tests under Wine"
  JOBS=$jobs HSMSIM_PATH=$PWD/build/release/tools/hsmsim/hsmsim scripts/test-wine.sh
fi

step "all tests passed"
