#!/usr/bin/env bash
# Installs what is missing, builds in build-bench/ (a tree of its own, beside scripts/run.sh's
# build-release/) and runs the benchmark suite, followed by a short summary of its comparisons.
# ZORVEL_BENCH_OPT_IN=1 also runs the long, opt-in benchmarks (the panel's resident memory after a
# minute).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
export CC=${CC:-clang} CXX=${CXX:-clang++}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVEL_BUILD_TESTS=OFF -DZORVEL_BUILD_BENCH=ON \
  -DZORVEL_UNITY_BUILD=ON >/dev/null
cmake --build build-bench
summary=$(mktemp)
failed=()
for b in build-bench/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  # A program whose benchmark or baseline failed says so and exits non-zero; the others still run.
  "$b" --benchmark_min_time=0.2 --benchmark_color=false 2>&1 | tee -a "$summary" || failed+=("$(basename "$b")")
done
echo
echo "== Summary"
grep -oE 'RATIO.*' "$summary" || echo "(no comparisons)"
rm -f "$summary"
if ((${#failed[@]})); then
  echo "Failed: ${failed[*]}" >&2
  exit 1
fi
