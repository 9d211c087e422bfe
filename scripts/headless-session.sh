#!/usr/bin/env bash
# A short session of Zorvel on a virtual display, for a machine without one: starts Xvfb and a
# private session bus with the stand-in status-item host (tests/support/status_item_host.h) and
# dunst as the notification service, starts Zorvel, then plays a user: the item is clicked, an
# event is added through the editor ("+"'s tooltip kept off it, a 70,000-character link refused
# under its field and a shorter one pasted), it counts down, comes due and its notification shows;
# the time note is back after the alert's Cancel; a far event's row shows its cut name whole in a
# tooltip and its buttons over a blank where its countdown was; the
# keys come back to the panel after the unsaved-data alert and after Preferences, whose new
# notification reads "1 day before" and is refused as one of two alike; Tab reaches the last row of
# a list longer than the panel; last, where xfce4-panel is installed, Zorvel's item is shown in its
# tray, light and dark, and on the light one Email is clicked where the share picker hangs below
# Zorvel's panel, then "+"; then, on a run of its own, the editor keeps what was typed while the
# wheel scrolls it away and back, takes a date typed after a click into its date field, passes the
# keys on to the hour on Tab from a date typed there, gets the keys back after Preferences, and
# keeps every letter of a sentence typed on as the notice of a replaced data file comes up (a banner
# under the toolbar, the editor whole under it); at
# the end, xfce4-panel's dark mode is switched five times while the panel and Zorvel run, and the
# item's icon must read after each switch. It saves
# screenshots along the way and prints where they are. It checks what its steps say (the launch
# window before the panel, the editor's controls inside the panel from the program's widget dump,
# the notification at the event's date in dunst's history with the panel open) and fails when one
# of them did not happen. Each check says how long it waited, and the session ends with how long
# each step took.
#
# No check depends on how fast the machine is: the session waits for the program's own word (its
# widget dump, the windows it says it mapped, painted and unmapped, and when, whether its list is
# still moving) with deadlines far beyond what a step takes, and judges the order of events from
# what the program recorded, not from when the session looked. What the session checks stays while
# it looks: its dunst, on a configuration of its own, keeps every notification on the screen until
# the session closes it.
#
# The session drives the program through its test hooks, which the installed program does not
# have: it runs zorvel-test-hooks, the same program built with them (never installed), from a tree
# configured with -DZORVEL_TEST_HOOKS=ON. Its clock is started 35 seconds before a whole minute
# (ZORVEL_TEST_CLOCK_START), so that the event set for that minute comes due about 35 seconds after
# the start, and it answers the debug D-Bus interface (ZORVEL_DEBUG_INTERFACE) this script reads
# the windows from.
#
# Usage: scripts/headless-session.sh [build tree, default build-release]
# ZORVEL_SESSION_DIR names the folder for the screenshots and logs (default: a new one in /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build-release}" && pwd)
program="$build/app/shell/zorvel-test-hooks"
host=$(find "$build" -name zorvel-status-host -type f -perm -u+x | head -n1)
for tool in Xvfb dbus-run-session xdotool xclip import python3 dbus-send; do
  command -v "$tool" >/dev/null || { echo "headless-session.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$program" ] || {
  echo "headless-session.sh: no program with the test hooks at $program (a tree configured with" \
    "-DZORVEL_TEST_HOOKS=ON, target zorvel-test-hooks)" >&2
  exit 1
}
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
  echo "The session runs $program: the program with the test hooks, not the one that is installed."
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  status=0
  dbus-run-session --config-file="$here/tests/support/interface/session-bus.conf" -- "$0" "$build" 2>"$out/bus.log" ||
    status=$?
  echo
  took="$((SECONDS / 60))m$((SECONDS % 60))s"
  if ((status == 0)); then echo "The session went through in $took."; else echo "The session stopped early ($status) after $took." >&2; fi
  echo "Screenshots and logs: $out"
  ls "$out"/*.png 2>/dev/null | sed 's/^/  /'
  exit "$status"
fi

# ---- Inside the private session bus ----
out=$ZORVEL_SESSION_DIR
# Python reads the program's widget dump at nearly every look the session takes: Debian's own
# interpreter, isolated and without site packages (the scripts use only its standard library),
# which starts in a fraction of the time a version manager's shim on the PATH takes on a busy
# machine (0.2-0.6 s against 3-4 s each at 6 busy loops per core).
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
python3() { "$python" -I -S "$@"; }
mkdir -p "$out/home/data" "$out/home/config" "$out/home/cache"
# Each step's duration is noted when the next one begins and printed at the end, with the whole
# session's: where a busy machine spends the session's time.
durations=()
step_name= step_start=$SECONDS
step_done() {
  [ -z "$step_name" ] || durations+=("$(printf '%4ds  %s' $((SECONDS - step_start)) "$step_name")")
  step_name=
}
step() { step_done; step_name=$*; step_start=$SECONDS; echo "-- $*"; }
# A check that does not hold is reported at once and fails the session at its end; the session
# goes on, so that the later screenshots still show what happened.
failures=()
absent() { ! "$@" >/dev/null 2>&1; }
check() {  # check DESCRIPTION command...
  local what=$1 started=$SECONDS; shift
  if "$@"; then
    echo "   ok: $what ($((SECONDS - started)) s)"
    last_check=ok
  else
    echo "   FAILED: $what ($((SECONDS - started)) s)"
    failures+=("$what")
    last_check=failed
  fi
}
# The same, succeeding exactly when the check held (for the steps that build on it).
holds() { check "$@"; [ "$last_check" = ok ]; }
shot() { import -window root "$out/$1.png" && echo "   screenshot $out/$1.png"; }
tree() {
  dbus-send --session --print-reply=literal --dest=org.zorvel.Zorvel /org/zorvel/Zorvel/Debug \
    org.zorvel.Zorvel.Debug.WidgetTree 2>/dev/null || true
}
# The start of a Python program over the widget tree on its input: the tree as `t` (the program
# fails on text that is no tree) and `walk`, every node under one and itself.
tree_py='import json, sys
try:
    t = json.loads(sys.stdin.read())
except ValueError:
    sys.exit(1)
def walk(n):
    yield n
    for c in n.get("children", []):
        yield from walk(c)
'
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
# A top-level flag of the dump ("panel", "launchWindow"...) as true or false; read without Python,
# which is slow to start on a busy machine.
flag() { tree | grep -oE "\"$1\": ?(true|false)" | head -n1 | grep -oE "true|false" || echo false; }
is() { test "$(flag "$1")" = "$2"; }  # is FLAG true|false
# The wall-clock time (microseconds, as `date +%s%6N`) at which the program says the window
# ("launchWindow", "panel") had the event ("mapped", "painted", "unmapped") for the Nth time
# (default the first); fails when it has not (yet).
event_time() {
  tree | grep -oE '\{"at": ?[0-9]+, ?"event": ?"'"$2"'", ?"window": ?"'"$1"'"\}' | sed -n "${3:-1}p" |
    grep -oE '[0-9]{6,}' | grep .
}
# How many times the program says the window had the event.
event_count() { tree | { grep -oE '\{"at": ?[0-9]+, ?"event": ?"'"$2"'", ?"window": ?"'"$1"'"\}' || true; } | wc -l; }
event_count_above() { (($(event_count "$1" "$2") > $3)); }
before() { (($1 < $2)); }  # before TIME TIME
now_us() { date +%s%6N; }
# Succeeds when the shown widget with the id has the text.
has_text() {
  tree | python3 -c '
import json, sys
ident, text = sys.argv[1], sys.argv[2]
def walk(n):
    if n.get("id") == ident and n.get("visible") and n.get("text") == text:
        return True
    return any(walk(c) for c in n.get("children", []))
try:
    t = json.loads(sys.stdin.read())
except ValueError:
    sys.exit(1)
sys.exit(0 if any(walk(w) for w in t.get("windows", [])) else 1)' "$1" "$2"
}
# The panel is open, painted, and its list is not moving.
panel_settled() { is panel true && is listAnimating false && find_widget id addButton >/dev/null; }
# Succeeds when every shown control of the editor lies inside the editor's row and inside the
# panel's list (the part of the panel that shows the rows); prints each one that does not.
editor_inside() {
  tree | python3 -c '
import json, sys
t = json.loads(sys.stdin.read())
def find(n, key, value, path):
    if n.get(key) == value:
        return path + [n]
    for c in n.get("children", []):
        found = find(c, key, value, path + [n])
        if found:
            return found
    return None
def rect(n):
    g = n["geometry"]
    return g["x"], g["y"], g["x"] + g["width"], g["y"] + g["height"]
def inside(a, b):
    return a[0] >= b[0] and a[1] >= b[1] and a[2] <= b[2] and a[3] <= b[3]
panel = next((w for w in t.get("windows", []) if find(w, "id", "eventNameTextField", [])), None)
if not panel:
    print("no editor is shown"); sys.exit(1)
path = find(panel, "id", "eventNameTextField", [])
row = next(n for n in reversed(path) if n.get("id") == "view")
lst = find(panel, "id", "scrollView", [])[-1]
controls = ["eventNameTextField", "linkTextField", "eventDatePicker", "eventTimeHourSpinButton",
            "eventTimeMinuteSpinButton", "skinCollectionPopUp", "prevSkinButton", "pageControllerView",
            "nextSkinButton", "daysCounterLabel", "secondsCounterLabel", "secondsNameLabel", "deleteButton",
            "cancelButton", "acceptButton"]
bad = 0
for name in controls:
    found = find(row, "id", name, [])
    if not found or not found[-1].get("visible") or "geometry" not in found[-1]:
        continue
    r = rect(found[-1])
    for what, box in (("its row", rect(row)), ("the list", rect(lst)), ("the panel", rect(panel))):
        if not inside(r, box):
            print("%s at %s is not inside %s %s" % (name, r, what, box)); bad += 1
for name in ("eventNameTextField", "acceptButton", "cancelButton", "nextSkinButton"):
    found = find(row, "id", name, [])
    if not found or not found[-1].get("visible"):
        print("%s is not shown" % name); bad += 1
sys.exit(1 if bad else 0)'
}
# Succeeds when the focused widget of the window (default the panel) is, or lies inside, the one
# with the id.
focus_in() {
  tree | python3 -c '
import json, sys
ident, window = sys.argv[1], sys.argv[2]
def walk(n, ids):
    ids = ids + [n.get("id")]
    if n.get("focus"):
        return ident in ids
    return any(walk(c, ids) for c in n.get("children", []))
try:
    t = json.loads(sys.stdin.read())
except ValueError:
    sys.exit(1)
sys.exit(0 if any(walk(w, []) for w in t.get("windows", []) if window in ("", w.get("id"))) else 1)' "$1" "${2:-panel}"
}
# The panel's focused widget: its type, id and place.
focused() {
  tree | python3 -c '
import json, sys
def find(n):
    if n.get("focus"):
        return n
    for c in n.get("children", []):
        f = find(c)
        if f:
            return f
    return None
try:
    t = json.loads(sys.stdin.read())
except ValueError:
    sys.exit(1)
for w in t.get("windows", []):
    if w.get("id") == "panel":
        f = find(w)
        if f:
            print(f.get("type"), f.get("id"), json.dumps(f.get("geometry"), sort_keys=True))
'
}
focus_moved_from() { local now; now=$(focused) && [ -n "$now" ] && [ "$now" != "$1" ]; }
# Succeeds when the panel's focused control lies whole inside its list's visible part.
focus_in_sight() {
  tree | python3 -c '
import json, sys
def find(n, pred):
    if pred(n):
        return n
    for c in n.get("children", []):
        f = find(c, pred)
        if f:
            return f
    return None
try:
    t = json.loads(sys.stdin.read())
except ValueError:
    sys.exit(1)
panel = next((w for w in t.get("windows", []) if w.get("id") == "panel"), None)
focused = panel and find(panel, lambda n: n.get("focus"))
lst = panel and find(panel, lambda n: n.get("id") == "scrollView")
if not focused or not lst or "geometry" not in focused:
    sys.exit(1)
f, l = focused["geometry"], lst["geometry"]
sys.exit(0 if f["y"] >= l["y"] and f["y"] + f["height"] <= l["y"] + l["height"] else 1)'
}
# Succeeds while dunst shows a notification on the screen. The session's dunst keeps every
# notification there until the session closes it (see dunstrc below), so a check made late, after
# slow steps on a busy machine, still finds it.
dunst_shows() {
  command -v dunstctl >/dev/null && (($(dunstctl count displayed 2>/dev/null || echo 0) > 0))
}
# Succeeds when dunst has shown a notification with this summary and body (dunst's history, after
# every shown notification has been closed into it).
dunst_has() {
  command -v dunstctl >/dev/null || return 1
  dunstctl close-all >/dev/null 2>&1 || true
  dunstctl history 2>/dev/null | tee "$out/dunst-history.json" | python3 -c '
import json, sys
summary, body = sys.argv[1], sys.argv[2]
try:
    data = json.loads(sys.stdin.read())
except ValueError:
    sys.exit(1)
def entries(v):
    if isinstance(v, dict):
        if "summary" in v and "body" in v:
            yield v
        for x in v.values():
            yield from entries(x)
    elif isinstance(v, list):
        for x in v:
            yield from entries(x)
def text(v):
    return v.get("data", "") if isinstance(v, dict) else str(v)
sys.exit(0 if any(text(e["summary"]) == summary and text(e["body"]) == body for e in entries(data)) else 1)' "$1" "$2"
}
# Waits until the command succeeds. The deadline only ends a session whose program never says
# so: it lies far beyond what the step takes even on a machine loaded many times over.
wait_for() {  # wait_for SECONDS command...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || { echo "   gave up waiting for: $*" >&2; return 1; }
    sleep 0.1
  done
}
click() { local p; p=$(find_widget "$@") && xdotool mousemove $p click 1; }

step "stand-in status-item host and dunst on the session bus"
mkfifo "$out/host.in"
"$host" <"$out/host.in" >"$out/status-host.log" 2>&1 &
host_pid=$!
exec 7>"$out/host.in"
dunst=
if command -v dunst >/dev/null; then
  # Its own configuration, not the user's: no notification times out, whatever its urgency, and
  # none waits for the user to be idle.
  cat >"$out/dunstrc" <<'CONF'
[global]
    idle_threshold = 0
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
CONF
  dunst -config "$out/dunstrc" >"$out/dunst.log" 2>&1 &
  dunst=$!
fi

# The program and this script read the wall clock in one zone.
export TZ=${TZ:-UTC}
now=$(date +%s)
due=$(((now / 60 + 2) * 60))
start=$((due - 35))
hour=$(date -d "@$due" +%-H)
minute=$(date -d "@$due" +%-M)
step "Zorvel (zorvel-test-hooks) starts (its clock at $(date -d "@$start" +%H:%M:%S))"
ZORVEL_DEBUG_INTERFACE=1 ZORVEL_TEST_CLOCK_START=$start \
  XDG_DATA_HOME="$out/home/data" XDG_CONFIG_HOME="$out/home/config" XDG_CACHE_HOME="$out/home/cache" \
  "$program" >"$out/zorvel.log" 2>&1 &
zorvel=$!
step "the launch window shows before the panel"
# Taken once the program says it painted the launch window. The program waits for that paint
# before it counts the two seconds to its delayed start; whether the capture still beat the panel
# is told from the times the program recorded, and only noted: a machine too busy to capture
# within those two seconds is no fault of the program.
if holds "the launch window was painted" wait_for 120 event_time launchWindow painted; then
  shot_start=$(now_us)
  shot 1-launch-window
  shot_end=$(now_us)
fi
check "the panel was painted" wait_for 120 event_time panel painted
if launch_painted=$(event_time launchWindow painted) && panel_mapped=$(event_time panel mapped); then
  check "the launch window showed before the panel opened" before "$launch_painted" "$panel_mapped"
  if launch_gone=$(event_time launchWindow unmapped); then
    check "the launch window was gone when the panel opened" test "$launch_gone" -le "$panel_mapped"
  else
    check "the launch window was gone when the panel opened" false
  fi
  if [ -n "${shot_end:-}" ] && before "$shot_end" "$panel_mapped"; then
    echo "   screenshot 1 was taken before the panel was mapped"
  elif [ -n "${shot_start:-}" ]; then
    echo "   note: the panel was mapped $(((shot_end - panel_mapped) / 1000)) ms before screenshot 1 was" \
      "finished (a busy machine): it may show the panel too"
  fi
fi
check "the item registered with the host" wait_for 120 grep -q "registered" "$out/status-host.log"
step "the item is on the (stand-in) panel; the panel opens"
if holds "the panel's list settled" wait_for 120 panel_settled; then
  shot 2-panel
  check "screenshots 1 and 2 differ" bash -c "[ -f '$out/1-launch-window.png' ] && ! cmp -s '$out/1-launch-window.png' '$out/2-panel.png'"
fi

step "the item clicked twice: the panel closes and opens again next to the click"
closed=$(event_count panel unmapped)
echo "activate 900 0" >&7
check "the first click closed the panel" wait_for 120 event_count_above panel unmapped "$closed"
painted=$(event_count panel painted)
echo "activate 900 0" >&7
check "the second click opened it again" wait_for 120 event_count_above panel painted "$painted"
check "its list settled" wait_for 120 panel_settled

step "About and Preferences, on their colours"
click id optionsButton
if holds "the options menu opened" wait_for 120 find_widget text "About Zorvel"; then
  click text "About Zorvel"
  check "About shows the version" wait_for 120 find_widget id versionLabel
  p=$(find_widget id facebookButton) && xdotool mousemove $p
  sleep 0.5
  shot 2a-about-with-a-button-under-the-pointer
  xdotool key Escape
  check "About closed" wait_for 120 absent find_widget id versionLabel
fi
click id optionsButton
if holds "the options menu opened again" wait_for 120 find_widget text "Preferences…"; then
  click text "Preferences…"
  if holds "Preferences opened" wait_for 120 find_widget text "before"; then
    click text "before"
    sleep 0.5
    shot 2b-preferences-a-row-selected
    xdotool key Escape
    check "Preferences closed" wait_for 120 absent find_widget text "before"
  fi
fi

step "an event through the editor: \"Birthday\""
click id addButton
check "the editor opened" wait_for 120 find_widget id eventNameTextField
check "the list's insertion has ended" wait_for 120 is listAnimating false
check "the editor's controls lie inside its row and the panel" editor_inside
# A new event stands at 00:00 today, which has passed: a note under the time fields says why Save
# is greyed.
check "a note says the new event's time has passed" \
  wait_for 120 find_widget text "This time has passed: choose a later date or time to save."
# The pointer rests on "+", which opened the editor, and moves a little there: "+"'s tooltip stays
# away from the editor's name field below it.
p=$(find_widget id addButton) && xdotool mousemove $p && xdotool mousemove_relative 2 1
sleep 1.5
shot 3a-new-editor
click id eventNameTextField
xdotool type --delay 20 "Birthday"
# A link longer than the field holds (70,000 characters on the clipboard) is refused whole under
# the link field; a key takes the message away, and a shorter link pasted over it is taken.
python3 -c 'print("https://example.com/" + "a" * 70000, end="")' | xclip -selection clipboard
click id linkTextField
xdotool key ctrl+v
check "the link field refused the 70,000-character link" wait_for 120 find_widget text \
  "That would make the link too long: it holds at most 65,534 characters (fewer with accents or other scripts). Nothing was added."
shot 3aa-link-refused
xdotool type --delay 20 "x"
check "a key took the message away" wait_for 120 absent find_widget id linkMessageLabel
printf 'https://example.com/birthday' | xclip -selection clipboard
xdotool key ctrl+a ctrl+v
check "the shorter link pasted over it was taken" wait_for 120 has_text linkTextField "https://example.com/birthday"
click id eventNameTextField
xdotool key End
# Text that is no date stops the save, told under the date field; today's date in the ISO form is
# read. Then an hour out of range, told under the time fields.
xdotool key Tab Tab ctrl+a
xdotool type --delay 20 "next tuesday"
xdotool key Return
check "the date field says its text is no date" \
  wait_for 120 find_widget text "This is not a date: type the day, month and year, or pick a day in the calendar."
check "the editor stayed open" wait_for 120 find_widget id eventNameTextField
shot 3b-no-date
today=$(date -d "@$(($(date +%s) + start - now))" +%F)
xdotool key ctrl+a
xdotool type --delay 20 "$today"
xdotool key Tab
check "the date field read the ISO date (and shows it in its own form)" wait_for 120 absent find_widget text "$today"
xdotool key ctrl+a
xdotool type --delay 20 "25"
xdotool key Return
check "the time fields say the hour is out of range" \
  wait_for 120 find_widget text "The hour is a whole number from 0 to 23: correct it to save."
shot 3c-hour-out-of-range
# The program's clock runs from $start as the wall clock does from $now. The event's minute is
# chosen now, at least 30 seconds ahead of it, so that it is still ahead when Return saves.
while (($(date +%s) + start - now + 30 > due)); do due=$((due + 60)); done
hour=$(date -d "@$due" +%-H)
minute=$(date -d "@$due" +%-M)
echo "   at $(printf '%02d:%02d' "$hour" "$minute")"
for spin in eventTimeHourSpinButton:$hour eventTimeMinuteSpinButton:$minute; do
  click id "${spin%%:*}" left
  xdotool key ctrl+a
  xdotool type --delay 20 "${spin##*:}"
  xdotool key Tab
done
shot 3-editor
check "the filled-in editor's controls still lie inside its row and the panel" editor_inside
xdotool key Return
check "the event is in the list" wait_for 120 find_widget text Birthday
check "the editor closed" wait_for 120 absent find_widget id eventNameTextField
check "the list settled" wait_for 120 is listAnimating false
check "no drop-down list is left open" absent find_widget type GtkPopover
shot 4-event-added
p=$(find_widget id addButton) && xdotool mousemove $p
sleep 0.5
shot 4a-the-add-button-under-the-pointer
step "it counts down"
sleep 3  # for the picture only: three ticks later
shot 5-counting-down

step "at its time the event completes and its notification shows"
# The program says so: its summary counts one completed event once the tick after its date has
# completed it.
check "the event completed" wait_for $((due - start + 120)) has_text completeValueLabel 1
check "the list settled" wait_for 120 is listAnimating false
check "dunst shows the notification" wait_for 120 dunst_shows
shot 6-notification
check "the panel is still open" is panel true
check "the notification at the event's date reached dunst" wait_for 120 dunst_has Birthday "event has occurred"

step "the keys after a second window: the alert answered, Preferences closed"
# The pointer rests away from every window from here on: keys reach the panel only when it has the
# focus (there is no window manager to give it back).
away() { xdotool mousemove 1275 795; }
click id addButton
check "the editor opened" wait_for 120 find_widget id eventNameTextField
check "the list's insertion has ended" wait_for 120 is listAnimating false
click id eventNameTextField
xdotool type --delay 20 "Party"
away
xdotool key Escape
check "Escape with a name typed asked first" wait_for 120 is alert true
xdotool key Return
check "Return answered Cancel" wait_for 120 is alert false
check "the note that the time has passed is back (Save is still greyed)" wait_for 120 find_widget text \
  "This time has passed: choose a later date or time to save."
away
xdotool type --delay 20 "!"
check "the keys went on into the name field" wait_for 120 has_text eventNameTextField "Party!"
shot 7-keys-after-the-alert
xdotool key Escape
check "Escape asked again" wait_for 120 is alert true
xdotool key shift+Tab space
check "Ok closed the editor" wait_for 120 absent find_widget id eventNameTextField
check "the focus went to \"+\"" wait_for 120 focus_in addButton
check "the list settled" wait_for 120 is listAnimating false

click id optionsButton
if holds "the options menu opened" wait_for 120 find_widget text "Preferences…"; then
  click text "Preferences…"
fi
if holds "Preferences opened" wait_for 120 find_widget id applyButton; then
  check "its window is titled \"Zorvel Preferences\"" bash -c 'xdotool search --name "^Zorvel Preferences\$" >/dev/null'
  click id addTriggerButton
  check "a new notification is one of two 1 day before: refused with a message" wait_for 120 \
    has_text valueMessageLabel "There are two notifications 1 day before: change or remove one of them."
  shot 8-preferences-two-alike
  click id valueTextField
  xdotool key ctrl+a
  xdotool type --delay 20 "2"
  xdotool key Return
  check "2 days: the message went" wait_for 120 absent find_widget id valueMessageLabel
  shot 9-preferences-2-days
  away
  xdotool key Escape
  check "Escape closed Preferences" wait_for 120 absent find_widget id applyButton
  # The options button took no focus on the click: the keys are back on "+", which had them.
  check "the focus is back on \"+\", where it was before the menu" wait_for 120 focus_in addButton
  xdotool key Tab
  check "Tab went on from there to the options button" wait_for 120 focus_in optionsButton
fi

step "Tab reaches the last row of a list longer than the panel"
for name in Trip Concert Exam Wedding; do
  click id addButton
  wait_for 120 find_widget id eventNameTextField || break
  wait_for 120 is listAnimating false || true
  click id eventNameTextField
  xdotool type --delay 20 "$name"
  for spin in eventTimeHourSpinButton:23 eventTimeMinuteSpinButton:59; do
    click id "${spin%%:*}" left
    xdotool key ctrl+a
    xdotool type --delay 20 "${spin##*:}"
    xdotool key Tab
  done
  xdotool key Return
  wait_for 120 absent find_widget id eventNameTextField || break
done
check "four events were added" wait_for 120 find_widget text Wedding
check "the list settled" wait_for 120 is listAnimating false
away
check "the editor closed with the focus: \"+\" has it" wait_for 120 focus_in addButton
# From "+": the options button, the completed event's four buttons (it has a link), then two in
# each of the four active rows; the last stop is the last row's share button, and the next Tab
# wraps to "+". Each press waits for the focus to move.
in_sight=ok
for _ in $(seq 1 13); do
  before=$(focused)
  xdotool key Tab
  wait_for 120 focus_moved_from "$before" || break
  if focus_in scrollView && ! wait_for 120 focus_in_sight; then in_sight=failed; fi
done
check "every stop in the list was in sight" test "$in_sight" = ok
check "the thirteenth stop is a share button (the last row's)" focus_in shareButton
shot 10-tab-reached-the-last-row
xdotool key Tab
check "the next Tab wrapped to \"+\"" wait_for 120 focus_in addButton

step "the smallest row: a long name, its tooltip, the buttons where the countdown was"
# An event 400 days ahead (the smallest kind of row) whose name the row cuts short: under the
# pointer its name reads whole in a tooltip, and its countdown ("01 + YEARS", wider than the
# buttons' plate) gives way to the plate, which stands over a blank.
long_name="The long-awaited reunion dinner with all of the cousins from both sides of the family"
click id addButton
if holds "the editor opened" wait_for 120 find_widget id eventNameTextField; then
  wait_for 120 is listAnimating false || true
  click id eventNameTextField
  xdotool type --delay 10 "$long_name"
  xdotool key Tab Tab ctrl+a
  xdotool type --delay 20 "$(date -d "@$(($(date +%s) + start - now + 400 * 86400))" +%F)"
  xdotool key Tab Return
  check "the far event was saved" wait_for 120 absent find_widget id eventNameTextField
  check "the list settled" wait_for 120 is listAnimating false
  # Prints "x y" just inside the left of the label with this text while it lies whole in the list's
  # visible part; fails otherwise.
  label_in_sight() {
    tree | python3 -c "$tree_py"'
nodes = [n for w in t.get("windows", []) for n in walk(w) if n.get("visible") and "geometry" in n]
lst = next((n["geometry"] for n in nodes if n.get("id") == "scrollView"), None)
label = next((n["geometry"] for n in nodes if n.get("text") == sys.argv[1]), None)
if not lst or not label or label["y"] < lst["y"] or label["y"] + label["height"] > lst["y"] + lst["height"]:
    sys.exit(1)
print(label["x"] + 8, label["y"] + label["height"] // 2)' "$1"
  }
  # Succeeds when the countdown of the row with this name is drawn fully transparent; prints its
  # opacity otherwise.
  countdown_hidden() {
    tree | python3 -c "$tree_py"'
rows = [n for w in t.get("windows", []) for n in walk(w) if n.get("id") == "view" and "geometry" in n
        and any(c.get("text") == sys.argv[1] for c in walk(n))]
if not rows:
    sys.exit(1)
row = min(rows, key=lambda n: n["geometry"]["height"])
counters = [n for n in walk(row) if n.get("id") == "countersView"]
if counters and all(n.get("opacity", 1) < 0.01 for n in counters):
    sys.exit(0)
print("the countdown at opacity", [n.get("opacity", 1) for n in counters])
sys.exit(1)' "$1"
  }
  p=$(find_widget id scrollView) && xdotool mousemove $p
  for _ in $(seq 1 30); do
    label_in_sight "$long_name" >/dev/null && break
    xdotool click 5
    sleep 0.2
  done
  # Once the list has come to rest under a pointer that rests away from it, the pointer goes to
  # the name, as a hand does: a tooltip is asked for where the pointer moves, not where the list
  # carries what lies under it.
  away
  sleep 0.5
  if wait_for 120 label_in_sight "$long_name" && p=$(label_in_sight "$long_name"); then
    xdotool mousemove $p
    sleep 0.2
    xdotool mousemove_relative 3 1
    sleep 2
    check "the countdown gave way to the buttons' plate over it" wait_for 120 countdown_hidden "$long_name"
    shot 10a-smallest-row-name-tooltip
  else
    check "the far event's row is in the list" false
  fi
fi

step "Quit from the item's menu"
echo "menu Quit" >&7
check "the program quit" wait_for 120 bash -c "! kill -0 $zorvel"
echo "quit" >&7
exec 7>&-
wait "$host_pid" || true

# A desktop's own tray: xfce4-panel (its configuration and settings daemon kept in the session's
# folder), light and then dark, each with Zorvel started on it. The item's symbolic icon takes the
# panel's text colour; the screenshots show it.
xfconfd=$(ls /usr/lib/*/xfce4/xfconf/xfconfd 2>/dev/null | head -n1)
if command -v xfce4-panel >/dev/null && command -v xfconf-query >/dev/null && [ -n "$xfconfd" ]; then
  step "the item in xfce4-panel's tray, light and dark"
  export XDG_CONFIG_HOME="$out/home/config"
  mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
  cp "$here/tests/app/shell/program/xfce/xfce4-panel.xml" "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/"
  "$xfconfd" >"$out/xfconfd.log" 2>&1 &
  xfconfd_pid=$!
  # Succeeds once the tray's first pixels (where it holds the item) differ from its panel's colour.
  tray_drawn() {
    import -window root -crop 200x30+0+0 +repage "$out/tray.png" 2>/dev/null &&
      python3 -c '
import subprocess, sys
raw = subprocess.run(["convert", sys.argv[1], "-depth", "8", "rgb:-"], capture_output=True).stdout
px = [raw[i:i + 3] for i in range(0, len(raw), 3)]
panel = max(set(px), key=px.count)
sys.exit(0 if sum(1 for y in range(30) for x in range(40) if px[y * 200 + x] != panel) > 40 else 1)' "$out/tray.png"
  }
  # Prints "x y" of the lowest share button lying whole in the list within 30 points of its bottom
  # edge; fails when there is none.
  share_near_bottom() {
    tree | python3 -c "$tree_py"'
nodes = [n for w in t.get("windows", []) for n in walk(w) if n.get("visible") and "geometry" in n]
lst = next((n["geometry"] for n in nodes if n.get("id") == "scrollView"), None)
if not lst:
    sys.exit(1)
bottom = lst["y"] + lst["height"]
shares = [n["geometry"] for n in nodes if n.get("id") == "shareButton"]
shares = [g for g in shares if g["y"] >= lst["y"] and bottom - 30 <= g["y"] + g["height"] <= bottom]
if not shares:
    sys.exit(1)
g = max(shares, key=lambda g: g["y"])
print(g["x"] + g["width"] // 2, g["y"] + g["height"] // 2)'
  }
  # Prints "x y" of a point of the shown button with this text that lies below the panel's bottom
  # edge; fails when the button does not reach below it.
  below_panel() {
    tree | python3 -c "$tree_py"'
panel = next((w["geometry"] for w in t.get("windows", []) if w.get("id") == "panel" and "geometry" in w), None)
button = next((n["geometry"] for w in t.get("windows", []) for n in walk(w)
               if n.get("type") == "GtkButton" and n.get("text") == sys.argv[1] and n.get("visible")
               and "geometry" in n), None)
if not panel or not button:
    sys.exit(1)
edge = panel["y"] + panel["height"]
if button["y"] + button["height"] <= edge + 6:
    sys.exit(1)
top = max(button["y"], edge + 1)
print(button["x"] + button["width"] // 2, (top + button["y"] + button["height"]) // 2)' "$1"
  }
  # Email, clicked where the share picker hangs below Zorvel's panel (the second row's share button
  # near the panel's bottom edge at its first size): the picker says there is no mail program and
  # the panel stays; then "+" still opens the editor.
  share_below_panel() {
    step "Email clicked where the share picker hangs below the panel, then \"+\""
    check "the panel opened" wait_for 120 panel_settled
    click id addButton
    check "the editor opened" wait_for 120 find_widget id eventNameTextField
    check "the list's insertion has ended" wait_for 120 is listAnimating false
    click id eventNameTextField
    xdotool type --delay 20 "Picnic"
    for spin in eventTimeHourSpinButton:23 eventTimeMinuteSpinButton:59; do
      click id "${spin%%:*}" left
      xdotool key ctrl+a
      xdotool type --delay 20 "${spin##*:}"
      xdotool key Tab
    done
    xdotool key Return
    check "the second event is in the list" wait_for 120 absent find_widget id eventNameTextField
    # Opened again from the tray, under it, at its first size.
    xdotool mousemove 14 15 click 1
    check "the item closed the panel" wait_for 120 is panel false
    sleep 0.7
    xdotool mousemove 14 15 click 1
    holds "the item opened the panel again" wait_for 120 panel_settled || return 0
    local p
    p=$(find_widget id scrollView) || return 0
    xdotool mousemove $p
    for _ in $(seq 1 12); do
      share_near_bottom >/dev/null && break
      xdotool click 5
      sleep 0.3
    done
    p=$(share_near_bottom) || { check "a share button near the panel's bottom edge" false; return 0; }
    xdotool mousemove $p click 1
    check "the share picker opened" wait_for 120 find_widget text Email
    p=$(below_panel Email) || { check "Email hangs below the panel" false; return 0; }
    xdotool mousemove $p click 1
    check "the picker says there is no mail program" wait_for 120 find_widget text \
      "No mail program is set up. Copy the event and paste it into a message instead."
    check "the panel stayed open" is panel true
    shot 12-email-below-the-panel
    xdotool key Escape
    check "Escape closed the picker" wait_for 120 absent find_widget text Email
    click id addButton
    check "\"+\" opens the editor after the click below the panel" wait_for 120 find_widget id eventNameTextField
    shot 13-plus-after-the-picker
    xdotool key Escape
  }
  for mode in light dark; do
    if [ "$mode" = dark ]; then xfconf-query -c xfce4-panel -p /panels/dark-mode -n -t bool -s true; fi
    xfce4-panel --disable-wm-check >"$out/xfce4-panel-$mode.log" 2>&1 &
    panel_pid=$!
    ZORVEL_DEBUG_INTERFACE=1 ZORVEL_TEST_CLOCK_START=$start \
      XDG_DATA_HOME="$out/home/data" XDG_CACHE_HOME="$out/home/cache" \
      "$program" >"$out/zorvel-$mode-tray.log" 2>&1 &
    zorvel=$!
    check "the item registered with xfce4-panel's tray ($mode)" wait_for 120 is statusItemRegistered true
    check "the tray drew the item ($mode)" wait_for 120 tray_drawn
    shot "11-tray-$mode"
    if [ "$mode" = light ]; then share_below_panel; fi
    kill "$zorvel" 2>/dev/null || true
    wait "$zorvel" || true
    kill "$panel_pid" 2>/dev/null || true
    wait "$panel_pid" || true
  done
  kill "$xfconfd_pid" 2>/dev/null || true
fi
# The editor on a run of its own (no status-item host: the panel is the centred window), over the
# events added above: what was typed stays while the wheel scrolls the editor far out of view and
# back, and Escape then asks; a date typed after a click into the date field goes there, not into
# the name; Tab after a date typed there closes the calendar and takes the keys on to the hour; the
# keys go back to the name field after Preferences closes.
step "the editor: kept through a scroll, a date typed after a click, the keys after Preferences"
ZORVEL_DEBUG_INTERFACE=1 ZORVEL_TEST_CLOCK_START=$start \
  XDG_DATA_HOME="$out/home/data" XDG_CONFIG_HOME="$out/home/config" XDG_CACHE_HOME="$out/home/cache" \
  "$program" >"$out/zorvel-editor.log" 2>&1 &
zorvel=$!
# Succeeds when the editor's name field and Save lie as asked against the list's visible part:
# "far" (more than 150 points out of it, beyond the rows the list keeps ready, or not laid out),
# or "whole" (all of them inside it).
editor_sight() {
  tree | python3 -c "$tree_py"'
nodes = {}
for w in t.get("windows", []):
    for n in walk(w):
        if n.get("visible") and "geometry" in n:
            nodes.setdefault(n.get("id"), n["geometry"])
lst = nodes.get("scrollView")
if not lst:
    sys.exit(1)
top, bottom = lst["y"], lst["y"] + lst["height"]
def far(g):
    return g is None or g["y"] + g["height"] < top - 150 or g["y"] > bottom + 150
def whole(g):
    return g is not None and g["y"] >= top and g["y"] + g["height"] <= bottom
gs = [nodes.get("eventNameTextField"), nodes.get("acceptButton")]
sys.exit(0 if all(far(g) if sys.argv[1] == "far" else whole(g) for g in gs) else 1)' "$1"
}
# Turns the wheel over the list (button 5 down, 4 up) a notch at a time until the editor is so.
wheel_until() {  # wheel_until BUTTON far|whole
  local p
  p=$(find_widget id scrollView) || return 1
  xdotool mousemove $p
  for _ in $(seq 1 40); do
    editor_sight "$2" && return 0
    xdotool click "$1"
    sleep 0.2
  done
  editor_sight "$2"
}
if holds "the panel opened (the centred window)" wait_for 120 panel_settled; then
  click id addButton
  check "the editor opened" wait_for 120 find_widget id eventNameTextField
  check "the list's insertion has ended" wait_for 120 is listAnimating false
  click id eventNameTextField
  xdotool type --delay 20 "Draft"
  click id eventTimeHourSpinButton left
  xdotool key ctrl+a
  xdotool type --delay 20 "23"
  xdotool key Tab
  check "the name and the hour were typed" wait_for 120 has_text eventNameTextField Draft
  check "the wheel took the editor far out of view" wheel_until 5 far
  check "the wheel brought it back whole" wheel_until 4 whole
  check "the list settled" wait_for 120 is listAnimating false
  check "the name is still \"Draft\"" has_text eventNameTextField Draft
  check "the hour is still 23" has_text eventTimeHourSpinButton 23
  shot 14-editor-kept-after-a-scroll
  check "GTK did not complain of a pop-up's size or a rectangle" \
    absent grep -E "GtkPopoverContent|pixman_region32_init_rect" "$out/zorvel-editor.log"
  p=$(find_widget id addButton) && xdotool mousemove $p
  xdotool key Escape
  check "Escape asked before dropping the draft" wait_for 120 is alert true
  xdotool key Return
  check "Return (Cancel) kept the editor" wait_for 120 is alert false
  check "with the name" wait_for 120 has_text eventNameTextField Draft

  # A click on the date field's frame, left of its text, where GTK's entry used to leave the keys
  # in the name field: the date typed goes into the date field. The click opened the calendar:
  # the first Return takes the date and closes it, keys staying in the field; the second saves.
  tomorrow=$(date -d "@$(($(date +%s) + start - now + 86400))" +%F)
  click id eventNameTextField
  click id eventDatePicker left
  xdotool type --delay 20 "$tomorrow"
  check "the date went into the date field" wait_for 120 find_widget text "$tomorrow"
  check "the name stayed \"Draft\"" has_text eventNameTextField Draft
  shot 15-date-typed-after-a-click
  xdotool key Return
  check "Return closed the calendar" wait_for 120 absent find_widget type GtkCalendar
  check "the keys stayed in the date field" wait_for 120 focus_in eventDatePicker
  check "the editor is still open" find_widget id eventNameTextField
  xdotool key Return
  check "Return saved the event" wait_for 120 absent find_widget id eventNameTextField
  check "the list settled" wait_for 120 is listAnimating false
  # (Dated tomorrow, it is the list's last row: the wheel goes down to it.)
  for _ in $(seq 1 20); do
    find_widget text Draft >/dev/null && break
    xdotool click 5
    sleep 0.2
  done
  check "the list shows it by its name" wait_for 120 find_widget text Draft

  # A date typed over the clicked date field, then Tab: the calendar closes and the keys go on to
  # the hour, where what is typed goes; Escape asks, Return answers Cancel, and Return saves.
  in_ten_days=$(date -d "@$(($(date +%s) + start - now + 10 * 86400))" +%F)
  click id addButton
  check "the editor opened again" wait_for 120 find_widget id eventNameTextField
  check "the list's insertion has ended" wait_for 120 is listAnimating false
  click id eventNameTextField
  xdotool type --delay 20 "Tabbed"
  click id eventDatePicker left
  check "the click opened the calendar" wait_for 120 find_widget type GtkCalendar
  xdotool key ctrl+a
  xdotool type --delay 20 "$in_ten_days"
  xdotool key Tab
  check "Tab closed the calendar" wait_for 120 absent find_widget type GtkCalendar
  check "Tab took the keys on to the hour" wait_for 120 focus_in eventTimeHourSpinButton
  xdotool key ctrl+a
  xdotool type --delay 20 "23"
  check "the hour took what was typed next" wait_for 120 has_text eventTimeHourSpinButton 23
  shot 15a-keys-after-tab-from-the-date
  xdotool key Escape
  check "Escape after it asked before dropping the event" wait_for 120 is alert true
  xdotool key Return
  check "Return (Cancel) kept the editor" wait_for 120 is alert false
  check "the keys came back to the hour" wait_for 120 focus_in eventTimeHourSpinButton
  xdotool key Return
  check "Return saved the event" wait_for 120 absent find_widget id eventNameTextField
  check "the list settled" wait_for 120 is listAnimating false

  # Keys typed after Preferences closes (Escape, then Apply) go on into the name field, at its caret.
  click id addButton
  check "the editor opened again" wait_for 120 find_widget id eventNameTextField
  check "the list's insertion has ended" wait_for 120 is listAnimating false
  click id eventNameTextField
  xdotool type --delay 20 "Foc"
  for close in Escape Apply; do
    click id optionsButton
    if holds "the options menu opened" wait_for 120 find_widget text "Preferences…"; then
      click text "Preferences…"
      if holds "Preferences opened" wait_for 120 find_widget id applyButton; then
        if [ "$close" = Escape ]; then
          away
          xdotool key Escape
        else
          click id applyButton
          away
        fi
        check "$close closed Preferences" wait_for 120 absent find_widget id applyButton
      fi
    fi
    xdotool type --delay 20 "${close:0:1}"
  done
  check "the keys after Preferences went on into the name field" wait_for 120 has_text eventNameTextField FocEA
  shot 16-keys-after-preferences
  xdotool key Escape
  check "Escape asked before dropping the new event" wait_for 120 is alert true
  xdotool key shift+Tab space
  check "Ok closed the editor" wait_for 120 absent find_widget id eventNameTextField

  # A notice that comes up while the user types: another copy of the data file put in place a
  # second into a sentence typed at 80 ms a key. Every letter lands in the name, the keys stay
  # there, and the notice shows as a banner under the toolbar with the editor whole below it;
  # a click on its OK answers it.
  step "a notice while typing: the data file replaced a second into a sentence"
  data_file="$out/home/data/zorvel/zorvelDatabase.sqlite"
  cp "$data_file" "$out/home/data/zorvel/.zorvelDatabase.sqlite.sync"
  sentence="The quick brown fox jumps over the lazy dog"
  click id addButton
  check "the editor opened" wait_for 120 find_widget id eventNameTextField
  check "the list's insertion has ended" wait_for 120 is listAnimating false
  click id eventNameTextField
  xdotool type --delay 80 "$sentence" &
  typing=$!
  sleep 1
  mv "$out/home/data/zorvel/.zorvelDatabase.sqlite.sync" "$data_file"
  wait "$typing" || true
  check "the notice shows as a banner in the panel" wait_for 120 find_widget id noticeBanner
  check "every letter is in the name" wait_for 120 has_text eventNameTextField "$sentence"
  check "the name field kept the keys" focus_in eventNameTextField
  check "the list settled" wait_for 120 is listAnimating false
  check "the editor is whole under the banner" editor_inside
  shot 16a-notice-while-typing
  click id noticeButton
  check "a click on OK answered it" wait_for 120 absent find_widget id noticeBanner
  check "the keys are still in the name" focus_in eventNameTextField
  shot 16b-notice-answered
  xdotool key Escape
  check "Escape asked before dropping the new event" wait_for 120 is alert true
  xdotool key shift+Tab space
  check "Ok closed the editor" wait_for 120 absent find_widget id eventNameTextField
fi
kill "$zorvel" 2>/dev/null || true
wait "$zorvel" || true

# xfce4-panel's dark mode switched five times while the panel and Zorvel run (dark, light, dark,
# light, dark), as the panel's preferences switch it: after each switch the item's icon reads again
# on the panel (40 pixels or more at 3:1 against its colour), and the last screenshot shows it on
# the dark panel. The panel's settings start light, in a folder of their own.
xfconfd=$(ls /usr/lib/*/xfce4/xfconf/xfconfd 2>/dev/null | head -n1)
if command -v xfce4-panel >/dev/null && command -v xfconf-query >/dev/null && [ -n "$xfconfd" ]; then
  step "the item in xfce4-panel's tray across five live switches of the panel's dark mode"
  switches_config="$out/home/config-switches"
  mkdir -p "$switches_config/xfce4/xfconf/xfce-perchannel-xml"
  cp "$here/tests/app/shell/program/xfce/xfce4-panel.xml" "$switches_config/xfce4/xfconf/xfce-perchannel-xml/"
  name_owned() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:"$1" 2>/dev/null | grep -q "boolean true"
  }
  check "no settings daemon of the steps before is left" wait_for 120 absent name_owned org.xfce.Xfconf
  XDG_CONFIG_HOME="$switches_config" "$xfconfd" >"$out/xfconfd-switches.log" 2>&1 &
  switches_xfconfd=$!
  check "xfconfd serves the panel's settings" wait_for 120 name_owned org.xfce.Xfconf
  XDG_CONFIG_HOME="$switches_config" xfce4-panel --disable-wm-check >"$out/xfce4-panel-switches.log" 2>&1 &
  switches_panel=$!
  ZORVEL_DEBUG_INTERFACE=1 ZORVEL_TEST_CLOCK_START=$start XDG_CONFIG_HOME="$out/home/config" \
    XDG_DATA_HOME="$out/home/data" XDG_CACHE_HOME="$out/home/cache" \
    "$program" >"$out/zorvel-switches.log" 2>&1 &
  switches_zorvel=$!
  # Prints the best contrast of the tray's item against the panel's colour (the most frequent one
  # along its 30-pixel strip); succeeds once the panel shows MODE (light or dark) and 40 or more of
  # the pixels where the tray holds the item read at 3:1 or more against it.
  tray_reads() {  # tray_reads MODE
    import -window root -crop 400x30+0+0 +repage "$out/tray-switches.png" 2>/dev/null &&
      python3 -c '
import subprocess, sys
mode, png = sys.argv[1], sys.argv[2]
raw = subprocess.run(["convert", png, "-depth", "8", "rgb:-"], capture_output=True).stdout
width, height = 400, 30
if len(raw) != width * height * 3:
    sys.exit(1)
def luminance(p):
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    return 0.2126 * linear(p[0]) + 0.7152 * linear(p[1]) + 0.0722 * linear(p[2])
px = [raw[i:i + 3] for i in range(0, len(raw), 3)]
panel = luminance(max(set(px), key=px.count))
ratios = [(max(l, panel) + 0.05) / (min(l, panel) + 0.05)
          for l in (luminance(px[y * width + x]) for y in range(height) for x in range(40))]
print("%.2f:1" % max(ratios))
shown = panel < 0.1 if mode == "dark" else panel > 0.5
sys.exit(0 if shown and sum(1 for r in ratios if r >= 3) >= 40 else 1)' "$1" "$out/tray-switches.png"
  }
  check "the item registered with xfce4-panel's tray" wait_for 120 is statusItemRegistered true
  # Zorvel's panel, open since the start, closed by a click on the item, so that nothing of it lies
  # over the tray while the icon is measured.
  check "the panel opened" wait_for 120 is panel true
  xdotool mousemove 14 8 click 1
  check "a click on the item closed the panel" wait_for 120 is panel false
  # The pointer away from the tray: over the item, the tray draws a plate behind the icon.
  xdotool mousemove 640 400
  if holds "the icon reads on the light panel as it started" wait_for 120 tray_reads light; then
    echo "   the icon at $(tray_reads light)"
    for switch in 1 2 3 4 5; do
      if ((switch % 2)); then mode=dark; else mode=light; fi
      xfconf-query -c xfce4-panel -p /panels/dark-mode -n -t bool -s "$([ "$mode" = dark ] && echo true || echo false)"
      check "switch $switch: the icon reads on the $mode panel" wait_for 120 tray_reads "$mode"
      echo "   the icon at $(tray_reads "$mode" || true)"
    done
  fi
  shot 17-tray-after-five-switches
  kill "$switches_zorvel" "$switches_panel" 2>/dev/null || true
  wait "$switches_zorvel" "$switches_panel" 2>/dev/null || true
  kill "$switches_xfconfd" 2>/dev/null || true
fi
[ -z "$dunst" ] || kill "$dunst" 2>/dev/null || true
wait
step_done
echo "How long each step took:"
printf '  %s\n' "${durations[@]}"
echo "  $(printf '%4ds' "$SECONDS")  the whole session"
if ((${#failures[@]})); then
  echo "Checks that failed:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
