#!/usr/bin/env bash
# Installs what is missing, builds with the given preset (default: ci, the sanitizer build CI
# runs) and runs every test: the end-to-end runs last, as CI runs them, with one job a core (each
# claims three, so a small machine runs them one at a time and away from the other tests).
set -euo pipefail
preset=${1:-ci}
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
e2e='^(demo|testviewer)$'
rc=0
ctest --preset "$preset" -LE "$e2e" || rc=$?
ctest --preset "$preset" -L "$e2e" -j "$(nproc)" --no-tests=ignore || rc=$?
exit "$rc"
