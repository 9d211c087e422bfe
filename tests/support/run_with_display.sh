#!/usr/bin/env bash
# Runs an interface test program on a headless X server and a private session bus of its own:
# starts Xvfb (which picks a free display number itself, so parallel tests never collide), runs
# the program inside dbus-run-session with a bus that starts no services of the machine, points
# it at the display with GTK set up for tests (cairo renderer, no accessibility bus, settings in
# memory, only the DejaVu fonts, Europe/Berlin time, the C.UTF-8 locale, caches and configuration
# in a temporary folder), and stops the server afterwards. The program's status is the script's.
# Listing the tests needs no display.
#
# Without Xvfb or dbus-run-session the script fails: interface tests never pass by being skipped
# (the CI variable only makes the message say so). ZORVEL_TEST_ARTIFACTS, when set, is where
# tests leave their screenshots; otherwise they go to the temporary folder and are removed.
# Under LeakSanitizer the GTK suppressions beside this script apply.
#
# A program that ends without saying why is told of: a signal that ended it is named, with every
# thread's backtrace from its core where gdb is installed and the system writes cores into the
# crashing program's folder (Debian's "core"; the program runs in a folder of its own inside the
# temporary one for that); and Xvfb ending under it is told with its log. (A program that loses
# its X connection says so itself: tests/support/interface/display_loss.h.)
set -u
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac

here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run_with_display.sh: $tool is missing, so interface tests cannot run${CI:+ (CI)}; see scripts/install-deps.sh" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvel-display.XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
if [ ! -s "$work/display" ]; then
  echo "Xvfb did not report a display in time" >&2
  exit 1
fi

mkdir -p "$work/cache" "$work/config" "$work/data" "$work/runtime" "$work/artifacts" "$work/cores"
chmod 700 "$work/runtime"
export DISPLAY=":$(head -n1 "$work/display")"
export GDK_BACKEND=x11 GDK_SCALE=1 GSK_RENDERER=cairo GTK_A11Y=none NO_AT_BRIDGE=1
export GSETTINGS_BACKEND=memory GIO_USE_VFS=local GIO_USE_NETWORK_MONITOR=base G_SLICE=always-malloc
export FONTCONFIG_FILE="$here/interface/fonts.conf"
export TZ=Europe/Berlin LANG=C.UTF-8
unset LC_ALL LANGUAGE
export XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/runtime"
export ZORVEL_TEST_ARTIFACTS="${ZORVEL_TEST_ARTIFACTS:-$work/artifacts}"
case $ZORVEL_TEST_ARTIFACTS in /*) ;; *) ZORVEL_TEST_ARTIFACTS="$PWD/$ZORVEL_TEST_ARTIFACTS" ;; esac
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/gtk.lsan.supp:print_suppressions=0"

# The program by its full path: it runs in the cores' folder.
program=$(command -v -- "$1" 2>/dev/null || true)
case $program in
  */*) program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program") ;;
  *) program=$1 ;;  # not found: dbus-run-session says so
esac
shift
name=$(basename "$program")

# Cores are read where gdb is there to read them and the system writes them into the crashing
# program's folder (a core_pattern that is neither a path nor a pipe to a collector).
core_pattern=$(cat /proc/sys/kernel/core_pattern 2>/dev/null || true)
no_backtrace=
if ! command -v gdb >/dev/null 2>&1; then
  no_backtrace="gdb is not installed"
elif [ -z "$core_pattern" ] || [ "${core_pattern#|}" != "$core_pattern" ] || [ "${core_pattern#/}" != "$core_pattern" ]; then
  no_backtrace="the system writes cores to \"$core_pattern\", not into the program's folder"
elif [ "$(ulimit -H -c)" = 0 ]; then
  no_backtrace="cores are off (ulimit -H -c is 0)"
fi

# (dbus-daemon may warn "Failed to set fd limit" when not root: harmless.) The program writes its
# process id first, by which its core is known.
(
  cd "$work/cores" || exit 1
  [ -z "$no_backtrace" ] && ulimit -S -c "$(ulimit -H -c)"
  exec dbus-run-session --config-file="$here/interface/session-bus.conf" -- \
    sh -c 'echo $$ >"$0" && exec "$@"' "$work/program.pid" "$program" "$@"
)
status=$?

# "status 3", "signal 11 (SIGSEGV)".
describe_status() {
  if [ "$1" -gt 128 ] && [ "$1" -le 192 ]; then
    echo "signal $(($1 - 128)) (SIG$(kill -l "$(($1 - 128))" 2>/dev/null || echo '?'))"
  else
    echo "status $1"
  fi
}

# Xvfb gone while the program ran: the program's own end (GDK's, when its connection breaks) may
# say nothing.
xvfb_state=$(awk '{ print $3 }' "/proc/$xvfb_pid/stat" 2>/dev/null || true)
if [ -z "$xvfb_state" ] || [ "$xvfb_state" = Z ]; then
  wait "$xvfb_pid"
  xvfb_status=$?
  xvfb_pid=
  echo "run_with_display.sh: Xvfb ended ($(describe_status "$xvfb_status")) while $name ran; its log:" >&2
  sed 's/^/  /' "$work/xvfb.log" >&2
fi

# A program ended by a signal says nothing itself (a crash handler it installs, the crash kit's in
# the application's tests, passes the signal on): the status alone would reach the test runner.
if [ "$status" -gt 128 ] && [ "$status" -le 192 ]; then
  echo "run_with_display.sh: $name was ended by $(describe_status "$status")" >&2
  case $((status - 128)) in
    3 | 4 | 5 | 6 | 7 | 8 | 11 | 24 | 25 | 31) ;;  # the signals that write a core
    *) exit $status ;;
  esac
  # Its core: a file named with its process id ("core.%p", "%e.%p"...), else one named "core".
  pid=$(cat "$work/program.pid" 2>/dev/null || true)
  core=
  if [ -n "$pid" ]; then
    for candidate in "$work"/cores/*"$pid"* "$work/cores/core"; do
      if [ -f "$candidate" ]; then
        core=$candidate
        break
      fi
    done
  fi
  if [ -n "$no_backtrace" ]; then
    echo "run_with_display.sh: no backtrace: $no_backtrace" >&2
  elif [ -z "$core" ]; then
    echo "run_with_display.sh: no backtrace: $name left no core in its folder" >&2
  else
    # A core of another process (one the program started) is not the program's.
    backtraces=$(timeout 120 gdb -batch -nx -iex "set debuginfod enabled off" -iex "set print frame-arguments none" \
                   -ex "info inferiors" -ex "thread apply all bt 40" "$program" "$core" 2>&1 |
                   grep -Ev '^(\[New LWP|\[Thread debugging|Using host libthread_db|warning: )')
    if printf '%s\n' "$backtraces" | grep -q "process $pid "; then
      echo "run_with_display.sh: every thread of $name when it ended (gdb, from its core):" >&2
      printf '%s\n' "$backtraces" | sed 's/^/  /' >&2
    else
      echo "run_with_display.sh: no backtrace: gdb read no core of process $pid from $(basename "$core")" >&2
    fi
  fi
fi
exit $status
