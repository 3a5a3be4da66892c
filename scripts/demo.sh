#!/usr/bin/env bash
# One command for a whole session on one machine: the local development service, a host and a
# viewer, each instance with its own data, configuration and runtime folders.
#
#   scripts/demo.sh                 the host on a private display, the viewer on yours
#   scripts/demo.sh --host-display  the host on your display too (two windows side by side)
#   scripts/demo.sh --help
#
# Everything it starts is stopped by process id when it ends (Ctrl+C included), and its work
# folder is removed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'EOF'
Usage: scripts/demo.sh [--host-display] [--keep-build]

Installs what scripts/packages.txt lists, builds the program and the local development
service, and runs a host and a viewer that reach each other through that service on
loopback. Each instance gets its own data folder and its own XDG folders under a private
work folder, which is removed at the end.

Modes:
  (default)       The host runs on a private virtual display with its own session bus and a
                  silent sound server; the viewer opens on your display (or on a second
                  virtual display when there is none). The script prints both IDs: enter the
                  host's ID in the viewer's main window, connect, and allow on the host's
                  prompt. Ctrl+C stops everything.
  --host-display  Runs the host on your display as well, so both programs are visible.
  --keep-build    Skips the package installation and uses the existing release build.
EOF
}

host_display=0 build=1
for a in "$@"; do
  case "$a" in
    --host-display) host_display=1 ;;
    --keep-build) build=0 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown option $a" >&2; usage >&2; exit 2 ;;
  esac
done
if [ "$host_display" = 1 ] && [ -z "${DISPLAY:-}" ]; then
  echo "demo: --host-display needs a display (DISPLAY is not set)" >&2
  exit 2
fi

bin=$root/build/release
if [ "$build" = 1 ]; then
  "$root/scripts/bootstrap.sh"
  cmake --preset release >/dev/null
  cmake --build --preset release --target kestrova kestrova-devservice
fi
program=$bin/src/cmd/kestrova/kestrova
service=$bin/testing/devservice/kestrova-devservice
for f in "$program" "$service"; do
  [ -x "$f" ] || { echo "demo: $f is missing; run without --keep-build" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-demo.XXXXXX")
pids=()      # process groups we started, stopped in reverse order
fixtures=()  # "name dir" pairs for scripts/fixtures.sh stop

# Whether a process group still has a member that is not a zombie: a finished child stays a
# zombie until this shell reaps it, and would otherwise look alive.
group_alive() {
  ps -o stat= -g "$1" 2>/dev/null | grep -qv '^Z'
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM -- "-${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do group_alive "$pid" || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ((i = ${#fixtures[@]} - 1; i >= 0; i--)); do
    # shellcheck disable=SC2086
    "$root/scripts/fixtures.sh" stop ${fixtures[i]} >/dev/null 2>&1 || true
  done
  rm -rf -- "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start <log> <command...>: runs the command in a process group of its own.
start() {
  local log=$1; shift
  setsid "$@" </dev/null >"$log" 2>&1 &
  pids+=("$!")
}

# fixture <name> <dir>: a private display, session bus or sound server.
fixture() {
  "$root/scripts/fixtures.sh" start "$1" "$2" >/dev/null
  fixtures+=("$1 $2")
}

# wait_line <file> <pattern> <seconds>: waits for a line matching the pattern, prints it.
wait_line() {
  local n=$(($3 * 10))
  for _ in $(seq "$n"); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# The development service on loopback, under the build's development trust.
start "$work/service.out" "$service" --trust "$bin/dev-trust"
url=$(wait_line "$work/service.out" '"url"' 20 | sed -n 's/.*"url":"\([^"]*\)".*/\1/p') || true
[ -n "$url" ] || { cat "$work/service.out" >&2; echo "demo: the service did not start" >&2; exit 1; }

# instance <name> <display or empty>: the environment of one program instance.
instance() {
  local name=$1 dir=$work/$1
  mkdir -p "$dir/home" "$dir/data" "$dir/fx"
  mkdir -p -m 700 "$dir/run"
  fixture dbus "$dir/fx"
  if [ -z "$2" ]; then
    fixture x11 "$dir/fx"
    fixture pulse "$dir/fx"
  fi
  {
    echo "HOME=$dir/home"
    echo "XDG_CONFIG_HOME=$dir/home/.config"
    echo "XDG_DATA_HOME=$dir/home/.local/share"
    echo "XDG_CACHE_HOME=$dir/home/.cache"
    echo "XDG_STATE_HOME=$dir/home/.local/state"
    echo "XDG_RUNTIME_DIR=$dir/run"
    cat "$dir/fx/dbus.env"
    if [ -n "$2" ]; then echo "DISPLAY=$2"; else cat "$dir/fx/x11.env" "$dir/fx/pulse.env"; fi
  } >"$dir/env"
}

# run_instance <name>: starts the program in the instance's environment.
run_instance() {
  local dir=$work/$1
  mapfile -t vars <"$dir/env"
  start "$dir/program.out" env "${vars[@]}" "$program" -server "$url" -data-dir "$dir/data"
}

host_on=""
[ "$host_display" = 1 ] && host_on=$DISPLAY
viewer_on=""
[ -n "${DISPLAY:-}" ] && viewer_on=$DISPLAY
instance host "$host_on"
instance viewer "$viewer_on"
run_instance host
run_instance viewer

# Each instance logs its ID once enrolled; the service reports each login.
id_of() {
  wait_line "$work/$1/data/logs/kestrova.log" '"device enrolled"' 60 |
    sed -n 's/.*"id":"\([0-9]*\)".*/\1/p'
}
host_id=$(id_of host) || true
viewer_id=$(id_of viewer) || true
for pair in "host:$host_id" "viewer:$viewer_id"; do
  name=${pair%%:*} id=${pair#*:}
  if [ -z "$id" ] || ! wait_line "$work/service.out" "\"online\":\"$id\"" 60 >/dev/null; then
    tail -n 20 "$work/$name/data/logs/kestrova.log" "$work/$name/program.out" >&2 || true
    echo "demo: the $name did not come online" >&2
    exit 1
  fi
done
echo "service: $url"
echo "host:    $host_id (display $(grep '^DISPLAY=' "$work/host/env" | cut -d= -f2))"
echo "viewer:  $viewer_id (display $(grep '^DISPLAY=' "$work/viewer/env" | cut -d= -f2))"

echo "Both are online. In the viewer's main window, enter $host_id and connect; allow on the"
echo "host's prompt. Ctrl+C stops everything."
while :; do
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || { echo "demo: a process ended; stopping" >&2; exit 1; }
  done
  sleep 1
done
