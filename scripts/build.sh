#!/usr/bin/env bash
# Builds the agent.
#   scripts/build.sh [--line-tables]   the release build in build/: the agent, tests and
#                                      benchmarks (what the demo, the package and bench/ use)
#   scripts/build.sh --sanitized       the one test build in build-san/: clang 16 with
#                                      AddressSanitizer, UndefinedBehaviorSanitizer and
#                                      fuzzer coverage; the agent, every test suite and the
#                                      fuzz targets come from it (scripts/test.sh)
#   scripts/build.sh --tsan            clang 16 with ThreadSanitizer in build-tsan/: the unit
#                                      and integration tests (scripts/tsan.sh)
# --line-tables trades full debug info for line tables only (-g1): backtraces
# keep file:line, the build is about a quarter faster. The sanitized builds
# always use line tables. --no-asan is accepted for older instructions and
# does nothing: the release build never had sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=release
line_tables=OFF
for arg in "$@"; do
  case $arg in
    --no-asan) ;;
    --line-tables) line_tables=ON ;;
    --sanitized) mode=sanitized ;;
    --tsan) mode=tsan ;;
    *) echo "usage: $0 [--line-tables] [--sanitized | --tsan]" >&2; exit 2 ;;
  esac
done
jobs=$(nproc)
case $mode in
  release)
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNHOLD_WERROR=ON \
      -DTARNHOLD_LINE_TABLES="$line_tables" >/dev/null
    ninja -C build -j "$jobs"
    ;;
  sanitized | tsan)
    # -O1 keeps the sanitized suites quick to build and to run; asserts stay on.
    dir=build-san flag=-DTARNHOLD_SANITIZE=ON targets=()
    if [[ $mode == tsan ]]; then
      dir=build-tsan flag=-DTARNHOLD_TSAN=ON targets=(unit_tests integration_tests tarnhold-agent)
    fi
    CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DTARNHOLD_WERROR=ON "$flag" >/dev/null
    ninja -C "$dir" -j "$jobs" "${targets[@]}"
    ;;
esac
