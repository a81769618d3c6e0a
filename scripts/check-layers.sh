#!/usr/bin/env bash
# The layering check: every folder of src/ names, in its DEPS file, the
# folders its files may include (one name a line, "#" starts a comment).
# Fails on an include of a folder that is not listed, on a folder without a
# DEPS file, and on DEPS files that together form a loop.
#
#   scripts/check-layers.sh [SRC_DIR]    (default: src of this checkout)
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
src=$(cd "$src" && pwd)

status=0
pairs=""
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  deps_file="$dir/DEPS"
  if [[ ! -f $deps_file ]]; then
    echo "src/$folder: no DEPS file (list the folders it may include)" >&2
    status=1
    continue
  fi
  allowed=" $folder "
  while read -r dep _; do
    [[ -z $dep || $dep == \#* ]] && continue
    if [[ ! -d $src/$dep ]]; then
      echo "src/$folder/DEPS: $dep is not a folder of src/" >&2
      status=1
    fi
    allowed+="$dep "
    pairs+="$folder $dep"$'\n'
  done < "$deps_file"

  # Quoted includes whose first element is a folder of src/.
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
    [[ -d $src/$target ]] || continue
    if [[ $allowed != *" $target "* ]]; then
      echo "${file#"$src"/}:$line: $folder may not include $target/ (${text#*#}); see src/$folder/DEPS" >&2
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' \
             --include='*.h' --include='*.cc' "$dir" || true)
done

# The allowed graph itself must have no loop.
if [[ -n $pairs ]] && ! tsort <<<"$pairs" >/dev/null 2>/tmp/check-layers.$$; then
  loop=$(grep -v 'input contains a loop' /tmp/check-layers.$$ | sed 's/^tsort: //' | sort -u |
    tr '\n' ' ')
  echo "DEPS files form a loop among: ${loop}" >&2
  status=1
fi
rm -f /tmp/check-layers.$$

if [[ $status -eq 0 ]]; then echo "layers: ok"; fi
exit $status
