#!/usr/bin/env bash
# Starts and stops the services that desktop tests need, as CTest fixtures:
#
#   fixtures.sh start|stop x11|x11-noshm|x11wm|x11alone|dbus|pulse <dir>
#
# x11-noshm is a display without the shared-memory image extension, for tests of the capture
# paths that must work without it. x11wm is a display of its own with a reparenting window
# manager (openbox) already running when the tests start, as on a user's desktop; it is given
# as KESTROVA_WM_DISPLAY so that tests on the plain display never meet the window manager.
# x11alone is a display of its own without one, given as KESTROVA_ALONE_DISPLAY, for tests
# that wait for a window to have the input focus: on the shared display another test's window
# may take it at any time.
# "start" leaves <dir>/<name>.env (KEY=VALUE lines the test programs load before running,
# see testing/test_main.cpp) and <dir>/<name>.pid. "stop" ends the service by that PID only,
# so nothing else on the machine is touched. Everything lives below <dir>: no fixed display
# number, socket or runtime folder is shared between build trees or runs.
set -euo pipefail
action=$1 name=$2 dir=$3
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
pidfile=$dir/$name.pid
envfile=$dir/$name.env

wait_for() {  # wait_for <tries> <command...>: retries every 0.05 s
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  return 1
}

stop() {  # ends every PID of the pid file, last started first
  rm -f "$envfile"
  [ -s "$pidfile" ] || return 0
  local pids; pids=$(tac "$pidfile")
  rm -f "$pidfile"
  for pid in $pids; do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done
}

start_xvfb() {  # start_xvfb <file prefix> <extra Xvfb arguments...>: leaves the display number
  local prefix=$1; shift
  rm -f "$dir/$prefix.display"
  # -displayfd picks a free display and reports it once the server accepts connections (a
  # fixed number would collide with a server left behind by a killed run). Without the
  # SECURITY extension the cursor image stays readable after its owner disconnects. Every
  # service gets its own output files: one holding CTest's pipe open would hang the run.
  Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset -extension SECURITY \
    "$@" 5>"$dir/$prefix.display" </dev/null >"$dir/$prefix.log" 2>&1 &
  echo $! >>"$pidfile"
  for _ in $(seq 200); do [ -s "$dir/$prefix.display" ] && break; sleep 0.05; done
  [ -s "$dir/$prefix.display" ] || { cat "$dir/$prefix.log" >&2; echo "fixtures: Xvfb did not start" >&2; exit 1; }
}

case "$action:$name" in
  start:x11|start:x11-noshm)
    stop
    extra=()
    [ "$name" = x11-noshm ] && extra=(-extension MIT-SHM)
    start_xvfb x11 "${extra[@]}"
    echo "DISPLAY=:$(head -1 "$dir/x11.display")" >"$envfile"
    ;;
  start:x11wm)
    stop
    start_xvfb x11wm
    display=:$(head -1 "$dir/x11wm.display")
    DISPLAY=$display openbox </dev/null >"$dir/openbox.log" 2>&1 &
    echo $! >>"$pidfile"
    # Ready once it names itself on the root window: windows made before that would not be
    # managed the way a user's are.
    wait_for 600 sh -c "DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" ||
      { cat "$dir/openbox.log" >&2; echo "fixtures: openbox did not start" >&2; exit 1; }
    echo "KESTROVA_WM_DISPLAY=$display" >"$envfile"
    ;;
  start:x11alone)
    stop
    start_xvfb x11alone
    echo "KESTROVA_ALONE_DISPLAY=:$(head -1 "$dir/x11alone.display")" >"$envfile"
    ;;
  start:dbus)
    stop
    rm -f "$dir/bus"
    dbus-daemon --session --fork --nopidfile --address="unix:path=$dir/bus" --print-pid=1 \
      </dev/null >"$pidfile" 2>"$dir/dbus.log"
    wait_for 100 test -S "$dir/bus" || { echo "fixtures: dbus-daemon did not start" >&2; exit 1; }
    printf 'DBUS_SESSION_BUS_ADDRESS=unix:path=%s\nNO_AT_BRIDGE=1\n' "$dir/bus" >"$envfile"
    ;;
  start:pulse)
    stop
    runtime=$dir/pulse-runtime
    rm -rf "$runtime"; mkdir -p -m 700 "$runtime"
    # User mode as root with only the native protocol and one null sink ("-n" skips
    # default.pa), so captures see exactly what the tests play.
    XDG_RUNTIME_DIR=$runtime HOME=$runtime pulseaudio -D -n --exit-idle-time=-1 --disallow-exit \
      --use-pid-file=yes --log-target=file:"$dir/pulse.log" \
      -L module-native-protocol-unix \
      -L "module-null-sink sink_name=kestrova_test_sink rate=48000 channels=2 format=s16le" \
      </dev/null >>"$dir/pulse.log" 2>&1
    server=unix:$runtime/pulse/native
    wait_for 100 env PULSE_SERVER="$server" pactl info ||
      { cat "$dir/pulse.log" >&2; echo "fixtures: PulseAudio did not start" >&2; exit 1; }
    cp "$runtime/pulse/pid" "$pidfile"
    echo "PULSE_SERVER=$server" >"$envfile"
    ;;
  stop:x11|stop:x11-noshm|stop:x11wm|stop:x11alone|stop:dbus|stop:pulse) stop ;;
  *) echo "usage: fixtures.sh start|stop x11|x11-noshm|x11wm|x11alone|dbus|pulse <dir>" >&2; exit 2 ;;
esac
