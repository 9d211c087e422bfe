#!/usr/bin/env bash
# Installs what is missing, builds Zorvel in build-release/ and starts it.
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) the program simply starts on it; it puts its item
# into the desktop's panel two seconds later (or shows its panel as a window where the desktop has
# no status-item host). This is the program `cmake --install build-release` installs: it has no
# test hooks.
#
# Without a display, scripts/headless-session.sh runs a short scripted session on a virtual display
# and prints where its screenshots are. That session drives the program through its test hooks (a
# clock started from the environment, the debug D-Bus interface it reads the windows from), so it
# runs zorvel-test-hooks, the same program built a second time with them, which is never
# installed; it says so when it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# The tree also builds the stand-in status-item host the headless session puts on its bus, and the
# program with the test hooks beside the plain one; scripts/bench.sh has a tree of its own. Built as
# scripts/test.sh builds (clang, the libraries' sources in batches).
export CC=${CC:-clang} CXX=${CXX:-clang++}
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVEL_BUILD_TESTS=ON -DZORVEL_TEST_HOOKS=ON \
  -DZORVEL_BUILD_BENCH=OFF -DZORVEL_UNITY_BUILD=ON >/dev/null
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  cmake --build build-release --target zorvel zorvel-notifier
  exec build-release/app/shell/zorvel "$@"
fi
cmake --build build-release --target zorvel zorvel-notifier zorvel-test-hooks zorvel_status_host
echo "No display: a short session on a virtual display instead, with the test build of the program."
exec ./scripts/headless-session.sh build-release
