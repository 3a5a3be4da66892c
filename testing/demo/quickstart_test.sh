#!/usr/bin/env bash
# The quick start's path as the README gives it, on a private display and session bus with no
# service named, run on an existing build tree (KESTROVA_RUN_BUILD_DIR) instead of a release
# build: scripts/run.sh starts the development service and says so on its first lines, the
# program's Connect page shows an ID, a second instance started with the command it printed
# connects to the first (testing/demo/quickstart.mjs), and Ctrl+C ends the first run, its
# service and the second instance, leaving nothing running.
#
#   quickstart_test.sh <source root> <build tree>
#
# Prints "ok"/"not ok" lines and exits 1 when one failed. Every wait is for a condition, bounded.
set -uo pipefail
root=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
# Short: the programs' sockets are made below it.
work=$(mktemp -d "${TMPDIR:-/tmp}/kqs.XXXXXX")
failed=0
sessions=()

source "$(dirname "$0")/checks.sh"
# Ended, a started run is gone once this shell has reaped it, and a zombie until then.
ended() { ! kill -0 "$1" 2>/dev/null || ps -o stat= -p "$1" | grep -q '^Z'; }

cleanup() {
  local sid p
  for sid in "${sessions[@]}"; do
    for p in $(members "$sid"); do kill -KILL "$p" 2>/dev/null || true; done
  done
  [ -n "${svc:-}" ] && kill -KILL "$svc" 2>/dev/null
  for f in pulse dbus x11; do "$root/scripts/fixtures.sh" stop "$f" "$work/fx" >/dev/null 2>&1 || true; done
  rm -rf -- "$work"
}
trap cleanup EXIT

# The newcomer's desktop: a display, a session bus, a sound server, a home of their own.
for f in x11 dbus pulse; do
  "$root/scripts/fixtures.sh" start "$f" "$work/fx" >/dev/null || { echo "fixture $f did not start" >&2; exit 1; }
done
mkdir -p "$work/home"
mkdir -p -m 700 "$work/run"
mapfile -t desk < <(cat "$work/fx/x11.env" "$work/fx/dbus.env" "$work/fx/pulse.env")
desk+=(HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
  XDG_CACHE_HOME="$work/home/.cache" XDG_STATE_HOME="$work/home/.local/state" XDG_RUNTIME_DIR="$work/run"
  KESTROVA_RUN_BUILD_DIR="$bin" KESTROVA_DEV_CHROMIUM=1)
# The instances' data of an earlier run holds keys sealed under that run's private home, which
# this run's home cannot open: each run starts without it.
rm -rf -- "$bin/quickstart"

# As a person's Ctrl+C reaches it: a shell started in the background ignores SIGINT unless told.
setsid env --default-signal=INT "${desk[@]}" "$root/scripts/run.sh" >"$work/first.out" 2>&1 </dev/null &
first=$!
sessions+=("$first")
wait_for 120 'grep -q -- "--second$" "$work/first.out" || ended "$first"'
head -n 4 "$work/first.out" >"$work/first.head"
svc="" url=""
[ -f "$bin/quickstart/service" ] && read -r svc _ url <"$bin/quickstart/service"
expect "run.sh's first lines say it started the development service, and where" \
  'grep -qE "started the development .*127\.0\.0\.1:${url##*:}" "$work/first.head"'
second_cmd=$(sed -n 's/^ *\(.*--second\)$/\1/p' "$work/first.head")
expect "run.sh's first lines give the command for a second instance" '[ -n "$second_cmd" ]'
cat "$work/first.head"

setsid env --default-signal=INT "${desk[@]}" bash -c "$second_cmd" >"$work/second.out" 2>&1 </dev/null &
second=$!
sessions+=("$second")

node "$root/testing/demo/quickstart.mjs" "$bin/quickstart/first" "$bin/quickstart/second" >"$work/e2e.out" 2>"$work/e2e.err"
rc=$?
while IFS= read -r line; do
  case "$line" in
    "ok "* | "not ok "*) echo "$line" ;;
    "# "*) echo "$line" ;;
  esac
done <"$work/e2e.out"
[ "$rc" = 0 ] || not_ok "the driving script ended with status $rc"

# Ctrl+C in the first run's terminal ends it; its service and the second instance follow.
kill -INT -- "-$first" 2>/dev/null
wait_for 60 'ended "$first"'
expect "Ctrl+C ends the first run" 'ended "$first"'
wait_for 30 'ended "$second"'
expect "the second instance ends with the first run's service" 'ended "$second"'
expect "the development service has ended" '[ -n "$svc" ] && ! kill -0 "$svc"'
wait_for 30 '[ -z "$(members "$first")$(members "$second")" ]'
expect "nothing the runs started is left" '[ -z "$(members "$first")$(members "$second")" ]'
expect "the service's state is removed" '[ ! -e "$bin/quickstart/service" ]'

if [ "$failed" = 1 ]; then
  for f in first.out second.out e2e.err; do
    echo "--- $f" >&2
    tail -n 30 "$work/$f" >&2
  done
  for d in first second; do
    echo "--- the end of the $d instance's log" >&2
    tail -n 20 "$bin/quickstart/$d/logs/kestrova.log" >&2 2>/dev/null
  done
fi
[ "$failed" = 0 ]
