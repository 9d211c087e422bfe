#!/usr/bin/env bash
# Checks that GCC still compiles every library and program of the project as the README's commands
# build them (each library's sources in batches), with the project's warnings as errors: GCC's front
# end only (-fsyntax-only), which is most of what differs between the compilers (GCC refuses, in a
# batch, a class of external linkage with a member whose type has internal linkage; clang does not)
# at a fraction of a build's cost. Test programs and benchmarks are left out.
# BUILD_DIR picks the tree (default build-gcc); GCC_CHECK_JOBS how many compiles run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-gcc}
CC=${GCC_CHECK_CC:-gcc} CXX=${GCC_CHECK_CXX:-g++} \
  cmake -S . -B "$BUILD_DIR" -G Ninja -DZORVEL_UNITY_BUILD=ON -DZORVEL_BUILD_TESTS=OFF -DZORVEL_BUILD_BENCH=OFF \
  -DZORVEL_TEST_HOOKS=ON -DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER= >/dev/null
# Each C++ compile command of the tree, its object output replaced by a syntax check.
python3 - "$BUILD_DIR/compile_commands.json" >"$BUILD_DIR/gcc-check-commands" <<'EOF'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    args = shlex.split(entry["command"])
    if entry["file"].endswith(".c"):
        continue  # generated resources, compiled without warnings
    checked, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg == "-c":
            checked.append("-fsyntax-only")
        else:
            checked.append(arg)
    print("cd %s && %s" % (shlex.quote(entry["directory"]), shlex.join(checked)))
EOF
count=$(wc -l <"$BUILD_DIR/gcc-check-commands")
echo "GCC ($("${GCC_CHECK_CXX:-g++}" -dumpfullversion)): checking $count translation units"
# xargs ends with 123 when any command failed; each failure prints its own diagnostics.
if ! tr '\n' '\0' <"$BUILD_DIR/gcc-check-commands" | xargs -0 -P "${GCC_CHECK_JOBS:-$(nproc)}" -n 1 bash -c; then
  echo "GCC refuses the sources above" >&2
  exit 1
fi
echo "GCC compiles every library and program"
