#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of fuzz/ (clang 16).
#   scripts/fuzz.sh build          build into build-fuzz/
#   scripts/fuzz.sh run SECONDS    run each target for SECONDS (corpus in build-fuzz/corpus/<target>)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  build)
    CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTARNHOLD_FUZZ=ON >/dev/null
    ninja -C build-fuzz -j "$(nproc)" fuzzers
    ;;
  run)
    secs=${2:-30}
    for bin in build-fuzz/fuzz/*_fuzz; do
      [[ -x $bin ]] || continue
      name=$(basename "$bin")
      corpus=build-fuzz/corpus/$name
      mkdir -p "$corpus"
      [[ -d fuzz/seeds/$name ]] && cp -n fuzz/seeds/"$name"/* "$corpus"/ 2>/dev/null || true
      echo "-- $name (${secs}s)"
      log=build-fuzz/$name.log
      status=0
      "$bin" -max_total_time="$secs" -print_final_stats=0 "$corpus" >"$log" 2>&1 || status=$?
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
