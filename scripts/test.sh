#!/usr/bin/env bash
# Installs what is missing, builds everything in build/ and runs every test. Builds with clang (CC
# and CXX choose another compiler), each library's sources compiled in batches (a unity build: the
# headers the sources share are read once per batch instead of once per file), and the test
# framework's headers precompiled once per test folder.
# Extra arguments go to CMake's configure step (e.g. -DSANITIZE=address,undefined).
# BUILD_DIR picks another tree; TEST_PROGRAMS (an extended regular expression over test program
# names, e.g. '^reactive_') builds and runs only the matching test programs, less those matching
# TEST_PROGRAMS_EXCLUDE. The tests run twice as many at a time as there are cores (most of them wait
# on timers, processes, displays and buses; the heavy ones fill more slots or run one at a time, see
# zorvel_test_properties in tests/CMakeLists.txt); TEST_JOBS sets another number.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
export CC=${CC:-clang} CXX=${CXX:-clang++}
jobs=${TEST_JOBS:-$((2 * $(nproc)))}
# The program tests drive the program with the test hooks (zorvel-test-hooks, never installed).
cmake -S . -B "$BUILD_DIR" -G Ninja -DZORVEL_TEST_HOOKS=ON -DZORVEL_UNITY_BUILD=ON -DZORVEL_TEST_PCH=ON "$@" >/dev/null
if [ -n "${TEST_PROGRAMS:-}" ]; then
  # The programs' own phony targets; CMake's helper targets (cmake_object_order_depends_target_<name>,
  # which would order every library the named program needs) are left out.
  mapfile -t programs < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\([A-Za-z0-9_]*\): phony$/\1/p' |
                            grep -v '^cmake_' | grep -E "$TEST_PROGRAMS" | grep -vE "${TEST_PROGRAMS_EXCLUDE:-^$}" |
                            sort -u)
  if ((${#programs[@]} == 0)); then
    echo "No test program matches $TEST_PROGRAMS" >&2
    exit 1
  fi
  echo "Test programs: ${programs[*]}"
  cmake --build "$BUILD_DIR" --target "${programs[@]}"
  # Each test is labelled with its program's name.
  label=$(IFS='|'; echo "^(${programs[*]})\$")
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs" --timeout 600 -L "$label"
else
  cmake --build "$BUILD_DIR"
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs" --timeout 600
fi
