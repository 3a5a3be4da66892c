#!/usr/bin/env bash
# The quick-start script's decisions, against a planted build tree whose program and
# development service are stand-ins that record how they were started: when it starts a local
# service and when never, what the program is given, what it prints first, that a second
# instance joins the first run's service and ends with it, and that the state a killed run
# leaves behind (a dead service's file, an orphaned service) does not get in the next run's way.
#
#   run_script_test.sh <source root>
#
# Prints "ok"/"not ok" lines and exits 1 when one failed. Every wait is for a condition, bounded.
set -uo pipefail
root=$(cd "$1" && pwd)
run=$root/scripts/run.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-run-test.XXXXXX")
failed=0
started=()  # the runs started in the background, ended at the end whatever happened

cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  # The stand-ins name the work folder on their command lines.
  pkill -KILL -f -- "$work/" 2>/dev/null || true
  rm -rf -- "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/checks.sh"

# tree <name> <trust dir>: a build tree with stand-ins; an empty trust dir is a development tree.
tree() {
  local bin=$work/$1
  mkdir -p "$bin/src/cmd/kestrova" "$bin/testing/devservice" "$bin/dev-trust/private" "$bin/calls"
  echo "KESTROVA_TRUST_DIR:PATH=$2" >"$bin/CMakeCache.txt"
  touch "$bin/dev-trust/private/root-r1.key"
  # The program records its arguments, one file per start; pointed at the local service it
  # stays until it is stopped, otherwise it only prints.
  cat >"$bin/src/cmd/kestrova/kestrova" <<'EOF'
#!/usr/bin/env bash
bin=$(cd "$(dirname "$0")/../../.." && pwd)
printf '%s\n' "$@" >"$(mktemp "$bin/calls/program.XXXXXX")"
case " $* " in *" --server https://edge.localhost:"*) exec -a "$0" sleep 60 ;; esac
EOF
  # The service prints its address and serves until it is stopped.
  cat >"$bin/testing/devservice/kestrova-devservice" <<'EOF'
#!/usr/bin/env bash
bin=$(cd "$(dirname "$0")/../.." && pwd)
printf '%s\n' "$@" >"$(mktemp "$bin/calls/service.XXXXXX")"
echo "{\"url\":\"https://edge.localhost:$((20000 + RANDOM % 20000))\"}"
exec -a "$0" sleep 60
EOF
  chmod +x "$bin/src/cmd/kestrova/kestrova" "$bin/testing/devservice/kestrova-devservice"
  echo "$bin"
}

calls() { ls "$1/calls" 2>/dev/null | grep -c "^$2\." ; }
# The arguments of the newest start of the program, on one line.
last_args() { local f; f=$(ls -t "$1"/calls/program.* | head -1); tr '\n' ' ' <"$f" | sed 's/ $//'; }
service_running() { pgrep -f -- "$1/testing/devservice/kestrova-devservice" >/dev/null; }
state_url() { awk '{ print $3 }' "$1/quickstart/service" 2>/dev/null; }

# ---- A service named on the command line, an only-printing start, a production tree: the
# program runs as given and nothing local starts.
dev=$(tree dev "")
prod=$(tree prod "$root/production")
while IFS='|' read -r name bin args want; do
  # shellcheck disable=SC2086
  out=$(KESTROVA_RUN_BUILD_DIR=$bin "$run" $args 2>&1)
  rc=$?
  expect "$name: the program runs as given" '[ "$rc" = 0 ] && [ "$(last_args "$bin")" = "$want" ]'
  expect "$name: no local service" '[ "$(calls "$bin" service)" = 0 ] && [ ! -e "$bin/quickstart/service" ]'
  [ "$rc" = 0 ] || echo "$out" >&2
done <<EOF
a service named by --server|$dev|--server https://svc.example:443 --data-dir $work/d|--server https://svc.example:443 --data-dir $work/d
a service named by -server=|$dev|-server=https://svc.example|-server=https://svc.example
--version|$dev|--version|--version
--help|$dev|--help|--help
a production tree|$prod||
a production tree with --server|$prod|--server https://svc.example|--server https://svc.example
EOF

out=$(KESTROVA_RUN_BUILD_DIR=$prod "$run" --second 2>&1)
rc=$?
expect "a production tree: --second refuses, as there is no local service" '[ "$rc" = 1 ]'
expect "a production tree: --second says why" 'grep -q "production build" <<<"$out"'
expect "a production tree: --second starts nothing" '[ "$(calls "$prod" service)" = 0 ]'
out=$(KESTROVA_RUN_BUILD_DIR=$dev "$run" --second 2>&1)
rc=$?
expect "--second without a first run refuses" '[ "$rc" = 1 ]'
expect "--second without a first run names the command to start one" 'grep -qF "scripts/run.sh" <<<"$out"'

