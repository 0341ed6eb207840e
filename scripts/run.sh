#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it: the proxy, or with
# "--runbotscript <script>" a bot script. Arguments are passed on to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh run
# A build directory made here leaves the tests out, so that running the program
# needs none of their packages; scripts/test.sh turns them on again.
configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ -f build/CMakeCache.txt ] || configure+=(-DLANTERNHOP_BUILD_TESTS=OFF)
cmake -S . -B build "${configure[@]}" >/dev/null
cmake --build build --target lanternhop --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
exec build/lanternhop "$@"
