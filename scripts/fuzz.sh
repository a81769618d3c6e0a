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
      "$bin" -max_total_time="$secs" -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
    done
    ;;
  *) echo "usage: $0 build | run SECONDS" >&2; exit 2 ;;
esac
