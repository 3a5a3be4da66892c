#!/usr/bin/env bash
# One command for a whole session on one machine: the local development service, a host and a
# viewer, each instance with its own data, configuration and runtime folders.
#
#   scripts/demo.sh                 the host and the viewer on your display, for you to drive
#   scripts/demo.sh --auto          a whole session driven and checked without a person
#   scripts/demo.sh --help
#
# Everything it starts is stopped by process id when it ends (Ctrl+C included), and its work
# folder is removed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'EOF'
Usage: scripts/demo.sh [--auto [--scenario NAME]] [--keep-build] [--build-dir DIR]

Installs what scripts/packages.txt lists, builds the program and the local development
service, and runs a host and a viewer that reach each other through that service on
loopback. Each instance gets its own data folder and its own XDG folders under a private
work folder, which is removed at the end.

Modes:
  (default)       The host and the viewer both open their windows on your display (each
                  with a session bus of its own), so you answer the host's prompts yourself.
                  The script prints both IDs: enter the host's ID in the viewer's main
                  window, connect, and allow on the host's prompt; the viewer's picture then
                  shows your display, its own window included. Ctrl+C stops everything. It
                  needs a display (DISPLAY); --auto runs without one. (--host-display, from
                  before both windows were on your display, is the same as the default.)
  --auto          Runs a whole session without a person, both programs on private virtual
                  displays with the development switch on (every window a Chromium window
                  with a debugging port on 127.0.0.1). A script (assets/e2e/demo.mjs, with
                  playwright-core) enters the host's ID in the viewer with control, allows
                  on the host's prompt, waits for the session to be active, types into a
                  test window on the host's display (kestrova-democlient) and checks the
                  keys arrive, checks that the viewer's video shows that window, that it
                  decodes frames, that its connection reports the pair of candidates it
                  chose and that pings and pongs flow both ways on the control channel, and
                  ends the session. It prints what it measured on "# " lines: the time from
                  Connect to the first decoded frame, the frame rate and the frame size. The
                  script then checks that the host heard the user's end and both audit logs,
                  stops everything, and prints one "N passed, N failed" line. It exits 0 only
                  when nothing failed. Screenshots go to $KESTROVA_SCREENSHOTS when it is set.
  --scenario NAME With --auto, drives the two programs with assets/e2e/NAME.mjs instead of
                  the session above (demo). The script gets the same arguments (the viewer's
                  and the host's data folders, the host's ID, the test window's output and
                  colour) and the service's address, the viewer's ID and the work folder in
                  KESTROVA_DEMO_SERVICE, KESTROVA_DEMO_VIEWER_ID and KESTROVA_DEMO_WORK, the
                  test window's program in KESTROVA_DEMO_CLIENT and the program's in
                  KESTROVA_DEMO_PROGRAM; the test window takes commands
                  as lines written to the pipe client.in in the work folder. Its "ok"/"not ok"
                  lines are the checks. The audit checks are the session's own.

Options:
  --keep-build    Skips the package installation and the build, and uses the existing one.
  --build-dir DIR Uses the build tree DIR (for example build/dev) instead of build/release;
                  without --keep-build its targets are built first. The development switch
                  exists only in development builds: --auto needs a tree configured without
                  a trust folder of its own (not the production preset).
EOF
}

host_display=0 build=1 auto=0 bin="" scenario=demo
while [ $# -gt 0 ]; do
  case "$1" in
    --host-display) host_display=1 ;;
    --auto) auto=1 ;;
    --keep-build) build=0 ;;
    --build-dir)
      [ $# -ge 2 ] || { echo "demo: --build-dir needs a folder" >&2; exit 2; }
      bin=$2; shift ;;
    --build-dir=*) bin=${1#--build-dir=} ;;
    --scenario)
      [ $# -ge 2 ] || { echo "demo: --scenario needs a name" >&2; exit 2; }
      scenario=$2; shift ;;
    --scenario=*) scenario=${1#--scenario=} ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [ "$host_display" = 1 ] && [ "$auto" = 1 ]; then
  echo "demo: --auto runs both programs on private displays; --host-display does not apply" >&2
  exit 2
fi
if [ "$scenario" != demo ] && [ "$auto" = 0 ]; then
  echo "demo: --scenario needs --auto" >&2
  exit 2
fi
case "$scenario" in
  *[!a-z0-9_-]* | "") echo "demo: a scenario's name is lower-case letters, digits, - and _" >&2; exit 2 ;;