# ---- No service given: a local one, whose file a killed run left behind naming a process
# that has gone.
true &
dead=$!
wait "$dead"
mkdir -p -m 700 "$dev/quickstart"
echo "$dead $dead https://edge.localhost:1" >"$dev/quickstart/service"
before=$(calls "$dev" program)
KESTROVA_RUN_BUILD_DIR=$dev "$run" >"$work/first.out" 2>&1 &
first=$!
started+=("$first")
wait_for 20 'grep -q -- --second "$work/first.out"'
wait_for 20 '[ "$(calls "$dev" program)" -gt "$before" ]'
url=$(state_url "$dev")
expect "no service given: a local one is started on loopback" 'service_running "$dev"'
expect "no service given: the stale file is replaced" '[ -n "$url" ] && [ "$url" != https://edge.localhost:1 ]'
expect "no service given: the service signs with the tree's development trust" \
  'grep -qxF "$dev/dev-trust" "$(ls "$dev"/calls/service.* | head -1)"'
expect "no service given: the program is pointed at it, with data in the tree" \
  '[ "$(last_args "$dev")" = "--server $url --data-dir $dev/quickstart/first" ]'
head -n 3 "$work/first.out" >"$work/first.head"
expect "its first lines say what it started and where" \
  'grep -qE "started the development .*127\.0\.0\.1:${url##*:}" "$work/first.head"'
second_cmd=$(sed -n 's/^ *\(.*--second\)$/\1/p' "$work/first.out" | head -1)
expect "its first lines give the command for a second instance" '[ -n "$second_cmd" ]'
grep -n . "$work/first.out" | head -n 6 >&2

# The second instance, started as printed, joins the same service with data of its own.
before=$(calls "$dev" program)
bash -c "$second_cmd" >"$work/second.out" 2>&1 &
second=$!
started+=("$second")
wait_for 20 '[ "$(calls "$dev" program)" -gt "$before" ]'
expect "the second instance joins the first run's service with data of its own" \
  '[ "$(last_args "$dev")" = "--server $url --data-dir $dev/quickstart/second" ]'
expect "only one service was started" '[ "$(calls "$dev" service)" = 1 ]'

# A plain second start while the first runs shares its service and leaves it running.
before=$(calls "$dev" program)
KESTROVA_RUN_BUILD_DIR=$dev "$run" >"$work/again.out" 2>&1 &
again=$!
started+=("$again")
wait_for 20 '[ "$(calls "$dev" program)" -gt "$before" ]'
expect "a start beside a running first run joins its service" \
  '[ "$(calls "$dev" service)" = 1 ] && [ "$(last_args "$dev")" = "--server $url --data-dir $dev/quickstart/first" ]'
kill -TERM "$again"
wait_for 20 '! kill -0 "$again"'
expect "that start's end leaves the first run's service running" 'service_running "$dev"'

# The first run ends (as on Ctrl+C or a closed terminal): its program, its service, the second
# instance and the state go with it.
kill -TERM "$first"
wait_for 20 '! kill -0 "$first"'
expect "the first run ends when told to" '! kill -0 "$first"'
wait_for 20 '! service_running "$dev"'
expect "the service ends with the first run" '! service_running "$dev"'
wait_for 20 '! kill -0 "$second"'
expect "the second instance ends with the first run's service" '! kill -0 "$second"'
expect "nothing the runs started is left" '! pgrep -f -- "$dev/" >/dev/null'
expect "the state file is removed" '[ ! -e "$dev/quickstart/service" ]'

# ---- A first run killed outright leaves its service running: the next run adopts it and stops
# it at its own end.
KESTROVA_RUN_BUILD_DIR=$dev "$run" >"$work/killed.out" 2>&1 &
killed=$!
started+=("$killed")
wait_for 20 'grep -q -- --second "$work/killed.out"'
orphan=$(state_url "$dev")
kill -KILL "$killed"
pkill -TERM -f -- "$dev/src/cmd/kestrova/kestrova" || true
wait_for 20 '! kill -0 "$killed"'
expect "a killed run leaves its service behind (the case below)" 'service_running "$dev"'
KESTROVA_RUN_BUILD_DIR=$dev "$run" >"$work/next.out" 2>&1 &
next=$!
started+=("$next")
wait_for 20 'grep -q -- --second "$work/next.out"'
expect "the next run adopts the orphaned service" \
  '[ "$(state_url "$dev")" = "$orphan" ] && [ "$(calls "$dev" service)" = 2 ]'
kill -TERM "$next"
wait_for 20 '! kill -0 "$next"'
expect "the run that adopted it ends when told to" '! kill -0 "$next"'
wait_for 20 '! service_running "$dev"'
expect "the adopted service ends with the run that adopted it" '! service_running "$dev"'

[ "$failed" = 0 ]
