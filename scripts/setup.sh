#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12.
# Idempotent and non-interactive: packages already present are left alone, and
# apt-get update runs at most once, only when something is missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake pkg-config clang-format
  libssl-dev libcurl4-openssl-dev ca-certificates nlohmann-json3-dev
  libsodium-dev libargon2-dev
  libpcsclite-dev pcscd vsmartcard-vpcd yubico-piv-tool python3 openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium
)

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

# Node packages of the functional tests, pinned by the lock file.
if ! command -v node >/dev/null 2>&1; then
  echo "setup: Node.js 20 is required for the functional tests" >&2
  exit 1
fi
(cd "$here/tests/functional" && npm ci --no-audit --no-fund --loglevel=error)