esac
if [ ! -f "$root/assets/e2e/$scenario.mjs" ]; then
  echo "demo: no scenario $scenario (assets/e2e/$scenario.mjs)" >&2
  exit 2
fi
# A person answers the host's prompt and drives the viewer: both windows go where they can.
if [ "$auto" = 0 ] && [ -z "${DISPLAY:-}" ]; then
  echo "demo: the host's and the viewer's windows need your display, and DISPLAY is not set;" \
    "--auto runs a session without one" >&2
  exit 2
fi

targets=(kestrova kestrova-devservice)
# The main page's scenario also runs the support edition beside the two programs.
[ "$auto" = 1 ] && targets+=(kestrova-democlient kestrova-support)
if [ -z "$bin" ]; then
  bin=$root/build/release
  if [ "$build" = 1 ]; then
    "$root/scripts/bootstrap.sh"
    cmake --preset release >/dev/null
    cmake --build --preset release --target "${targets[@]}"
  fi
else
  [ -d "$bin" ] || { echo "demo: no build tree at $bin" >&2; exit 1; }
  bin=$(cd "$bin" && pwd)
  if [ "$build" = 1 ]; then
    "$root/scripts/bootstrap.sh"
    cmake --build "$bin" --target "${targets[@]}"
  fi
fi
program=$bin/src/cmd/kestrova/kestrova
service=$bin/testing/devservice/kestrova-devservice
client=$bin/testing/demo/kestrova-democlient
need=("$program" "$service")
[ "$auto" = 1 ] && need+=("$client")
for f in "${need[@]}"; do
  [ -x "$f" ] || { echo "demo: $f is missing; run without --keep-build" >&2; exit 1; }
