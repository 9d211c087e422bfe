#!/usr/bin/env bash
# Installs what is missing, builds Zorvel in build-release/ and starts it.
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) the program simply starts on it; it puts its item
# into the desktop's panel two seconds later (or shows its panel as a window where the desktop has
# no status-item host). Without a display, scripts/headless-session.sh runs a short scripted session
# on a virtual display and prints where its screenshots are.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# The tree also builds the stand-in status-item host the headless session puts on its bus.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVEL_BUILD_TESTS=ON -DZORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-release --target zorvel zorvel_status_host
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build-release/app/shell/zorvel "$@"
fi
echo "No display: a short session on a virtual display instead."
exec ./scripts/headless-session.sh build-release
