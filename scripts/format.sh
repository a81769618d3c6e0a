#!/usr/bin/env bash
# Formats C++ sources with clang-format-16 and the committed .clang-format.
#   scripts/format.sh [FILE...]           rewrite the files (default: every
#                                         tracked .h/.cc under src tests bench fuzz)
#   scripts/format.sh --check [FILE...]   change nothing; list the files that
#                                         are not formatted and fail
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
if [[ $# -gt 0 ]]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'src/*.h' 'src/*.cc' 'tests/*.h' 'tests/*.cc' \
    'bench/*.h' 'bench/*.cc' 'fuzz/*.h' 'fuzz/*.cc')
fi
[[ ${#files[@]} -gt 0 ]] || exit 0

if [[ $check -eq 0 ]]; then
  clang-format-16 -i -- "${files[@]}"
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! clang-format-16 --dry-run --Werror -- "$f" >/dev/null 2>&1; then
    echo "not formatted: $f (scripts/format.sh $f)" >&2
    bad=1
  fi
done
exit $bad
