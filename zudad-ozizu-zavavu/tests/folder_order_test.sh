#!/usr/bin/env bash
# The desktop folders are layered (docs/ARCHITECTURE.md, "The desktop half"): a folder includes
# only folders of an earlier rank. Prints each include that breaks the order and fails on any.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"

declare -A rank=(
  [ipc]=1 [startup]=1 [state]=1 [store]=1 [window]=1
  [context]=2
  [config]=3 [settings]=3
  [bundle]=4 [system]=4
  [npm]=5 [dependencies]=5 [plugins]=5
  [services]=6
  [app]=7
  [gui]=8
)

bad=0
for dir in "$root"/*/; do
  folder="$(basename "$dir")"
  case "$folder" in tests|tools|fuzz) continue ;; esac
  if [[ -z "${rank[$folder]:-}" ]]; then
    echo "folder without a rank: $folder (add it to the order here and in docs/ARCHITECTURE.md)"
    bad=1
    continue
  fi
  while IFS= read -r hit; do
    file="${hit%%:*}"
    case "$file" in */tests/*) continue ;; esac
    target="$(sed -E 's|.*#include "zudad-ozizu-zavavu/([a-z_]+)/.*|\1|' <<<"$hit")"
    [[ "$target" == "$folder" ]] && continue
    if [[ -z "${rank[$target]:-}" || "${rank[$target]}" -ge "${rank[$folder]}" ]]; then
      echo "${file#"$root"/}: $folder (rank ${rank[$folder]}) includes $target (rank ${rank[$target]:-none})"
      bad=1
    fi
  done < <(grep -rnE '#include "zudad-ozizu-zavavu/[a-z_]+/' "$dir" --include='*.cpp' --include='*.hpp' || true)
done
if [[ $bad -ne 0 ]]; then exit 1; fi
echo "desktop folder order holds"
