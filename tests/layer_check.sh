#!/usr/bin/env bash
# Fails when a source file includes a header of a higher layer. The layers,
# lowest first; each may include only its own and lower ones:
#   core -> model -> utils -> service -> handler -> router  (main.cpp on top)
#
#   tests/layer_check.sh [SRC_DIR]
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/../src" && pwd)}
layers=(core model utils service handler router)

rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

bad=0
for layer in "${layers[@]}"; do
  own=$(rank "$layer")
  [ -d "$src/$layer" ] || continue
  while IFS=: read -r file line text; do
    target=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)\/.*/\1/p' <<<"$text")
    [ -n "$target" ] || continue
    r=$(rank "$target")
    [ "$r" -ge 0 ] || continue
    if [ "$r" -gt "$own" ]; then
      echo "${file#"$src"/}:$line: $layer includes ${text#*#include } from the higher layer $target" >&2
      bad=1
    fi
  done < <(grep -rn --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src/$layer" || true)
done
[ "$bad" -eq 0 ] && echo "layer check: every include points to the same or a lower layer"
exit "$bad"
