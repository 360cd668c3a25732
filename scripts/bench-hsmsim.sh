#!/usr/bin/env bash
# Benchmarks the HSM simulator and, in the same run, OpenSSL's own RSA-2048
# sign rate, then compares them:
#   EW per core: the simulator's EW requests per CPU second of the simulator
#                (one client) against "openssl speed rsa2048" sign/s on one
#                core; target at least 0.8.
#   EW all cores: the best EW rate over the client counts against
#                "openssl speed -multi N rsa2048" with N hardware threads.
#   M0: 64-byte requests, one at a time on one connection; target 20000/s.
#   BUILD=dir (default build/bench)  JOBS=N (default 4)  SECONDS_EACH=N (3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
jobs=${JOBS:-4}
secs=${SECONDS_EACH:-3}
cores=$(nproc)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVEX_BUILD_BENCH=ON \
      -DTOLVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target hsmsim hsmsim_bench >/dev/null

sign_rate() {  # openssl speed output -> sign/s of the rsa 2048 line
  awk '/^rsa 2048 bits/ {print $6}'
}

echo "== openssl speed -seconds $secs rsa2048"
ossl_one=$(openssl speed -seconds "$secs" rsa2048 2>/dev/null | sign_rate)
echo "one core: $ossl_one sign/s"
ossl_all=$(openssl speed -seconds "$secs" -multi "$cores" rsa2048 2>/dev/null | sign_rate)
echo "$cores processes: $ossl_all sign/s"

echo "== hsmsim_bench"
csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
"$build/bench/hsmsim_bench" --benchmark_min_time="$secs" --benchmark_format=console \
  --benchmark_out="$csv" --benchmark_out_format=csv
# The CSV has a header line after the context lines; columns by name.
awk -F, -v one="$ossl_one" -v all="$ossl_all" -v cores="$cores" '
  /^name,/ { for (i = 1; i <= NF; ++i) { h = $i; gsub(/"/, "", h); col[h] = i }; hdr = 1; next }
  !hdr { next }
  {
    name = $col["name"]; gsub(/"/, "", name)
    rate = $col["items_per_second"]; per = $col["req_per_sim_cpu_s"]
    if (name ~ /^BM_EW.*threads:1$/) ew_per = per
    if (name ~ /^BM_EW/ && rate > ew_best) { ew_best = rate; ew_best_name = name }
    if (name ~ /^BM_M0_64Bytes\/1\//) m0 = rate
    if (name ~ /^BM_M0_64Bytes\/16\//) m0b = rate
  }
  END {
    printf "\n== figures\n"
    printf "EW per core:   %.0f req/s per simulator CPU second vs openssl %.0f sign/s: %.2fx (target 0.80x)\n", ew_per, one, ew_per / one
    printf "EW all cores:  %.0f req/s (%s) vs openssl -multi %d %.0f sign/s: %.2fx\n", ew_best, ew_best_name, cores, all, ew_best / all
    printf "M0 64 bytes:   %.0f req/s one at a time on one connection (target 20000); %.0f req/s with 16 per write\n", m0, m0b
  }' "$csv"
