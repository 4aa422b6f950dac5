#!/usr/bin/env bash
# Installs the missing Debian packages, builds the service (build/tesslin), the
# token tool (build/tesslin-token) and the host-key tool (build/tesslin-hostkeys),
# then runs the service in the foreground and prints a page URL that is ready to
# open. Safe to run again.
#
# The panel root (TESSLIN_PANEL_ROOT) defaults to this repository. When neither
# TESSLIN_TOKEN_SECRET nor SESSION_SECRET is set in the environment or in the
# panel root's .env, a new random secret is written to that .env (mode 0600).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/install-deps.sh run

if ! configured=$(cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSLIN_TESTS=OFF 2>&1); then
  echo "$configured" >&2
  exit 1
fi
cmake --build build -j "$(nproc)" --target tesslin tesslin-token tesslin-hostkeys

export TESSLIN_PANEL_ROOT=${TESSLIN_PANEL_ROOT:-$repo}
envfile="$TESSLIN_PANEL_ROOT/.env"

# The value of a setting as the service sees it: the environment first, else the
# first KEY=value line of .env (trimmed, one pair of outer quotes removed).
setting() {
  local name=$1
  if [ -n "${!name+set}" ]; then
    printf '%s' "${!name}" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//'
    return
  fi
  [ -r "$envfile" ] || return 0
  awk -v key="$name" '
    { sub(/\r$/, ""); line = $0; gsub(/^[ \t]+|[ \t]+$/, "", line) }
    line == "" || substr(line, 1, 1) == "#" { next }
    {
      eq = index(line, "="); if (eq <= 1) next
      k = substr(line, 1, eq - 1); v = substr(line, eq + 1)
      gsub(/^[ \t]+|[ \t]+$/, "", k); gsub(/^[ \t]+|[ \t]+$/, "", v)
      if (k != key) next
      q = substr(v, 1, 1)
      if (length(v) >= 2 && (q == "\"" || q == "'"'"'") && substr(v, length(v), 1) == q) v = substr(v, 2, length(v) - 2)
      print v; exit
    }' "$envfile"
}

# A variable that is set but blank would hide the .env value from the service.
for name in TESSLIN_TOKEN_SECRET SESSION_SECRET; do
  if [ -n "${!name+set}" ] && [ -z "$(setting "$name")" ]; then unset "$name"; fi
done

if [ -z "$(setting TESSLIN_TOKEN_SECRET)" ] && [ -z "$(setting SESSION_SECRET)" ]; then
  mkdir -p "$TESSLIN_PANEL_ROOT"
  (umask 077 && touch "$envfile")
  chmod 600 "$envfile"
  if [ -s "$envfile" ] && [ "$(tail -c 1 "$envfile")" != "" ]; then echo >>"$envfile"; fi
  echo "TESSLIN_TOKEN_SECRET=$(openssl rand -hex 32)" >>"$envfile"
  echo "run.sh: no token secret was set; wrote a new random TESSLIN_TOKEN_SECRET to $envfile (mode 0600)"
fi

# Without a reverse proxy the page's alternative WebSocket endpoint is the service itself.
if [ -z "$(setting TESSLIN_PUBLIC_URL)" ]; then
  bind=$(setting TESSLIN_BIND)
  if [ -z "$bind" ]; then
    port=$(setting TESSLIN_PORT)
    bind="127.0.0.1:${port:-9393}"
  fi
  host=${bind%:*}
  case "$host" in "" | 0.0.0.0 | "[::]") host=127.0.0.1 ;; esac
  scheme=http
  case "$(setting ENABLE_HTTPS | tr '[:upper:]' '[:lower:]')" in
    1 | true | yes | on)
      if [ -n "$(setting SSL_CERT_PATH)" ] && [ -n "$(setting SSL_KEY_PATH)" ]; then scheme=https; fi ;;
  esac
  export TESSLIN_PUBLIC_URL="$scheme://$host:${bind##*:}"
fi

token=$(build/tesslin-token local 127.0.0.1 3600)
echo "run.sh: open this page from a browser on this machine (the token is valid for one hour):"
echo "    ${TESSLIN_PUBLIC_URL%/}/?token=$token"
exec build/tesslin
