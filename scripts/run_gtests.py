#!/usr/bin/env python3
"""Runs a list of one test program's tests in as few processes as it can, for CTest.

A sanitizer test program spends a large part of a second starting and ending, so one process
per test cost more than the tests themselves. Here the tests of a group share a process, and
what process isolation gave is kept:
  - a failing test is named with its own output (the lines between its start and its end);
  - a test that crashes the process is named with what it printed, and the tests after it run
    in a new process;
  - a test that runs longer than --timeout seconds is ended with its process, named, and the
    tests after it run in a new process;
  - a process that fails after all its tests passed (a leak found at exit, a crash in a static
    destructor) has each of its tests run again alone, to name the one that fails;
  - a listed test that never ran is a failure, so a stale list cannot pass unseen.

  run_gtests.py --tests FILE [--timeout SECONDS] -- PROGRAM [ARGS...]

FILE holds one full test name a line. Exit status 0 when every test passed or was skipped.
With KESTROVA_TEST_TALLY set, a line of counts is added to the file it names, with the CPU
seconds the group's processes took and the group's name (the list file's).
"""

import argparse
import os
import queue
import re
import resource
import signal
import subprocess
import sys
import threading
import time

RUN = "[ RUN      ] "
ENDS = {"[       OK ] ": "passed", "[  FAILED  ] ": "failed", "[  SKIPPED ] ": "skipped"}
# gtest's own lines between tests, left out of a failure's report.
GTEST_CHATTER = re.compile(r"^(\[[ =-]{10}\]|\[  (PASSED|FAILED|SKIPPED)  \]|Note: |YOU HAVE |"
                           r"Running main\(\)| *\d+ FAILED TESTS?$)")
# The first line of a sanitizer's report.
SANITIZER_REPORT = re.compile(r"^(WARNING: ThreadSanitizer|==\d+==ERROR: (Address|Leak)Sanitizer|"
                              r"\S+:\d+:\d+: runtime error: )")
# Output after a process has ended that its own children still write: read it this long.
DRAIN_SECONDS = 2.0


class Outcome:
    def __init__(self, name, status, lines, seconds):
        self.name, self.status, self.lines, self.seconds = name, status, lines, seconds


def end_of(line, name):
    """The status a gtest end line gives the running test `name`, or None."""
    for prefix, status in ENDS.items():
        if line.startswith(prefix):
            rest = line[len(prefix):]
            # "Suite.Name (5 ms)", or "P/Suite.Name/0, where GetParam() = 1 (5 ms)"
            if rest.startswith(name) and rest[len(name):len(name) + 1] in (" ", ",", ""):
                return status
    return None


def kill_group(proc):
    """Ends the test process and everything it started (it leads a session of its own)."""
    for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


