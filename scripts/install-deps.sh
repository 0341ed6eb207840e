#!/usr/bin/env bash
# Installs every Debian package lanternhop needs to build, test and benchmark.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

# liblua5.1-0-dev carries Lua's C++ build too (pkg-config lua5.1-c++), which the
# program links so that Lua errors unwind C++ frames. Chromium and its WebDriver
# server drive the end-to-end tests; without recommends they stay lean.
packages=(
  build-essential cmake pkg-config git
  liblua5.1-0-dev libsqlite3-dev libssl-dev zlib1g-dev libbz2-dev
  liburiparser-dev libpugixml-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev
  clang libclang-rt-14-dev
  openssl ca-certificates xdg-utils
  chromium chromium-driver
)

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
