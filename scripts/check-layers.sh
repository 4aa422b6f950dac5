#!/usr/bin/env bash
# Checks that the source folders depend one way: no file in src/<folder> includes a
# header of a higher layer. The layers, lowest first:
#   base, web         shared helpers; the page
#   knownhosts, sshtarget, session
#   server
#   app
# Folders of one layer may include each other. Prints each offending include and fails
# when there is one that is not listed in `known` below.
# Usage: scripts/check-layers.sh [source root, default: the repository's src]
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}

declare -A layer=([base]=0 [web]=0 [knownhosts]=1 [sshtarget]=1 [session]=1 [server]=2 [app]=3)

# Includes that point upwards today and are still to be moved, as "file -> header".
known=(
  "sshtarget/policy.h -> app/config.h"
  "session/terminalsession.cpp -> server/wsmessage.h"
  "server/page.h -> app/config.h"
  "server/wshandler.cpp -> app/config.h"
)

failed=0
seen=()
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
    [ "${layer[$target]}" -gt "${layer[$folder]}" ] || continue
    entry="$relative -> $header"
    seen+=("$entry")
    case " ${known[*]/%/|} " in
      *" $entry|"*) echo "check-layers: still to be moved: $entry" ;;
      *) echo "check-layers: $entry: $folder must not include the higher layer $target" >&2; failed=1 ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -mindepth 2 -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

# A listed include that is gone should leave the list too, so that it cannot come back.
for entry in "${known[@]}"; do
  case " ${seen[*]/%/|} " in
    *" $entry|"*) ;;
    *) echo "check-layers: $entry is gone: remove it from the list in scripts/check-layers.sh" ;;
  esac
done

[ "$failed" -eq 0 ] && echo "check-layers: no other include points to a higher layer"
exit "$failed"
