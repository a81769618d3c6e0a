#!/usr/bin/env bash
# The test command: checks the include layering, installs what is needed,
# builds everything (plus the sanitizer build of the unit tests and the fuzz
# targets), then runs the unit tests, a short fuzzing smoke run, and the
# integration and end-to-end tests inside a throwaway sandbox with private
# PostgreSQL and Redis servers.
set -euo pipefail
cd "$(dirname "$0")/.."
# The sandbox needs root: a normal user goes through sudo, root runs as is.
[[ $(id -u) -eq 0 ]] || exec sudo -- "$0" "$@"
echo "== layering"
scripts/check-layers.sh
scripts/install-deps.sh
scripts/build.sh
scripts/fuzz.sh build

echo "== unit tests"
ctest --test-dir build -L unit -j "$(nproc)" --output-on-failure
echo "== unit tests (ASan+UBSan)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit -j "$(nproc)" --output-on-failure
echo "== fuzz smoke"
scripts/fuzz.sh run 10
echo "== integration and end-to-end tests (sandbox)"
scripts/sandbox.sh scripts/run-sandboxed-tests.sh
