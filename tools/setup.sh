#!/usr/bin/env bash
# Installs the Debian packages (as root) that one task needs:
#   tools/setup.sh demo   what tools/run-demo.sh builds the programs with
#   tools/setup.sh test   that, and what tools/test.sh needs for the tests,
#                         the fuzzing, the window tests and the package check
set -euo pipefail
demo=(cmake g++ make pkg-config qt6-base-dev libmicrohttpd-dev libgnutls28-dev nlohmann-json3-dev)  # the page: HTTP, TLS, JSON
tests=(ccache ninja-build libgtest-dev libgmock-dev clang-format clang libclang-rt-14-dev  # tests, fuzzing
       xvfb xdotool imagemagick chromium    # the window on Xvfb, the web page in Chromium
       openssl curl                         # the page over TLS: a certificate, an HTTPS client
       dpkg-dev groff-base systemd lintian)  # the package: dependencies, man pages, unit, lint
case "${1:-}" in
  demo) pkgs=("${demo[@]}") ;;
  test) pkgs=("${demo[@]}" "${tests[@]}") ;;
  *) echo "usage: tools/setup.sh demo|test" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "need root to install: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
