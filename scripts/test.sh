#!/usr/bin/env bash
# Installs what is missing, builds with the given preset (default: ci, the sanitizer build CI
# runs) and runs every test: the end-to-end runs last and two at a time, as CI runs them (each
# claims three of six jobs), away from the other tests.
set -euo pipefail
preset=${1:-ci}
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
e2e='^(demo|testviewer)$'
rc=0
ctest --preset "$preset" -LE "$e2e" || rc=$?
ctest --preset "$preset" -L "$e2e" -j 6 --no-tests=ignore || rc=$?
exit "$rc"
