#!/usr/bin/env bash
# Sets up, builds and starts the console (arguments are passed to the program, e.g. --testnet).
# Once set up it needs no network, and with nothing to rebuild it starts within seconds.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/scripts/setup.sh"
jobs=$("$here/scripts/jobs.sh")
build="$here/build"
cmake -S "$here" -B "$build" -DFV_TESTS=OFF -DFV_BENCH=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs" --target ferrovantis-console
exec "$build/src/main/ferrovantis-console" "$@"
