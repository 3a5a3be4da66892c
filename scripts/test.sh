#!/usr/bin/env bash
# Installs what is missing, builds with the given preset (default: ci, the sanitizer build CI
# runs) and runs every test.
set -euo pipefail
preset=${1:-ci}
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
