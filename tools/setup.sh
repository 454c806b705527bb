#!/usr/bin/env bash
# Installs what the driver, its tools and its tests need (Debian packages, as root).
set -euo pipefail
pkgs=(cmake g++ make libgtest-dev libgmock-dev qt6-base-dev clang-format ccache clang libclang-rt-14-dev
      xvfb xdotool imagemagick chromium
      dpkg-dev groff-base systemd)  # the package: cpack's dependency list, man pages, unit check
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "need root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
