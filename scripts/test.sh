#!/usr/bin/env bash
# Installs what is missing, builds with the given preset (default: dev) and runs every test.
set -euo pipefail
preset=${1:-dev}
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
