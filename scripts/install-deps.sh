#!/usr/bin/env bash
# Installs the Debian packages lanternhop needs: with the argument "run", only what
# building and running the program takes; without it, also what the tests, the
# benchmarks and the fuzzing take. Safe to run again: apt-get skips what is
# already installed.
set -euo pipefail

# liblua5.1-0-dev carries Lua's C++ build too (pkg-config lua5.1-c++), which the
# program links so that Lua errors unwind C++ frames. xdg-utils opens the player's
# browser.
packages=(
  build-essential cmake pkg-config
  liblua5.1-0-dev libsqlite3-dev libssl-dev zlib1g-dev libbz2-dev
  liburiparser-dev libpugixml-dev
  ca-certificates xdg-utils
)
# Chromium and its WebDriver server drive the end-to-end tests; without
# recommends they stay lean.
if [ "${1:-}" != "run" ]; then
  packages+=(
    git
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libcurl4-openssl-dev
    clang libclang-rt-14-dev
    openssl
    chromium chromium-driver
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
