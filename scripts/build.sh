#!/usr/bin/env bash
# Builds the agent, the tests and benchmarks into build/, and the unit tests
# with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/.
#   scripts/build.sh [--no-asan]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNHOLD_WERROR=ON >/dev/null
ninja -C build -j "$jobs"
if [[ "${1:-}" != "--no-asan" ]]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNHOLD_WERROR=ON \
    -DTARNHOLD_SANITIZE=ON -DTARNHOLD_UNIT_ONLY=ON >/dev/null
  ninja -C build-asan -j "$jobs" unit_tests
fi
