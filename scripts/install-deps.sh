#!/usr/bin/env bash
# Installs the Debian packages the build, the service and the tests need, only
# those that are missing. Usage: scripts/install-deps.sh [run|test|package]
set -euo pipefail
mode=${1:-run}

packages=(build-essential cmake ninja-build ccache pkg-config openssl
          libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
          libssl-dev libssh-dev)
if [ "$mode" = test ]; then
  # The full-screen programs are what the browser tests run in the page and in
  # tmux, the reference terminal.
  # libpam-oath and oathtool: the TOTP second factor of the login tests.
  packages+=(googletest libgtest-dev openssh-server openssh-client python3 python3-asyncssh python3-cryptography
             libpam-oath oathtool
             nginx-light chromium procps iproute2 clang libclang-rt-14-dev
             python3-prometheus-client
             tmux vim nano less man-db manpages htop mc)
fi
if [ "$mode" = test ] || [ "$mode" = package ]; then
  # scripts/package.sh, and the test that builds and installs the package.
  packages+=(debhelper dpkg-dev adduser python3)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The build bundles the terminal page with node (packages installed by npm ci
# from src/web/package-lock.json); the browser tests install playwright-core with npm.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages and not root; install them first: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
