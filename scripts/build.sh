#!/usr/bin/env bash
# Builds the agent, the tests and benchmarks into build/, and the unit tests
# with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/.
#   scripts/build.sh [--no-asan] [--line-tables]
# --line-tables trades full debug info for line tables only (-g1): backtraces
# keep file:line, the build is about a quarter faster (the test command uses it).
set -euo pipefail
cd "$(dirname "$0")/.."
asan=1
line_tables=OFF
for arg in "$@"; do
  case $arg in
    --no-asan) asan=0 ;;
    --line-tables) line_tables=ON ;;
    *) echo "usage: $0 [--no-asan] [--line-tables]" >&2; exit 2 ;;
  esac
done
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNHOLD_WERROR=ON \
  -DTARNHOLD_LINE_TABLES="$line_tables" >/dev/null
ninja -C build -j "$jobs"
if ((asan)); then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNHOLD_WERROR=ON \
    -DTARNHOLD_SANITIZE=ON -DTARNHOLD_UNIT_ONLY=ON -DTARNHOLD_LINE_TABLES="$line_tables" >/dev/null
  ninja -C build-asan -j "$jobs" unit_tests
fi
