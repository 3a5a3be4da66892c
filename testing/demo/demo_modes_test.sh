#!/usr/bin/env bash
# The demo's modes for a person, started as the README says (on an existing build tree): each on
# a display of its own standing for the person's, with a sound server. Each must get past its
# start, print the host's and the viewer's IDs with both windows on that display (so the person
# can answer the host's prompt), and on Ctrl+C end everything it started and remove its work
# folder. Without a display the default refuses and points at --auto. Both modes run at once.
#
#   demo_modes_test.sh <source root> <build tree>
#
# Prints "ok"/"not ok" lines and exits 1 when one failed. Every wait is for a condition, bounded.
set -uo pipefail
root=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
# Short: the programs' sockets are made below the demo's work folder, which is made below this.
work=$(mktemp -d "${TMPDIR:-/tmp}/kdm.XXXXXX")
failed=0
modes=("" "--host-display")
pids=()
fixtures=()

source "$(dirname "$0")/checks.sh"

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    for p in $(members "$pid"); do kill -KILL "$p" 2>/dev/null || true; done
  done
  for f in "${fixtures[@]}"; do
    # shellcheck disable=SC2086
    "$root/scripts/fixtures.sh" stop $f >/dev/null 2>&1 || true
  done
  rm -rf -- "$work"
}
trap cleanup EXIT

out=$(timeout -s INT 60 env -u DISPLAY "$root/scripts/demo.sh" --keep-build --build-dir "$bin" 2>&1)
rc=$?
expect "without a display the default mode refuses at once" '[ "$rc" = 2 ]'
expect "without a display it points at --auto" 'grep -qF -- --auto <<<"$out"'

# The person's desktop of each mode: a display and a sound server.
for i in "${!modes[@]}"; do
  dir=$work/$i
  mkdir -p "$dir/fx" "$dir/tmp"
  for f in x11 pulse; do
    "$root/scripts/fixtures.sh" start "$f" "$dir/fx" >/dev/null || { echo "fixture $f did not start" >&2; exit 1; }
    fixtures+=("$f $dir/fx")
  done
done
for i in "${!modes[@]}"; do
  dir=$work/$i
  mapfile -t desk < <(cat "$dir/fx/x11.env" "$dir/fx/pulse.env")
  # As a person's Ctrl+C reaches it: a shell started in the background ignores SIGINT unless told.
  # shellcheck disable=SC2086
  setsid env --default-signal=INT "${desk[@]}" TMPDIR="$dir/tmp" \
    "$root/scripts/demo.sh" ${modes[i]} --keep-build --build-dir "$bin" >"$dir/out" 2>&1 </dev/null &
  pids+=("$!")
done

for i in "${!modes[@]}"; do
  dir=$work/$i pid=${pids[i]} name="scripts/demo.sh ${modes[i]:-(default)}"
  display=$(sed -n 's/^DISPLAY=//p' "$dir/fx/x11.env")
  wait_for 180 'grep -q "^Both are online" "$dir/out" || ! kill -0 "$pid"'
  expect "$name gets past its start and prints both IDs" 'grep -q "^Both are online" "$dir/out"'
  expect "$name: the host has an ID and is on the person's display" \
    'grep -qE "^host: +[0-9]{9} \(display $display\)$" "$dir/out"'
  expect "$name: the viewer has an ID and is on the person's display" \
    'grep -qE "^viewer: +[0-9]{9} \(display $display\)$" "$dir/out"'
  # Both main windows are on that display, where the person can use them.
  windows() { DISPLAY=$display xwininfo -root -children | grep -c '"Kestrova": ("kestrova" "Kestrova")'; }
  if kill -0 "$pid" 2>/dev/null; then wait_for 60 '[ "$(windows)" -ge 2 ]'; fi
  expect "$name: both main windows are on the person's display" '[ "$(windows)" = 2 ]'
  expect "$name runs until it is stopped" 'kill -0 "$pid"'
done
for i in "${!modes[@]}"; do
  kill -INT -- "-${pids[i]}" 2>/dev/null
done
for i in "${!modes[@]}"; do
  dir=$work/$i pid=${pids[i]} name="scripts/demo.sh ${modes[i]:-(default)}"
  # Ended, it is gone once this shell has reaped it, and a zombie until then.
  ended() { ! kill -0 "$pid" 2>/dev/null || ps -o stat= -p "$pid" | grep -q '^Z'; }
  wait_for 90 ended
  rc="still running"
  if ended; then
    rc=0
    wait "$pid" || rc=$?
  fi
  expect "$name ends on Ctrl+C" '[ "$rc" = 130 ]'
  expect "$name leaves no process it started" '[ -z "$(members "$pid")" ]'
  expect "$name removes its work folder" '[ -z "$(ls -A "$dir/tmp")" ]'
  if [ "$failed" = 1 ]; then
    echo "--- $name said:" >&2
    cat "$dir/out" >&2
  fi
done
[ "$failed" = 0 ]