done
if [ "$auto" = 1 ]; then
  command -v node >/dev/null || { echo "demo: --auto needs node" >&2; exit 1; }
  [ -d "$root/assets/node_modules/playwright-core" ] ||
    { echo "demo: assets/node_modules/playwright-core is missing; build the assets first" >&2; exit 1; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-demo.XXXXXX")
pids=()      # processes we started, each the leader of a session of its own, in start order
fixtures=()  # "name dir" pairs for scripts/fixtures.sh stop
passed=0 failed=0

# pass|fail <what>: one checked result of --auto.
pass() { passed=$((passed + 1)); echo "ok $1"; }
fail() { failed=$((failed + 1)); echo "not ok $1"; }

# The live (not zombie) members of the session a started process leads: "pid pgid" lines. Each
# program starts its browsers in process groups of their own, which stay in its session, so a
# session holds everything a started process left behind, whoever its parent is now. A
# finished child stays a zombie until this shell reaps it, and would otherwise look alive.
session_members() {
  ps -e -o sid=,pid=,pgid=,stat= 2>/dev/null |
    awk -v s="$1" '$1 == s && $4 !~ /^Z/ { print $2, $3 }'
}

# signal_session <signal> <sid>: every process group of the session.
signal_session() {
  local pgid
  for pgid in $(session_members "$2" | awk '{ print $2 }' | sort -u); do
    kill "-$1" -- "-$pgid" 2>/dev/null || true
  done
}

# sessions_empty <seconds>: waits until no started session has a live member, or the time is up.
sessions_empty() {
  local pid busy
  for _ in $(seq $(($1 * 10))); do
    busy=0
    for pid in "${pids[@]}"; do
      [ -n "$(session_members "$pid")" ] && busy=1 && break
    done
    [ "$busy" = 0 ] && return 0
    sleep 0.1
  done
  return 1
}

# The processes that name the work folder on their command line and are in none of the
# sessions above: a browser's crash handler makes a session of its own. Stopped by their ids.
work_stragglers() {
  # The folder goes through the environment: on awk's command line it would match awk itself.
  ps -ww -e -o pid=,stat=,args= 2>/dev/null |
    W="$work/" awk '$2 !~ /^Z/ && index($0, ENVIRON["W"]) > 0 { print $1 }'
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # The programs first, each its own group only: a program that stops on its own closes its
  # sessions (their audit records) and its browsers. Whatever is left of a session after that
  # is ended group by group.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM -- "-${pids[i]}" 2>/dev/null || true
  done
  sessions_empty 10 || true
  for pid in "${pids[@]}"; do signal_session TERM "$pid"; done
  sessions_empty 3 || true
  for pid in "${pids[@]}"; do
    signal_session KILL "$pid"
    wait "$pid" 2>/dev/null || true
  done
  for ((i = ${#fixtures[@]} - 1; i >= 0; i--)); do
    # shellcheck disable=SC2086
    "$root/scripts/fixtures.sh" stop ${fixtures[i]} >/dev/null 2>&1 || true
  done
  local stray
  stray=$(work_stragglers)
  if [ -n "$stray" ]; then
    # shellcheck disable=SC2086
    kill -TERM $stray 2>/dev/null || true
    for _ in $(seq 30); do stray=$(work_stragglers); [ -z "$stray" ] && break; sleep 0.1; done
    # A straggler may end between the look and the kill, which is no failure of the clean-up.
    # shellcheck disable=SC2086
    if [ -n "$stray" ]; then kill -KILL $stray 2>/dev/null || true; fi
    stray=$(work_stragglers)
  fi
  rm -rf -- "$work"
  if [ "$auto" = 1 ]; then
    local left=""
    sessions_empty 3 || true
    for pid in "${pids[@]}"; do
      left+=$(session_members "$pid" | awk '{ printf " %s", $1 }')
    done
    [ -n "$stray" ] && left+=" ${stray//$'\n'/ }"
    if [ -z "$left" ]; then pass "every process it started has ended"; else fail "processes left:$left"; fi
    if [ "$status" != 0 ] && [ "$failed" = 0 ]; then fail "the run ended early (status $status)"; fi
    if [ ! -e "$work" ]; then pass "the work folder is removed"; else fail "the work folder is left: $work"; fi
    echo "$passed passed, $failed failed"
    [ "$status" = 0 ] && [ "$failed" -gt 0 ] && status=1
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start <log> <command...>: runs the command in a session (and process group) of its own.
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
    # Every window a Chromium window with a debugging port, for the driving script. (An if: as
    # the block's last command, a false test would be the function's status and end the script.)
    if [ "$auto" = 1 ]; then echo "KESTROVA_DEV_CHROMIUM=1"; fi
  } >"$dir/env"
}

# run_instance <name>: starts the program in the instance's environment.
run_instance() {
  local dir=$work/$1
  mapfile -t vars <"$dir/env"
  start "$dir/program.out" env "${vars[@]}" "$program" -server "$url" -data-dir "$dir/data"
}

# The colour of the test window on the host's display, which the viewer's video must show.
client_colour=ff00ff

# audit_has <file> <event> [<text>...]: whether the log holds a record of the event whose line
# also holds every text given.
audit_has() {
  local file=$1 event=$2; shift 2
  local lines
  lines=$(grep -F "\"event\":\"$event\"" "$file" 2>/dev/null) || return 1
  for t in "$@"; do lines=$(grep -F -- "$t" <<<"$lines") || return 1; done
  return 0
}

# audit_chain <file>: every line a sealed record ("mac") and the sequence numbers consecutive.
# The seals are the program's to verify (their key is in its key store); this checks that no
# record is missing or unsealed.
audit_chain() {
  awk '
    { if ($0 !~ /"mac":"[^"]+"/) bad = 1
      if (match($0, /"seq":[0-9]+/) == 0) { bad = 1; next }
      seq = substr($0, RSTART + 6, RLENGTH - 6) + 0
      if (NR > 1 && seq != last + 1) bad = 1
      last = seq }
    END { exit (NR == 0 || bad) }' "$1"
}

# The --auto session: a test window on the host's display, the driving script, the audit logs.
auto_session() {
  local hostdata=$work/host/data viewerdata=$work/viewer/data
  local -a hostvars
  mapfile -t hostvars <"$work/host/env"
  # Its commands come through a pipe that it holds open for writing as well, so that its input
  # never ends while the driving script's writers come and go.
  mkfifo -m 600 "$work/client.in"
  setsid env "${hostvars[@]}" "$client" "$client_colour" <>"$work/client.in" >"$work/client.out" 2>&1 &
  pids+=("$!")
  if wait_line "$work/client.out" '^ready' 30 >/dev/null; then
    pass "a test window holds the keyboard on the host's display"
  else
    cat "$work/client.out" >&2
    fail "a test window holds the keyboard on the host's display"
    return
  fi
  # The script drives both programs' windows and prints "ok"/"not ok" lines of its own.
  start "$work/e2e.out" env KESTROVA_SCREENSHOTS="${KESTROVA_SCREENSHOTS:-$work/screenshots}" \
    KESTROVA_DEMO_SERVICE="$url" KESTROVA_DEMO_VIEWER_ID="$viewer_id" KESTROVA_DEMO_WORK="$work" \
    KESTROVA_DEMO_CLIENT="$client" KESTROVA_DEMO_PROGRAM="$program" \
    node "$root/assets/e2e/$scenario.mjs" "$viewerdata" "$hostdata" "$host_id" "$work/client.out" \
    "$client_colour"
  local e2e=${pids[-1]} rc=0
  wait "$e2e" || rc=$?
  local line
  while IFS= read -r line; do
    case "$line" in
      "ok "*) pass "${line#ok }" ;;
      "not ok "*) fail "${line#not ok }" ;;
      *) echo "$line" ;;
    esac
  done <"$work/e2e.out"
  if [ "$rc" != 0 ]; then
    fail "the driving script ended with status $rc"
    for f in "$work"/{host,viewer}/data/logs/kestrova.log; do
      echo "--- the end of $f" >&2
      tail -n 40 "$f" >&2 || true
    done
    return
  fi
  [ "$scenario" = demo ] || return 0
  # The host seals "session.end" to disk at once; the records before it are flushed with it.
  local hostlog=""
  for _ in $(seq 300); do
    hostlog=$(grep -lF '"event":"session.end"' "$hostdata"/audit/*.jsonl 2>/dev/null | head -1) &&
      [ -n "$hostlog" ] && break
    sleep 0.1
  done
  if [ -z "$hostlog" ]; then
    fail "the host's audit log records the session's end"
    return
  fi
  pass "the host's audit log records the session's end"
  # The viewer's user ended it: whichever way the end reached the host first (the control
  # channel's "session.end" or the service), the host records the user's reason and the viewer.
  if audit_has "$hostlog" session.end '"reason":"user"' '"by":"viewer"'; then
    pass "the host's audit log records the viewer's end with the reason \"user\""
  else
    fail "the host's audit log records the viewer's end with the reason \"user\""
    grep -F '"event":"session.end"' "$hostlog" >&2 || true
    grep -F '"msg":"session ended"' "$hostdata/logs/kestrova.log" >&2 || true
  fi
  if audit_has "$hostlog" session.start "\"peer_id\":\"$viewer_id\""; then
    pass "the host's audit log records the session's start with the viewer's ID"
  else
    fail "the host's audit log records the session's start with the viewer's ID"
  fi
  if audit_has "$hostlog" perm.decision '"cap":"input.control"' '"decision":"allow_'; then
    pass "the host's audit log records control granted"
  else
    fail "the host's audit log records control granted"
  fi
  if audit_chain "$hostlog"; then
    pass "the host's audit records are sealed and consecutive"
  else
    fail "the host's audit records are sealed and consecutive"
  fi
  # The viewer was not connected to: whatever its own log holds (it may hold nothing yet) is
  # sealed in order and records no session on its host side.
  local viewerok=1 f
  for f in "$viewerdata"/audit/*.jsonl; do
    [ -f "$f" ] || continue
    audit_chain "$f" || viewerok=0
    grep -qF '"event":"session.start"' "$f" && viewerok=0
  done
  if [ "$viewerok" = 1 ]; then
    pass "the viewer's audit log is sealed in order and records no session on its host side"
  else
    fail "the viewer's audit log is sealed in order and records no session on its host side"
  fi
}

# --auto: both on private displays; otherwise both on the person's.
host_on="" viewer_on=""
if [ "$auto" = 0 ]; then host_on=$DISPLAY viewer_on=$DISPLAY; fi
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
if [ "$auto" = 1 ]; then
  pass "the service, the host ($host_id) and the viewer ($viewer_id) are online"
  auto_session
  exit 0
fi
echo "service: $url"
echo "host:    $host_id (display $(grep '^DISPLAY=' "$work/host/env" | cut -d= -f2))"
echo "viewer:  $viewer_id (display $(grep '^DISPLAY=' "$work/viewer/env" | cut -d= -f2))"

echo "Both are online. Both windows are on your display; each shows its own ID under \"Your ID\"."
echo "In the viewer's window (ID $viewer_id), enter $host_id and connect; allow on the host's"
echo "prompt. Ctrl+C stops everything."
while :; do
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || { echo "demo: a process ended; stopping" >&2; exit 1; }
  done
  sleep 1
done
