#!/usr/bin/env bash
# The test command: checks the include layering, installs what is needed,
# checks the formatting, builds the agent, tests and benchmarks, runs the
# unit tests, then the integration and end-to-end tests inside a throwaway
# sandbox with private PostgreSQL, Redis, MariaDB, nginx and a local ACME CA,
# while the unit tests are built and run again under ASan+UBSan and the fuzz
# targets are built and run for a short smoke run beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
# The sandbox needs root: a normal user goes through sudo, root runs as is.
[[ $(id -u) -eq 0 ]] || exec sudo -- "$0" "$@"
echo "== layering"
scripts/check-layers.sh
scripts/install-deps.sh
echo "== formatting"
scripts/format.sh --check
# Line tables only: the CI builds need file:line in backtraces and sanitizer
# reports, not full debug info.
scripts/build.sh --no-asan --line-tables

echo "== unit tests"
ctest --test-dir build -L unit -j "$(nproc)" --output-on-failure

# The sandboxed suites mostly wait on servers and programs, so the sanitizer
# and fuzz builds (and their runs) go on beside them at low priority; their
# output is shown once the suites are done.
logs=$(mktemp -d)
(
  nice -n 10 bash -c '
    set -euo pipefail
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNHOLD_WERROR=ON \
      -DTARNHOLD_SANITIZE=ON -DTARNHOLD_UNIT_ONLY=ON -DTARNHOLD_LINE_TABLES=ON >/dev/null
    ninja -C build-asan -j "$(nproc)" unit_tests
    echo "== unit tests (ASan+UBSan)"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan -L unit -j "$(nproc)" --output-on-failure
    scripts/fuzz.sh build
    echo "== fuzz smoke"
    scripts/fuzz.sh run 10'
) >"$logs/sanitizers.log" 2>&1 &
side=$!

echo "== integration and end-to-end tests (sandbox)"
status=0
scripts/sandbox.sh scripts/run-sandboxed-tests.sh || status=$?

side_status=0
wait "$side" || side_status=$?
if ((side_status != 0)); then
  cat "$logs/sanitizers.log"
else
  grep -E '^(== |-- |Done |fuzz.sh: |[0-9]+% tests passed|Total Test)' "$logs/sanitizers.log" || true
fi
rm -rf "$logs"
if ((side_status != 0)); then
  echo "test.sh: sanitizer or fuzz stage failed (status $side_status)" >&2
  exit "$side_status"
fi
exit "$status"
