#!/usr/bin/env bash
# Installs what is missing, builds the release program and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kestrova
exec build/release/src/cmd/kestrova/kestrova "$@"
