#!/usr/bin/env bash
# Builds the Debian package tesslin_<version>_<arch>.deb with `dpkg-buildpackage -us -uc -b`
# in a clean copy of the working tree (tracked and new files, nothing git ignores), so
# that the build leaves the tree as it was, and puts it into the output folder.
# Compiles with 3 jobs unless TESSLIN_PACKAGE_JOBS says otherwise (one compiler may take 2 GB).
# Usage: scripts/package.sh [output folder, default build-deb]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$repo/build-deb}")

"$repo/scripts/install-deps.sh" package

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tesslin"
mkdir "$tree"
(cd "$repo" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  xargs -0 cp --parents -t "$tree")
# The page's npm packages, when this tree has them installed already for the same lockfile.
if [ -d "$repo/src/web/node_modules" ]; then cp -a "$repo/src/web/node_modules" "$tree/src/web/"; fi

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=${TESSLIN_PACKAGE_JOBS:-3}" dpkg-buildpackage -us -uc -b)

mkdir -p "$out"
for deb in "$work"/*.deb; do
  mv "$deb" "$out/"
  echo "package.sh: $out/$(basename "$deb")"
done
