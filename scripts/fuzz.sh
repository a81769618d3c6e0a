#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of fuzz/ (clang 16), with line tables
# only (-g1): crash reports name file:line, full debug info is not needed.
#   scripts/fuzz.sh build          build into build-fuzz/
#   scripts/fuzz.sh run SECONDS    run each target for SECONDS (corpus in build-fuzz/corpus/<target>)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  build)
    configure() {
      CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTARNHOLD_FUZZ=ON -DTARNHOLD_LINE_TABLES=ON -DTARNHOLD_FUZZ_ALL_SOURCES="$1" >/dev/null
    }
    # Only the library files listed in fuzz/sources.cmake are built; when a
    # target needs one more, build every file rather than fail, and say so.
    configure OFF
    if ! ninja -C build-fuzz -j "$(nproc)" fuzzers; then
      echo "fuzz.sh: building with only fuzz/sources.cmake failed; retrying with every library file" \
        "(add what the targets now link to fuzz/sources.cmake)" >&2
      configure ON
      ninja -C build-fuzz -j "$(nproc)" fuzzers
    fi
    ;;
  run)
    secs=${2:-30}
    # Each target is single-threaded: run one per core, report in name order.
    jobs=$(nproc)
    bins=()
    for bin in build-fuzz/fuzz/*_fuzz; do
      [[ -x $bin ]] && bins+=("$bin")
    done
    statuses=()
    for ((i = 0; i < ${#bins[@]}; i += jobs)); do
      pids=()
      for bin in "${bins[@]:i:jobs}"; do
        name=$(basename "$bin")
        corpus=build-fuzz/corpus/$name
        mkdir -p "$corpus"
        [[ -d fuzz/seeds/$name ]] && cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
        "$bin" -max_total_time="$secs" -print_final_stats=0 "$corpus" >"build-fuzz/$name.log" 2>&1 &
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
      log=build-fuzz/$name.log
      status=${statuses[i]}
      echo "-- $name (${secs}s)"
      tail -n 2 "$log"
      # A sanitizer report fails the run even when the target carried on.
      if ((status != 0)) || grep -qE 'runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|SUMMARY: [A-Za-z]+Sanitizer' "$log"; then
        echo "fuzz.sh: $name failed (status $status); report in $log:" >&2
        grep -m 20 -E 'runtime error:|Sanitizer|==ERROR' "$log" >&2 || true
        exit 1
      fi
    done
    ;;
  *) echo "usage: $0 build | run SECONDS" >&2; exit 2 ;;
esac
