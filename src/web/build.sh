#!/bin/sh
# Builds the terminal page (CMake runs this): installs the pinned packages with
# npm ci when node_modules is missing or came from another lockfile, then
# bundles the page. Offline once node_modules is in place.
# Usage: build.sh <output.html> <output.cpp>
set -eu
cd "$(dirname "$0")"
stamp=node_modules/.tesslin-package-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
(
  # Two builds of the same tree may run at once.
  flock 9
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    npm ci --no-audit --no-fund --loglevel=error
    echo "$want" >"$stamp"
  fi
) 9>.npm-ci.lock
exec node build.mjs "$1" "$2"
