#!/usr/bin/env python3
"""Runs the grouped test runner over the misbehaving fixture and checks what it reports: each
fault names its own test with that test's output, and the tests after a crash or a hang still
run.

  check.py RUNNER FIXTURE
"""
import os
import subprocess
import sys
import tempfile

runner, fixture = sys.argv[1:3]
tests = ["First.Passes", "First.Fails", "First.Crashes", "Second.Hangs",
         "Second.RunsAfterTheOthers", "Second.BreaksTheExit", "Third.Skips"]
# faults, exit status, lines that must appear, lines that must not
cases = [
    ("", 0, ["run_gtests: 7 tests in 1 processes: 6 passed, 1 skipped"], ["FAILED"]),
    ("fail", 1, ["run_gtests: ---- First.Fails: failed, its output:",
                 "the failing test's own line", "run_gtests: FAILED: First.Fails"],
     ["first passes"]),
    ("crash", 1, ["run_gtests: ---- First.Crashes: crashed, its output:",
                  "the crashing test's own line",
                  "run_gtests: the process ended during the test (signal SIGSEGV)",
                  "run_gtests: 7 tests in 2 processes: 1 crashed, 5 passed, 1 skipped"], []),
    ("hang", 1, ["run_gtests: ---- Second.Hangs: timed out, its output:",
                 "the hanging test's own line", "run_gtests: ended after 2 s: time-out",
                 "run_gtests: 7 tests in 2 processes: 5 passed, 1 skipped, 1 timed out"], []),
    ("exit", 1, ["run_gtests: alone, this test's process failed (exit status 3):",
                 "run_gtests: FAILED: Second.BreaksTheExit"], ["FAILED: First.Passes"]),
    ("report", 1, ["run_gtests: ---- Second.BreaksTheExit: failed, its output:",
                   "WARNING: ThreadSanitizer: data race (pid=1)",
                   "run_gtests: a sanitizer reported during this test (exit status 66)"],
     ["run_gtests: alone, this test's process failed (exit status 66):"]),
    ("fail,crash,hang", 1, ["run_gtests: FAILED: First.Fails", "run_gtests: CRASHED: First.Crashes",
                            "run_gtests: TIMED OUT: Second.Hangs",
                            "run_gtests: 7 tests in 3 processes: 1 crashed, 1 failed, 3 passed, "
                            "1 skipped, 1 timed out"], []),
]
with tempfile.TemporaryDirectory() as tmp:
    listed = os.path.join(tmp, "tests")
    with open(listed, "w") as f:
        f.write("\n".join(tests) + "\n")
    stale = os.path.join(tmp, "stale")
    with open(stale, "w") as f:
        f.write("First.Passes\nFirst.Renamed\n")
    failures = 0
    for faults, want_rc, present, absent in cases + [
            ("stale", 1, ["run_gtests: the program ended without running:", "  First.Renamed"], [])]:
        args = [sys.executable, runner, "--timeout", "2", "--tests",
                stale if faults == "stale" else listed, "--", fixture]
        env = dict(os.environ, FIXTURE_FAULTS=faults)
        env.pop("KESTROVA_TEST_TALLY", None)  # the faults asked for here are no run's count
        out = subprocess.run(args, env=env, capture_output=True, text=True, timeout=120)
        lines = out.stdout.splitlines()
        wrong = ([f"rc {out.returncode}, not {want_rc}"] if out.returncode != want_rc else []) + \
                [f"missing: {p}" for p in present if p not in lines] + \
                [f"unexpected: {a}" for a in absent if any(a in l for l in lines)]
        if wrong:
            failures += 1
            print(f"faults {faults!r}:\n  " + "\n  ".join(wrong) + "\n---- output:\n" + out.stdout)
    print(f"run_gtests check: {len(cases) + 1 - failures} of {len(cases) + 1} cases as expected")
    sys.exit(1 if failures else 0)
