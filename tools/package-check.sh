#!/usr/bin/env bash
# Builds the Debian package from a Release build of the programs and checks
# it: its file list and conffiles, that its dependencies are runtime
# libraries (and adduser for postinst) only and cover every library the
# programs load, the installed programs' --version (unpacked into a scratch
# root with dpkg -x), the man pages, the systemd unit (systemd-analyze verify)
# and lintian, where they are installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-pkg"
# Ninja, where it is installed, with each target's sources compiled together;
# a tree made by another generator is made again.
generator="Unix Makefiles"
command -v ninja >/dev/null && generator=Ninja
cache="$build/CMakeCache.txt"
if [ -f "$cache" ] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$cache"; then
    rm -rf "$cache" "$build/CMakeFiles"
fi
# Debian's hardening flags, as a package build gets them from debhelper:
# fortified calls, stack protector, read-only relocations bound at load.
# The debugging symbols (-g) are left out: the package ships stripped
# programs and the build is twice as fast without them. So is -Wdate-time:
# the About box shows the build date on purpose, and SOURCE_DATE_EPOCH
# below pins it.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# The About box's build date is the last commit's, so that the same source
# gives the same package.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}"
debflags() { dpkg-buildflags --get "$1" | sed -E 's/(^| )(-g|-Wdate-time)( |$)/ /g'; }
cmake -G "$generator" -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="$(debflags CPPFLAGS) $(debflags CXXFLAGS)" \
    -DCMAKE_C_FLAGS="$(debflags CPPFLAGS) $(debflags CFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(debflags LDFLAGS)" \
    -DKORA_WERROR="${KORA_WERROR:-OFF}" -DCMAKE_UNITY_BUILD=ON -DKORA_TESTS=OFF \
    -DKORA_PARTS="core;config;serial;protocols;panel;platform;app;tools" \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target vxr kora-nexus kora-partner kora-routersim \
    kora-wiretap kora_package_files
rm -f "$build"/kora-vxr_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/kora-vxr_*.deb)
fail() { echo "package check: $*" >&2; exit 1; }
expected="./etc/default/vxr
./usr/bin/kora-nexus
./usr/bin/kora-partner
./usr/bin/kora-routersim
./usr/bin/kora-wiretap
./usr/bin/vxr
./usr/lib/systemd/system/vxr@.service
./usr/lib/sysusers.d/vxr.conf
./usr/share/doc/kora-vxr/README.md
./usr/share/doc/kora-vxr/changelog.gz
./usr/share/doc/kora-vxr/copyright
./usr/share/doc/kora-vxr/examples/DEV_012.INI
./usr/share/doc/kora-vxr/examples/kora_config.ini
./usr/share/man/man1/kora-nexus.1.gz
./usr/share/man/man1/kora-partner.1.gz
./usr/share/man/man1/kora-routersim.1.gz
./usr/share/man/man1/kora-wiretap.1.gz
./usr/share/man/man8/vxr.8.gz"
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | grep -v '/html/' | sort)
[ "$files" = "$expected" ] || fail "unexpected file list:
$(diff <(echo "$expected") <(echo "$files") || true)"
grep -q '/usr/share/doc/kora-vxr/html/vxr.html$' <<<"$listing" ||
    fail "the operator's manual is not in the package"
grep -q ' \./etc/kora/$' <<<"$listing" || fail "the package does not own /etc/kora"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = "/etc/default/vxr" ] ||
    fail "conffiles is not /etc/default/vxr"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in ${depends//,/ }; do
    case "$dep" in
        lib*|adduser) ;;
        \(*|*\)|'>='|'>'|'='|'<<'|'<=') ;;
        *) fail "a dependency that is no runtime library: $dep" ;;
    esac
done
case "$depends" in *asan* | *ubsan* | *gtest* | *-dev*) fail "build-only dependency: $depends" ;; esac
[ "$(dpkg-deb -f "$deb" Recommends)" = "xdg-utils" ] || fail "it does not recommend xdg-utils"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg -x "$deb" "$scratch"
version=$(dpkg-deb -f "$deb" Version)
[ "$("$scratch/usr/bin/vxr" --version | sed -n 1p)" = "vxr $version" ] || fail "vxr --version is not $version"
for tool in kora-nexus kora-partner kora-routersim kora-wiretap; do
    [ "$("$scratch/usr/bin/$tool" --version)" = "$tool $version" ] || fail "$tool --version"
done
# Every library the programs load (Qt's network module for the web page
# among them) comes from a package that the package depends on.
for soname in $(readelf -d "$scratch"/usr/bin/* | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort -u); do
    owners=$(dpkg -S "*/$soname" 2>/dev/null | sed 's|: /.*||' | tr -d ' ' | tr ',' '\n' |
        sed 's/:.*//' | sort -u)
    [ -n "$owners" ] || fail "no installed package has $soname"
    grep -qxFf <(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//') <<<"$owners" ||
        fail "$soname comes from $(echo $owners), which the package does not depend on"
done
for page in "$scratch"/usr/share/man/man*/*.gz; do
    warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$page: $warnings"
done
# The simulator's page names the router side of every protocol the driver has.
simPage=$(zcat "$scratch/usr/share/man/man1/kora-routersim.1.gz")
for word in $(grep -o '"[A-Z]*")$' "$root/protocols/protocol_list.h" | tr -d '")'); do
    grep -qw "${word,,}" <<<"$simPage" || fail "kora-routersim(1) does not name ${word,,}"
done
# The decoder reads every protocol word of the driver, and its page names them.
tapPage=$(zcat "$scratch/usr/share/man/man1/kora-wiretap.1.gz")
for word in $(grep -o '"[A-Z]*")$' "$root/protocols/protocol_list.h" | tr -d '")'); do
    grep -qw "$word" <<<"$tapPage" || fail "kora-wiretap(1) does not name $word"
    "$scratch/usr/bin/kora-wiretap" decode --protocol "$word" </dev/null ||
        fail "kora-wiretap does not know $word"
done
if command -v systemd-analyze >/dev/null; then
    # An instance of the template, run from the scratch root.
    unit="$scratch/vxr@12.service"
    sed "s|/usr/bin/vxr|$scratch/usr/bin/vxr|" "$scratch/usr/lib/systemd/system/vxr@.service" >"$unit"
    report=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze: $report"
    [ -z "$report" ] || fail "systemd-analyze: $report"
else
    echo "package check: systemd-analyze not found, unit not verified" >&2
fi
if command -v lintian >/dev/null; then
    lint=$(lintian --fail-on error "$deb") || fail "lintian reports errors:
$lint"
    # The programs are built hardened; lintian names any that is not.
    ! grep -q 'hardening-' <<<"$lint" || fail "lintian: $(grep 'hardening-' <<<"$lint")"
else
    echo "package check: lintian not found, package not linted" >&2
fi
echo "package check: $(basename "$deb") ok"
