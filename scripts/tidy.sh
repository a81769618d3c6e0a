#!/usr/bin/env bash
# Runs clang-tidy-16 with the committed .clang-tidy over the agent's sources,
# using the compile commands of build/ (configure it first; scripts/build.sh
# does). Fails when a check reports anything.
#   scripts/tidy.sh [FILE.cc...]    (default: every .cc under src/)
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -f build/compile_commands.json ]] || {
  echo "build/compile_commands.json missing: configure build/ first" >&2
  exit 2
}
if [[ $# -gt 0 ]]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'src/*.cc')
fi
# clang 16 implements what libstdc++ 12's <expected> needs but reports an
# older concepts level, which hides std::expected; say the level it has.
# clang 16 spells the standard gnu++2b.
extra=(--extra-arg=-std=gnu++2b --extra-arg=-D__cpp_concepts=202002L
  --extra-arg=-Wno-builtin-macro-redefined --extra-arg=-Wno-macro-redefined
  --extra-arg=-Wno-unknown-warning-option)
status=0
for f in "${files[@]}"; do
  clang-tidy-16 -p build --quiet --warnings-as-errors='*' "${extra[@]}" "$f" 2>/dev/null ||
    status=1
done
exit $status
