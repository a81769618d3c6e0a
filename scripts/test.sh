#!/usr/bin/env bash
# The test command: checks the include layering, installs what is needed,
# checks the formatting, then builds once (clang 16 with AddressSanitizer,
# UndefinedBehaviorSanitizer and fuzzer coverage, in build-san/) and runs from
# that one build the unit tests, the integration and end-to-end tests inside
# a throwaway sandbox with private PostgreSQL, Redis, MariaDB, nginx and a
# local ACME CA, and a short smoke run of the fuzz targets beside them.
# A sanitizer report from any process, the daemons the end-to-end tests start
# included, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
# The sandbox needs root: a normal user goes through sudo, root runs as is.
[[ $(id -u) -eq 0 ]] || exec sudo -- "$0" "$@"
echo "== layering"
scripts/check-layers.sh
scripts/install-deps.sh
echo "== formatting"
scripts/format.sh --check
echo "== build (sanitized)"
scripts/build.sh --sanitized

# Every instrumented process writes its reports here (the sandbox leaves the
# checkout writable), so a report from a daemon that a test only stopped is
# not lost in its log.
reports=$PWD/build-san/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"
# Reports name functions and lines (llvm-symbolizer from the llvm package).
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH
export ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"

echo "== unit tests"
status=0
ctest --test-dir build-san -L unit -j "$(nproc)" --output-on-failure || status=$?

# The sandboxed suites mostly wait on servers and programs, so the fuzz smoke
# run goes on beside them at low priority; its output is shown at the end.
logs=$(mktemp -d)
nice -n 10 scripts/fuzz.sh run 10 >"$logs/fuzz.log" 2>&1 &
fuzz=$!

echo "== integration and end-to-end tests (sandbox)"
TARNHOLD_BUILD_DIR=build-san scripts/sandbox.sh scripts/run-sandboxed-tests.sh || status=$?

fuzz_status=0
wait "$fuzz" || fuzz_status=$?
echo "== fuzz smoke"
if ((fuzz_status != 0)); then
  cat "$logs/fuzz.log"
  status=$fuzz_status
else
  grep -E '^(-- |fuzz.sh: )' "$logs/fuzz.log" || true
fi
rm -rf "$logs"

if compgen -G "$reports/*" >/dev/null; then
  echo "== sanitizer reports" >&2
  for f in "$reports"/*; do
    echo "-- $f" >&2
    head -n 60 "$f" >&2
  done
  echo "test.sh: sanitizer reports above" >&2
  status=1
fi
exit "$status"
