#!/usr/bin/env bash
# Installs the Debian packages (as root) that one task needs:
#   tools/setup.sh demo    what tools/run-demo.sh builds the programs with
#   tools/setup.sh build   that, and what building the tests and fuzz targets needs
#   tools/setup.sh test    that, and what tools/test.sh needs beyond the build:
#                          the window tests, the page, the package check
# tools/test.sh installs `build` first and `test` while it compiles.
set -euo pipefail
demo=(cmake g++ make pkg-config qt6-base-dev libmicrohttpd-dev libgnutls28-dev nlohmann-json3-dev)  # the page: HTTP, TLS, JSON
build=(ccache ninja-build lld libgtest-dev libgmock-dev clang-format clang libclang-rt-14-dev)  # tests, fuzzing
tests=(xvfb xdotool imagemagick chromium    # the window on Xvfb, the web page in Chromium
       openssl curl                         # the page over TLS: a certificate, an HTTPS client
       dpkg-dev groff-base systemd lintian)  # the package: dependencies, man pages, unit, lint
case "${1:-}" in
  demo) pkgs=("${demo[@]}") ;;
  build) pkgs=("${demo[@]}" "${build[@]}") ;;
  test) pkgs=("${demo[@]}" "${build[@]}" "${tests[@]}") ;;
  *) echo "usage: tools/setup.sh demo|build|test" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "need root to install: ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_options=()
if [ -n "${CI:-}" ]; then
  # A throw-away machine: dpkg need not sync every file it unpacks, and the
  # manual pages' index is not rebuilt after each package.
  apt_options=(-o Dpkg::Options::=--force-unsafe-io)
  echo 'man-db man-db/auto-update boolean false' | debconf-set-selections 2>/dev/null || true
fi
# The package lists are read once per run; a second call finds them fresh.
lists=/var/lib/apt/lists
if [ -z "$(find "$lists" -maxdepth 1 -name '*Packages*' -mmin -60 2>/dev/null | head -1)" ]; then
  apt-get update -qq
fi
apt-get install -y -qq --no-install-recommends "${apt_options[@]}" "${missing[@]}"
