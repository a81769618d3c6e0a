#!/usr/bin/env bash
# The deep data-race run: builds the unit and integration tests with
# ThreadSanitizer (clang 16, build-tsan/) and runs them, the integration
# tests inside the sandbox against private servers. Any report fails it.
#   scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || exec sudo -- "$0" "$@"
scripts/install-deps.sh
scripts/build.sh --tsan
reports=$PWD/build-tsan/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$reports/tsan"
status=0
ctest --test-dir build-tsan -L unit -j "$(nproc)" --output-on-failure || status=$?
scripts/sandbox.sh bash -c 'scripts/services.sh with "$TARNHOLD_SANDBOX_STATE/services" \
  ctest --test-dir build-tsan -L integration --output-on-failure' || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for f in "$reports"/*; do
    echo "-- $f" >&2
    head -n 80 "$f" >&2
  done
  echo "tsan.sh: ThreadSanitizer reports above" >&2
  status=1
fi
((status == 0)) && echo "tsan.sh: no report"
exit "$status"
