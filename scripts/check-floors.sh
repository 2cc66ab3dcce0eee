#!/usr/bin/env bash
# Fails when a source file includes a header from a higher floor of the house. A file's floor is the
# one of the longest folder pattern below that contains it; tests and benchmarks may include anything.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Lowest first; the patterns on one line share a floor.
floors=(
  "libqv"
  "platform"
  "Quaverloom/log Quaverloom/ui"
  "Quaverloom/storage"
  "Quaverloom/audio Quaverloom/account Quaverloom/separation Quaverloom/visual Quaverloom/midi"
  "Quaverloom/sync Quaverloom/collab"
  "Quaverloom/project"
  "Quaverloom/song Quaverloom/timeline Quaverloom/history Quaverloom/plugins Quaverloom/midi/editor Quaverloom/*/views Quaverloom/*/project"
  "Quaverloom/app"
)
# Where a quoted include is looked for after the including file's own folder.
roots=(libqv platform Quaverloom)

# Sets floor and pattern for a folder (floor -1 when no floor holds it); memoised per folder.
declare -A floor_by_dir=() pattern_by_dir=()
floor_of_dir() {
  local dir="$1" i p depth best_len=-1
  if [[ -v "floor_by_dir[$dir]" ]]; then
    floor=${floor_by_dir[$dir]} pattern=${pattern_by_dir[$dir]}
    return
  fi
  floor=-1 pattern=""
  for i in "${!floors[@]}"; do
    for p in ${floors[$i]}; do
      # shellcheck disable=SC2053 # the pattern is a glob on purpose
      if [[ "$dir/" == $p/* ]]; then
        depth="${p//[^\/]/}"
        if (( ${#depth} > best_len )); then floor=$i pattern=$p best_len=${#depth}; fi
      fi
    done
  done
  floor_by_dir[$dir]=$floor pattern_by_dir[$dir]=$pattern
}

set -f  # the floor patterns are matched by hand, never expanded against the disk
declare -A exists=()
while IFS= read -r f; do exists[$f]=1; done < <(find "${roots[@]}" -type f \( -name '*.h' -o -name '*.cpp' \))

failures=0
while IFS=: read -r file line text; do
  name="${text#*\"}" name="${name%%\"*}"
  dir="${file%/*}" target=""
  for candidate in "$dir/$name" "${roots[@]/%//$name}"; do
    if [[ -v "exists[$candidate]" ]]; then target=$candidate; break; fi
  done
  if [[ -z "$target" ]]; then
    echo "$file:$line: includes \"$name\", found neither beside it nor under ${roots[*]}" >&2
    failures=$((failures + 1))
    continue
  fi
  floor_of_dir "$dir"; from=$floor from_pattern=$pattern
  floor_of_dir "${target%/*}"; to=$floor to_pattern=$pattern
  if (( from < 0 || to < 0 )); then
    echo "$file:$line: includes $target: a folder without a floor; add it to scripts/check-floors.sh" >&2
    failures=$((failures + 1))
  elif (( to > from )); then
    echo "$file:$line: includes $target: floor $from ($from_pattern) may not include floor $to ($to_pattern)" >&2
    failures=$((failures + 1))
  fi
done < <(grep -rn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${roots[@]}")

if (( failures > 0 )); then
  echo "check-floors: $failures include(s) break the floors" >&2
  exit 1
fi
echo "check-floors: every include points to its own floor or lower"
