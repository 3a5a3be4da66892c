#!/usr/bin/env python3
"""Lists a test program's tests and writes the CTest file that runs them in groups.

  gtest_groups.py SPEC.json

SPEC (written by kestrova_gtest in cmake/Kestrova.cmake) names the program, the runner, its
labels, and its rules: the first gives every test the program's environment, fixtures, locks
and time-out, and each later one what the tests it matches (by regex or by name) need beyond
that. Tests alike in everything they need run in one CTest test
(scripts/run_gtests.py runs them in as few processes as it can), at most `group_size` tests a
group, a suite never split unless it alone is larger; the groups' names are the program's name,
with ".N" when it has more than one.
"""

import json
import os
import re
import subprocess
import sys


def list_tests(exe, workdir):
    out = subprocess.run([exe, "--gtest_list_tests"], cwd=workdir, capture_output=True,
                         timeout=60, env=dict(os.environ, GTEST_COLOR="no"))
    if out.returncode != 0:
        sys.exit(f"gtest_groups: {exe} --gtest_list_tests failed ({out.returncode}):\n"
                 f"{out.stdout.decode(errors='replace')}{out.stderr.decode(errors='replace')}")
    tests, suite = [], None
    for line in out.stdout.decode(errors="replace").splitlines():
        if not line.strip():
            continue
        if line.startswith("  "):
            if suite is None:
                continue
            name = line.strip().split("  #", 1)[0].strip()
            if not name.startswith("DISABLED_") and not suite.startswith("DISABLED_"):
                tests.append((suite, f"{suite}.{name}"))
        else:
            head = line.split("  #", 1)[0].strip()
            suite = head[:-1] if head.endswith(".") else None
    return tests


def bracket(value):
    return f"[==[{value}]==]"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        spec = json.load(f)
    tests = list_tests(spec["exe"], spec["workdir"])
    rules = spec["rules"]
    for rule in rules:
        if "regex" in rule:
            rule["match"] = re.compile(rule["regex"]).search
        elif "tests" in rule:
            rule["match"] = set(rule["tests"]).__contains__
        else:
            rule["match"] = lambda name: True
        rule["used"] = set()

    # Tests alike in everything they need share a group; the partitions keep the program's order.
    partitions = {}
    for suite, name in tests:
        env, fixtures, locks = {}, set(), set()
        timeout, serial, unsafe, alone = 300, False, False, False
        for rule in rules:
            if not rule["match"](name):
                continue
            rule["used"].add(name)
            for kv in rule.get("env", []):
                key, _, value = kv.partition("=")
                env[key] = value
            fixtures |= set(rule.get("fixtures", []))
            locks |= set(rule.get("locks", []))
            timeout = rule.get("timeout", timeout)
            serial = serial or rule.get("run_serial", False)
            unsafe = unsafe or rule.get("tsan_unsafe", False)
            alone = alone or rule.get("own_process", False)
        key = (tuple(f"{k}={v}" for k, v in env.items()), tuple(sorted(fixtures)),
               tuple(sorted(locks)), timeout, serial, unsafe, name if alone else "")
        partitions.setdefault(key, []).append((suite, name))
    for rule in rules[1:]:
        missing = set(rule.get("tests", [])) - rule["used"]
        if not rule["used"] or missing:
            sys.exit(f"gtest_groups: a test rule of {spec['target']} names no test it has: "
                     f"{rule.get('regex') or sorted(missing)}")

    size = max(1, int(spec["group_size"]))
    groups = []
    for key, members in partitions.items():
        # Whole suites are packed together; a suite larger than a group is split.
        chunk = []
        by_suite = {}
        for suite, name in members:
            by_suite.setdefault(suite, []).append(name)
        for names in by_suite.values():
            if chunk and len(chunk) + len(names) > size:
                groups.append((key, chunk))
                chunk = []
            while len(names) > size:
                groups.append((key, names[:size]))
                names = names[size:]
            chunk.extend(names)
        if chunk:
            groups.append((key, chunk))

    out_dir = os.path.dirname(spec["out"])
    lines = []
    for i, ((env, fixtures, locks, per_test, serial, unsafe_group, _), names) in enumerate(
            groups, start=1):
        test = spec["target"] if len(groups) == 1 else f"{spec['target']}.{i}"
        list_file = os.path.join(out_dir, f"{test}.tests")
        with open(list_file, "w", encoding="utf-8") as f:
            f.write("".join(n + "\n" for n in names))
        labels = list(spec["labels"]) + (["tsan_unsafe"] if unsafe_group else [])
        # The group's own bound only backs up the runner's bound on each test.
        timeout = min(3000, int(per_test) * len(names) + 120)
        command = [spec["python"], spec["runner"], "--timeout", str(per_test), "--tests",
                   list_file, "--", spec["exe"]]
        lines.append("add_test(" + " ".join(bracket(v) for v in [test] + command) + ")")
        props = [("LABELS", ";".join(labels)), ("TIMEOUT", str(timeout)),
                 ("WORKING_DIRECTORY", spec["workdir"])]
        if env:
            props.append(("ENVIRONMENT", ";".join(env)))
        if fixtures:
            props.append(("FIXTURES_REQUIRED", ";".join(fixtures)))
        if locks:
            props.append(("RESOURCE_LOCK", ";".join(locks)))
        if serial:
            props.append(("RUN_SERIAL", "TRUE"))
        lines.append(f"set_tests_properties({bracket(test)} PROPERTIES " +
                     " ".join(f"{k} {bracket(v)}" for k, v in props) + ")")
    tmp = spec["out"] + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, spec["out"])


if __name__ == "__main__":
    main()
