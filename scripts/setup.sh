#!/usr/bin/env bash
# Installs what the program needs to build and run on Debian 12; with --tests, also what the
# tests need. Idempotent and non-interactive, and needs no network once everything is in place:
# packages already present are left alone, apt-get update runs at most once and only when
# something is missing, and the tests' npm tree is re-made only when its lock file changed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

with_tests=false
case "${1:-}" in
  "") ;;
  --tests) with_tests=true ;;
  *)
    echo "usage: scripts/setup.sh [--tests]" >&2
    exit 2
    ;;
esac

# Building and running the program (pcscd lets it reach a YubiKey).
packages=(
  build-essential cmake pkg-config ca-certificates
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libargon2-dev
  libpcsclite-dev pcscd
)
if $with_tests; then
  packages+=(
    clang-format libgtest-dev libgmock-dev libbenchmark-dev
    vsmartcard-vpcd yubico-piv-tool python3 openssl chromium
  )
  # Debian 12's own Node.js runs the functional tests; a Node.js from elsewhere is left alone.
  if ! command -v node >/dev/null 2>&1; then
    echo "setup: no Node.js found: installing Debian's nodejs and npm for the functional tests" >&2
    packages+=(nodejs npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

$with_tests || exit 0

# The oldest Node.js the tests run on is Debian 12's own (18.19 and later).
node_hint="on Debian 12: sudo apt-get install nodejs npm"
if ! command -v node >/dev/null 2>&1; then
  echo "setup: Node.js 18.19 or later is required for the functional tests ($node_hint)" >&2
  exit 1
fi
node_version=$(node --version)
node_version=${node_version#v}
node_major=${node_version%%.*}
node_minor=${node_version#*.}
node_minor=${node_minor%%.*}
if ! [[ $node_major =~ ^[0-9]+$ && $node_minor =~ ^[0-9]+$ ]] ||
   [ "$node_major" -lt 18 ] || { [ "$node_major" -eq 18 ] && [ "$node_minor" -lt 19 ]; }; then
  echo "setup: Node.js 18.19 or later is required for the functional tests (found $(node --version); $node_hint)" >&2
  exit 1
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: npm is required for the functional tests ($node_hint; other Node.js builds bring their own)" >&2
  exit 1
fi
# Node packages of the functional tests, pinned by the lock file. npm ci wipes and re-makes the
# whole tree, so it runs only when the tree was not made from this very lock file.
functional="$here/tests/functional"
stamp="$functional/node_modules/.ferrovantis-lock.sha256"
wanted=$(cat "$functional/package.json" "$functional/package-lock.json" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
  (cd "$functional" && npm ci --no-audit --no-fund --loglevel=error)
  mkdir -p "$functional/node_modules"
  printf '%s\n' "$wanted" >"$stamp"
fi
