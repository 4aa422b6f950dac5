#!/bin/sh
# Runs the browser tests: installs playwright-core from the lockfile when
# node_modules is missing or was installed from another lockfile, then runs
# every *.test.mjs here with node's test runner, one file at a time.
# TESSLIN_BUILD_DIR names the build with the service (CTest sets it).
set -eu
cd "$(dirname "$0")"
stamp=node_modules/.tesslin-package-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" >"$stamp"
fi
mkdir -p artifacts
exec node --test --test-concurrency=1 "$@" ./*.test.mjs
