#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of fuzz/. They come from the one
# sanitized build (build-san/, clang 16, scripts/build.sh --sanitized).
#   scripts/fuzz.sh build                build them
#   scripts/fuzz.sh run SECONDS [RUNS]   run each target for SECONDS (or RUNS executions)
#                                        with its corpus in build-san/corpus/<target>
#   scripts/fuzz.sh long                 every target to 10 million executions or 30 minutes
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-san
case "${1:-}" in
  build)
    scripts/build.sh --sanitized
    ;;
  long)
    # The deep run: every target to 10 million executions or 30 minutes,
    # whichever comes first.
    exec "$0" run 1800 10000000
    ;;
  run)
    secs=${2:-30}
    runs=${3:--1}
    # Each target is single-threaded: run one per core, report in name order.
    jobs=$(nproc)
    bins=()
    for bin in $dir/fuzz/*_fuzz; do
      [[ -x $bin ]] && bins+=("$bin")
    done
    statuses=()
    for ((i = 0; i < ${#bins[@]}; i += jobs)); do
      pids=()
      for bin in "${bins[@]:i:jobs}"; do
        name=$(basename "$bin")
        corpus=$dir/corpus/$name
        mkdir -p "$corpus"
        [[ -d fuzz/seeds/$name ]] && cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
        "$bin" -max_total_time="$secs" -runs="$runs" -print_final_stats=1 "$corpus" >"$dir/$name.log" 2>&1 &
        pids+=($!)
      done
      for pid in "${pids[@]}"; do
        status=0
        wait "$pid" || status=$?
        statuses+=("$status")
      done
    done
    for i in "${!bins[@]}"; do
      name=$(basename "${bins[i]}")
      log=$dir/$name.log
      status=${statuses[i]}
      echo "-- $name (at most ${secs}s): $(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "$log" |
        grep -oE '[0-9]+$' || echo '?') executions"
      tail -n 2 "$log" | grep -v '^stat::' || true
      # A sanitizer report fails the run even when the target carried on.
      if ((status != 0)) || grep -qE 'runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|SUMMARY: [A-Za-z]+Sanitizer' "$log"; then
        echo "fuzz.sh: $name failed (status $status); report in $log:" >&2
        grep -m 20 -E 'runtime error:|Sanitizer|==ERROR' "$log" >&2 || true
        exit 1
      fi
    done
    ;;
  *) echo "usage: $0 build | run SECONDS [RUNS] | long" >&2; exit 2 ;;
esac
