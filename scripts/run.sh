#!/usr/bin/env bash
# The quick start: installs what is missing, builds the release program and runs it.
#
#   scripts/run.sh [ARGS...]           the program, against a development service that this
#                                      script starts on loopback and stops when the program ends
#   scripts/run.sh --second [ARGS...]  a second instance, with data of its own, against the
#                                      service of the run above, to connect to it
#   scripts/run.sh --server URL [...]  the program against the service at URL; nothing local
#
# ARGS go to the program as they are (its --help lists them). A production build trusts only
# the services its trust folder names, so with one nothing local is ever started.
# KESTROVA_RUN_BUILD_DIR names an existing build tree to run instead of building build/release
# (the tests run the quick start on theirs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

second=0
if [ "${1:-}" = --second ]; then
  second=1
  shift
fi
# What the program's own arguments ask for; flags end at "--", as the program reads them.
server_given=0 only_print=0 data_given=0
for a in "$@"; do
  case "$a" in
    --) break ;;
    -server | --server | -server=* | --server=*) server_given=1 ;;
    -data-dir | --data-dir | -data-dir=* | --data-dir=*) data_given=1 ;;
    -h | -help | --help | -version | --version) only_print=1 ;;
    --second) echo "run: --second comes first (scripts/run.sh --second ...)" >&2; exit 2 ;;
  esac
done
if [ "$second" = 1 ] && [ "$server_given" = 1 ]; then
  echo "run: --second joins the service of a first run; with --server, start the second" \
    "instance as: scripts/run.sh --server URL --data-dir <a folder of its own>" >&2
  exit 2
fi

bin=${KESTROVA_RUN_BUILD_DIR:-}
if [ -z "$bin" ]; then
  bin=$root/build/release
  # The second instance runs what the first run built.
  if [ "$second" = 0 ]; then
    "$root/scripts/bootstrap.sh"
    cmake --preset release >/dev/null
    targets=(kestrova)
    [ "$server_given" = 0 ] && [ "$only_print" = 0 ] && targets+=(kestrova-devservice)
    cmake --build --preset release --target "${targets[@]}"
  fi
fi
[ -d "$bin" ] || { echo "run: no build tree at $bin" >&2; exit 1; }
bin=$(cd "$bin" && pwd)
program=$bin/src/cmd/kestrova/kestrova
service=$bin/testing/devservice/kestrova-devservice
[ -x "$program" ] || { echo "run: $program is missing; run scripts/run.sh without --second first" >&2; exit 1; }

# A production tree embeds a trust folder of its own (the production preset); a development
# tree mints one with the private keys the local service signs with.
trust=$(sed -n 's/^KESTROVA_TRUST_DIR:[A-Z]*=//p' "$bin/CMakeCache.txt" 2>/dev/null || true)
production=0
[ -n "$trust" ] && production=1

if [ "$second" = 0 ] && { [ "$server_given" = 1 ] || [ "$only_print" = 1 ] || [ "$production" = 1 ]; }; then
  exec "$program" "$@"
fi
if [ "$production" = 1 ]; then
  echo "run: a production build has no local service to join; run it with --server URL" >&2
  exit 1
fi

# What the service of a first run left: "<service pid> <owner pid> <url>" in one file, replaced
# as a whole. The ports are the service's own choice each time (it listens on port 0), so a
# stale file can name only processes that have gone, which is checked before the file is used.
state=$bin/quickstart
mkdir -p -m 700 "$state"
statefile=$state/service
svc_pid="" owner="" url=""