def run_process(program, tests, timeout):
    """Runs `tests` in one process. Returns (outcomes, unattributed lines, exit status text or
    None when the process ended with status 0, names not reached)."""
    env = dict(os.environ, GTEST_FILTER=":".join(tests), GTEST_COLOR="no", GTEST_BRIEF="0")
    proc = subprocess.Popen(program, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    lines = queue.Queue()

    def reader():
        for raw in proc.stdout:
            lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        lines.put(None)

    threading.Thread(target=reader, daemon=True).start()
    outcomes, loose = [], []
    current, current_lines, started = None, [], time.monotonic()
    ended_at, timed_out = None, False
    while True:
        if ended_at is not None:
            wait = ended_at + DRAIN_SECONDS - time.monotonic()
        else:
            # A test, the start-up and the time between two tests are each bounded alike.
            wait = started + timeout - time.monotonic()
        if wait <= 0:
            if ended_at is not None:
                break
            timed_out = True
            kill_group(proc)
            break
        try:
            line = lines.get(timeout=min(wait, 0.5))
        except queue.Empty:
            if ended_at is None and proc.poll() is not None:
                ended_at = time.monotonic()
            continue
        if line is None:
            proc.wait()
            break
        if current is None:
            if line.startswith(RUN):
                current, current_lines, started = line[len(RUN):].strip(), [line], time.monotonic()
            else:
                loose.append(line)
            continue
        current_lines.append(line)
        status = end_of(line, current)
        if status is not None:
            outcomes.append(Outcome(current, status, current_lines, time.monotonic() - started))
            current, current_lines, started = None, [], time.monotonic()
    if proc.poll() is None:
        kill_group(proc)
    rc = proc.wait()
    # Whatever the reader still holds belongs to the test that was running, or to the exit.
    while True:
        try:
            line = lines.get_nowait()
        except queue.Empty:
            break
        if line is not None:
            (current_lines if current is not None else loose).append(line)
    if current is not None:
        why = (f"ended after {timeout:.0f} s: time-out" if timed_out else
               f"the process ended during the test ({describe(rc)})")
        outcomes.append(Outcome(current, "timed out" if timed_out else "crashed",
                                current_lines + [f"run_gtests: {why}"],
                                time.monotonic() - started))
    elif timed_out:
        loose.append(f"run_gtests: no test started or ended for {timeout:.0f} s: time-out")
    done = {o.name for o in outcomes}
    # After a crash or a time-out the tests after it were not reached; a process that ended by
    # itself and skipped a listed test is a fault of its own.
    not_reached = [t for t in tests if t not in done]
    if timed_out:
        status = "time-out"
    else:
        status = None if rc == 0 else describe(rc)
    return outcomes, loose, status, not_reached


def describe(rc):
    if rc < 0:
        try:
            return f"signal {signal.Signals(-rc).name}"
        except ValueError:
            return f"signal {-rc}"
    return f"exit status {rc}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tests", required=True)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    program = args.program[1:] if args.program[:1] == ["--"] else args.program
    with open(args.tests, encoding="utf-8") as f:
        tests = [line.strip() for line in f if line.strip()]
    if not program or not tests:
        print("run_gtests: nothing to run", file=sys.stderr)
        return 2

    results = {}
    problems = []  # text blocks printed after the failing tests
    remaining = list(tests)
    processes = 0
    while remaining:
        processes += 1
        outcomes, loose, status, not_reached = run_process(program, remaining, args.timeout)
        for o in outcomes:
            results[o.name] = o
        ran = [o.name for o in outcomes]
        crashed = any(o.status in ("crashed", "timed out") for o in outcomes)
        failed = any(o.status == "failed" for o in outcomes)
        if not outcomes:
            problems.append([f"run_gtests: the program ran none of its listed tests "
                             f"({status or 'exit status 0'}):"] +
                            ["  " + t for t in remaining] + loose)
            for t in remaining:
                results[t] = Outcome(t, "not run", [], 0)
            break
        if status is not None and not crashed and not (failed and status == "exit status 1"):
            # A sanitizer reports while a test runs and fails the process only at its exit: the
            # test whose lines hold the report is the one to name.
            reported = [o.name for o in outcomes
                        if o.status == "passed" and any(SANITIZER_REPORT.search(l) for l in o.lines)]
            for name in reported:
                prev = results[name]
                results[name] = Outcome(name, "failed", prev.lines + [
                    f"run_gtests: a sanitizer reported during this test ({status})"], prev.seconds)
            # Otherwise the process failed outside any test: find the test that makes it fail.
            alone = []
            for name in ([] if reported else ran):
                o2, loose2, status2, _ = run_process(program, [name], args.timeout)
                processes += 1
                if status2 is not None:
                    alone.append(name)
                    prev = results[name]
                    results[name] = Outcome(name, "failed", prev.lines + [
                        f"run_gtests: alone, this test's process failed ({status2}):"] + loose2,
                        prev.seconds)
            if not alone and not reported:
                problems.append([f"run_gtests: the process that ran {len(ran)} tests failed "
                                 f"after them ({status}), and none fails alone; its output "
                                 f"outside the tests:"] + loose)
                results.setdefault("(process)", Outcome("(process)", "failed", [], 0))
        if status is not None:
            # What the process printed outside its tests: a sanitizer's report at exit, say.
            own = [l for l in loose if l.strip() and not GTEST_CHATTER.match(l)]
            if own:
                problems.append([f"run_gtests: process {processes} ({status}) printed outside "
                                 f"its tests:"] + own[-200:])
        if status is None and not_reached:
            problems.append(["run_gtests: the program ended without running:"] +
                            ["  " + t for t in not_reached] + loose)
            for t in not_reached:
                results[t] = Outcome(t, "not run", [], 0)
            break
        remaining = not_reached

    bad = [o for o in results.values()
           if o.status in ("failed", "crashed", "timed out", "not run")]
    for o in bad:
        if o.lines:
            print(f"run_gtests: ---- {o.name}: {o.status}, its output:")
            print("\n".join(o.lines))
    for block in problems:
        print("\n".join(block))
    counts = {}
    for o in results.values():
        counts[o.status] = counts.get(o.status, 0) + 1
    summary = ", ".join(f"{n} {s}" for s, n in sorted(counts.items()))
    print(f"run_gtests: {len(tests)} tests in {processes} processes: {summary}")
    for o in bad:
        print(f"run_gtests: {o.status.upper()}: {o.name}")
    tally = os.environ.get("KESTROVA_TEST_TALLY")
    if tally:
        # One line a group, for a whole run's count of tests and processes and the groups that
        # cost the most (.ci/run).
        used = resource.getrusage(resource.RUSAGE_CHILDREN)
        group = os.path.basename(args.tests).removesuffix(".tests")
        with open(tally, "a", encoding="utf-8") as f:
            f.write(f"tests={len(tests)} processes={processes} " +
                    " ".join(f"{s.replace(' ', '_')}={n}" for s, n in sorted(counts.items())) +
                    f" cpu_s={used.ru_utime + used.ru_stime:.1f} group={group}\n")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
