#!/usr/bin/env bash
# Sets up, builds (with AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test.
# With --build-only it sets up and builds, and runs no test.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
run_tests=true
case "${1:-}" in
  "") ;;
  --build-only) run_tests=false ;;
  *)
    echo "usage: scripts/test.sh [--build-only]" >&2
    exit 2
    ;;
esac
"$here/scripts/setup.sh" --tests
jobs=$("$here/scripts/jobs.sh")
build="$here/build-test"
cmake -S "$here" -B "$build" -DFV_SANITIZE=ON -DFV_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
$run_tests || exit 0
ctest --test-dir "$build" --output-on-failure -j "$jobs"
