#!/usr/bin/env bash
# A short session of Zorvel on a virtual display, for a machine without one: starts Xvfb and a
# private session bus with the stand-in status-item host (tests/support/status_item_host.h) and
# dunst as the notification service, starts Zorvel, then plays a user: the item is clicked, an
# event is added through the editor, it counts down, comes due and its notification shows. It
# saves screenshots along the way and prints where they are.
#
# Usage: scripts/headless-session.sh [build tree, default build-release]
# ZORVEL_SESSION_DIR names the folder for the screenshots and logs (default: a new one in /tmp).
# The program's clock is started 35 seconds before a whole minute (a test build's clock hook), so
# that the event set for that minute comes due about 35 seconds after the start.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build-release}" && pwd)
program="$build/app/shell/zorvel"
host=$(find "$build" -name zorvel-status-host -type f -perm -u+x | head -n1)
for tool in Xvfb dbus-run-session xdotool import python3 dbus-send; do
  command -v "$tool" >/dev/null || { echo "headless-session.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$program" ] || { echo "headless-session.sh: no program at $program" >&2; exit 1; }
[ -n "$host" ] || { echo "headless-session.sh: no zorvel-status-host under $build" >&2; exit 1; }

if [ -z "${ZORVEL_SESSION_INNER:-}" ]; then
  out=${ZORVEL_SESSION_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zorvel-session.XXXXXX")}
  mkdir -p "$out"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -dpi 96 -nolisten tcp -noreset 3>"$out/display" 2>"$out/xvfb.log" &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true' EXIT
  for _ in $(seq 1 200); do [ -s "$out/display" ] && break; sleep 0.05; done
  [ -s "$out/display" ] || { echo "Xvfb did not start:" >&2; cat "$out/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$out/display")"
  export GDK_BACKEND=x11 GSK_RENDERER=cairo GTK_A11Y=none NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
  export ZORVEL_SESSION_INNER=1 ZORVEL_SESSION_DIR="$out"
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  status=0
  dbus-run-session --config-file="$here/tests/support/interface/session-bus.conf" -- "$0" "$build" 2>"$out/bus.log" ||
    status=$?
  echo
  if ((status == 0)); then echo "The session went through."; else echo "The session stopped early ($status)." >&2; fi
  echo "Screenshots and logs: $out"
  ls "$out"/*.png 2>/dev/null | sed 's/^/  /'
  exit "$status"
fi

# ---- Inside the private session bus ----
out=$ZORVEL_SESSION_DIR
mkdir -p "$out/home/data" "$out/home/config" "$out/home/cache"
step() { echo "-- $*"; }
shot() { import -window root "$out/$1.png" && echo "   screenshot $out/$1.png"; }
tree() {
  dbus-send --session --print-reply=literal --dest=org.zorvel.Zorvel /org/zorvel/Zorvel/Debug \
    org.zorvel.Zorvel.Debug.WidgetTree 2>/dev/null || true
}
# Prints "x y" of the first shown widget whose KEY (id or text) is VALUE: its centre, or with
# "left" a point just inside its left edge. Fails when there is none.
find_widget() {
  tree | python3 -c '
import json, sys
key, value, where = sys.argv[1], sys.argv[2], sys.argv[3]
try:
    t = json.loads(sys.stdin.read())
except ValueError:
    sys.exit(1)
def walk(n):
    if n.get(key) == value and n.get("visible") and "geometry" in n:
        yield n
    for c in n.get("children", []):
        yield from walk(c)
for w in t.get("windows", []):
    for n in walk(w):
        g = n["geometry"]
        x = g["x"] + 8 if where == "left" else g["x"] + g["width"] // 2
        print(int(x), int(g["y"] + g["height"] // 2))
        sys.exit(0)
sys.exit(1)' "$1" "$2" "${3:-centre}"
}
flag() { tree | python3 -c 'import json, sys
try: print(str(json.loads(sys.stdin.read()).get(sys.argv[1], False)).lower())
except ValueError: print("false")' "$1"; }
wait_for() {  # wait_for SECONDS command...
  local seconds=$1; shift
  for _ in $(seq 1 $((seconds * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "   gave up waiting for: $*" >&2
  return 1
}
click() { local p; p=$(find_widget "$@") && xdotool mousemove $p click 1; }

step "stand-in status-item host and dunst on the session bus"
mkfifo "$out/host.in"
"$host" <"$out/host.in" >"$out/status-host.log" 2>&1 &
exec 7>"$out/host.in"
dunst=
if command -v dunst >/dev/null; then
  dunst >"$out/dunst.log" 2>&1 &
  dunst=$!
fi

# The program and this script read the wall clock in one zone.
export TZ=${TZ:-UTC}
now=$(date +%s)
due=$(((now / 60 + 2) * 60))
start=$((due - 35))
hour=$(date -d "@$due" +%-H)
minute=$(date -d "@$due" +%-M)
step "Zorvel starts (its clock at $(date -d "@$start" +%H:%M:%S))"
ZORVEL_DEBUG_INTERFACE=1 ZORVEL_TEST_CLOCK_START=$start \
  XDG_DATA_HOME="$out/home/data" XDG_CONFIG_HOME="$out/home/config" XDG_CACHE_HOME="$out/home/cache" \
  "$program" >"$out/zorvel.log" 2>&1 &
zorvel=$!
wait_for 10 find_widget id versionLabel && shot 1-launch-window
wait_for 10 grep -q "registered" "$out/status-host.log"
step "the item is on the (stand-in) panel; the panel opens"
wait_for 10 find_widget id addButton && shot 2-panel

step "the item clicked twice: the panel closes and opens again next to the click"
echo "activate 900 0" >&7
wait_for 5 test "$(flag panel)" = false
echo "activate 900 0" >&7
wait_for 5 find_widget id addButton

step "the panel dragged taller by its resize corner"
if p=$(find_widget id resizingCornerImageView); then
  xdotool mousemove $p mousedown 1
  set -- $p
  xdotool mousemove --sync "$1" $(($2 + 220)) sleep 0.2 mouseup 1
fi

step "an event through the editor: \"Birthday\" at $(printf '%02d:%02d' "$hour" "$minute")"
click id addButton
wait_for 5 find_widget id eventNameTextField
click id eventNameTextField
xdotool type --delay 20 "Birthday"
for spin in eventTimeHourSpinButton:$hour eventTimeMinuteSpinButton:$minute; do
  click id "${spin%%:*}" left
  xdotool key ctrl+a
  xdotool type --delay 20 "${spin##*:}"
  xdotool key Tab
done
shot 3-editor
xdotool key Return
wait_for 5 find_widget text Birthday
sleep 1
shot 4-event-added
sleep 3
step "it counts down"
shot 5-counting-down

step "at its time the event completes and its notification shows"
for _ in $(seq 1 400); do
  [ $(($(date +%s) - now)) -gt $((due - start + 2)) ] && break
  sleep 0.1
done
sleep 1
shot 6-notification

step "Quit from the item's menu"
echo "menu Quit" >&7
wait_for 10 bash -c "! kill -0 $zorvel"
echo "quit" >&7
exec 7>&-
[ -z "$dunst" ] || kill "$dunst" 2>/dev/null || true
wait
