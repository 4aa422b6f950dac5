#!/usr/bin/env bash
# Benchmarks the terminal page (bench/page.mjs) in headless Chromium against the
# service of a build and its own sshd, side by side with ssh -tt. As root.
#   bench/page.sh [build dir, default build]
# Knobs: BENCH_PAGE_CAT_MIB (32), BENCH_PAGE_RUNS (3), BENCH_PAGE_KEYS (200).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export TESSLIN_BUILD_DIR=$(cd "${1:-$ROOT/build}" && pwd)
browser=$ROOT/tests/web/browser
stamp=$browser/node_modules/.tesslin-package-lock.sha256
want=$(sha256sum "$browser/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" >"$stamp"
fi
exec node "$ROOT/bench/page.mjs"