# alive <pid> <text>: whether the process runs and its command line holds the text (a pid of a
# process gone long ago may name another process by now).
alive() {
  [ -n "$1" ] && [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "$2"
}

# Reads the state file into svc_pid, owner and url; false when it names no running service.
read_state() {
  svc_pid="" owner="" url=""
  [ -f "$statefile" ] || return 1
  read -r svc_pid owner url <"$statefile" || true
  alive "$svc_pid" "$service" && [ -n "$url" ]
}

write_state() {
  echo "$svc_pid $owner $url" >"$statefile.$$"
  mv -f "$statefile.$$" "$statefile"
}

# The program's pid once started; a stop asked for before that is carried out once it is known.
prog="" stopping=0
stop_program() {
  stopping=1
  [ -n "$prog" ] && kill -TERM "$prog" 2>/dev/null
  return 0
}

if [ "$second" = 1 ]; then
  if ! read_state; then
    echo "run: no development service of a first run is running; start one with: scripts/run.sh" >&2
    exit 1
  fi
  data=()
  [ "$data_given" = 0 ] && data=(--data-dir "$state/second")
  echo "run: a second instance against the development service at $url (that of the first run)"
  echo "run: its data: ${data[1]:-as given}"
  echo "run: enter the ID shown on the first instance's Connect page here and connect;"
  echo "run: this instance stops when the first run's service stops"
  trap stop_program INT TERM HUP
  "$program" --server "$url" "${data[@]}" "$@" &
  prog=$!
  [ "$stopping" = 0 ] || stop_program
  # The first run's service ends with the first instance: this one has nothing left to reach.
  while kill -0 "$prog" 2>/dev/null; do
    if ! alive "$svc_pid" "$service"; then
      echo "run: the first run's service has stopped; stopping this instance" >&2
      stop_program
      break
    fi
    sleep 0.5
  done
  status=0
  wait "$prog" || status=$?
  exit "$status"
fi

[ -x "$service" ] || { echo "run: $service is missing; run scripts/run.sh without KESTROVA_RUN_BUILD_DIR" >&2; exit 1; }
[ -r "$bin/dev-trust/private/root-r1.key" ] ||
  { echo "run: $bin/dev-trust holds no development trust; reconfigure the build tree" >&2; exit 1; }

owned=0
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$prog" ] && kill -0 "$prog" 2>/dev/null; then
    kill -TERM "$prog" 2>/dev/null || true
    wait "$prog" 2>/dev/null || true
  fi
  if [ "$owned" = 1 ]; then
    kill -TERM "$svc_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$svc_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$svc_pid" 2>/dev/null || true
    wait "$svc_pid" 2>/dev/null || true
    # Only the file that still names this run's service: another run may have replaced it.
    local pid rest
    if read -r pid rest <"$statefile" 2>/dev/null && [ "$pid" = "$svc_pid" ]; then
      rm -f "$statefile"
    fi
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# One run at a time decides between a running service and a new one.
exec 9>"$state/lock"
flock 9
if read_state && alive "$owner" run.sh; then
  # A first run is still going: its program takes this start over, under the same service.
  echo "run: joining the development service at $url that another run started (pid $svc_pid)"
else
  if alive "$svc_pid" "$service"; then
    # Its run ended without stopping it (killed outright): this run adopts and stops it.
    owned=1
  else
    rm -f "$statefile" "$state/service.out"
    setsid "$service" --trust "$bin/dev-trust" </dev/null >"$state/service.out" 2>&1 9>&- &
    svc_pid=$!
    owned=1
    url=""
    for _ in $(seq 200); do
      url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$state/service.out" 2>/dev/null | head -1)
      [ -n "$url" ] && break
      kill -0 "$svc_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -z "$url" ]; then
      cat "$state/service.out" >&2
      echo "run: the development service did not start" >&2
      exit 1
    fi
  fi
  owner=$$
  write_state
  port=${url##*:}
  echo "run: started the development signalling service (pid $svc_pid) on 127.0.0.1:$port, as $url"
fi
exec 9>&-

data=()
[ "$data_given" = 0 ] && data=(--data-dir "$state/first")
echo "run: the program's data: ${data[1]:-as given}; the service stops when the program ends"
second_cmd=$(printf '%q --second' "$0")
[ -n "${KESTROVA_RUN_BUILD_DIR:-}" ] && second_cmd="KESTROVA_RUN_BUILD_DIR=$(printf '%q' "$bin") $second_cmd"
echo "run: to open a second instance that connects to this one, run in another terminal:"
echo "    $second_cmd"

# Ctrl+C, a closed terminal or a TERM end the program first; the service follows it (cleanup).
trap 'stop_program' INT TERM HUP
"$program" --server "$url" "${data[@]}" "$@" 9>&- &
prog=$!
[ "$stopping" = 0 ] || stop_program
status=0
while :; do
  status=0
  wait "$prog" || status=$?
  kill -0 "$prog" 2>/dev/null || break
done
prog=""
exit "$status"
