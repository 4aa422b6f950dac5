#!/usr/bin/env bash
# Checks that the source folders depend one way: no file in src/<folder> includes a
# header of a higher layer. The layers, lowest first:
#   base, web         shared helpers; the page
#   knownhosts, passkeys, sshtarget, session
#   server
#   app
# Folders of one layer may include each other. A folder's detail/ headers are its own: no
# other folder includes them. Prints each offending include and fails when there is one.
# Usage: scripts/check-layers.sh [source root, default: the repository's src]
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}

declare -A layer=([base]=0 [web]=0 [knownhosts]=1 [passkeys]=1 [sshtarget]=1 [session]=1 [server]=2 [app]=3)

failed=0
while IFS= read -r file; do
  relative=${file#"$src"/}
  folder=${relative%%/*}
  if [ -z "${layer[$folder]+set}" ]; then
    echo "check-layers: $relative: folder $folder has no layer (add it to scripts/check-layers.sh)" >&2
    failed=1
    continue
  fi
  while IFS= read -r header; do
    target=${header%%/*}
    [ -n "${layer[$target]+set}" ] || continue  # not one of ours
    if [ "$target" != "$folder" ] && [[ $header == "$target"/detail/* ]]; then
      echo "check-layers: $relative -> $header: detail headers of $target are for $target only" >&2
      failed=1
    fi
    [ "${layer[$target]}" -gt "${layer[$folder]}" ] || continue
    echo "check-layers: $relative -> $header: $folder must not include the higher layer $target" >&2
    failed=1
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

[ "$failed" -eq 0 ] && echo "check-layers: no include points to a higher layer or into another folder's detail headers"
exit "$failed"
