# The checks the demo's shell tests share (sourced). Each test sets failed=0 first and exits 1
# when a check set it.

ok() { echo "ok $1"; }
not_ok() { echo "not ok $1"; failed=1; }
expect() {  # expect <what> <condition, a line of shell>
  if eval "$2" 2>/dev/null; then ok "$1"; else not_ok "$1"; fi
}
wait_for() {  # wait_for <seconds> <condition, a line of shell>: polls every 50 ms, bounded
  for _ in $(seq $(($1 * 20))); do eval "$2" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
# The live members of the session a started run leads (each is started as a session of its own).
members() { ps -e -o sid=,pid=,stat= | awk -v s="$1" '$1 == s && $3 !~ /^Z/ { print $2 }'; }
