#!/usr/bin/env bash
# The Debian package as a user meets it: built from a release tree with `cpack -G DEB`, checked by
# lintian (no errors), installed into this machine with apt-get, run (`varneth --version`, and a
# bad argument that must open no window), and removed again, leaving none of its files behind.
# Needs root or sudo. Usage: deb_test.sh BUILD_DIR (a configured release tree; it is built here).
set -euo pipefail
BUILD=$(realpath "$1")
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
fail() { echo "FAIL: $*" >&2; exit 1; }
# Several test runs may share the machine: wait for dpkg's lock rather than fail on it.
APT=($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -q)

cmake --build "$BUILD" -j "${VARNETH_JOBS:-$(nproc)}" >/dev/null
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
(cd "$BUILD" && cpack -G DEB -B "$OUT" >"$OUT/cpack.log" 2>&1) || { cat "$OUT/cpack.log" >&2; fail "cpack failed"; }
DEB=$(ls "$OUT"/varneth_*.deb)
[ -f "$DEB" ] || fail "no varneth_*.deb"
echo "built $(basename "$DEB")"

# Dependencies come from the binary's libraries, not from a hand-written list.
deps=$(dpkg-deb -f "$DEB" Depends)
for lib in libc6 libcurl4 libglfw3 libgtk-3-0 libre2-9 libsimdjson14 libssl3 libyaml-cpp0.7; do
    echo "$deps" | grep -q "\b$lib\b" || fail "Depends lacks $lib: $deps"
done
contents=$(dpkg-deb -c "$DEB")
for f in ./usr/bin/varneth ./usr/share/applications/varneth.desktop ./usr/share/man/man1/varneth.1.gz \
         ./usr/share/icons/hicolor/scalable/apps/varneth.svg ./usr/share/icons/hicolor/256x256/apps/varneth.png \
         ./usr/share/doc/varneth/copyright ./usr/share/doc/varneth/changelog.Debian.gz; do
    echo "$contents" | grep -q " $f\$" || fail "the package lacks $f"
done

lintian --fail-on error --no-tag-display-limit "$DEB" >"$OUT/lintian.txt" 2>&1 || {
    cat "$OUT/lintian.txt" >&2
    fail "lintian reports errors"
}
echo "lintian: $(grep -c '^E:' "$OUT/lintian.txt" || true) errors, $(grep -c '^W:' "$OUT/lintian.txt" || true) warnings"

# A copy already installed would hide what this package does.
if dpkg-query -W -f='${Status}' varneth 2>/dev/null | grep -q "install ok installed"; then
    "${APT[@]}" remove varneth >/dev/null
fi
cp "$DEB" "$OUT/pkg.deb"
chmod 644 "$OUT/pkg.deb"
chmod 755 "$OUT"
(cd "$OUT" && "${APT[@]}" install ./pkg.deb >"$OUT/install.log" 2>&1) || { cat "$OUT/install.log" >&2; fail "apt-get install failed"; }
cleanup_pkg() { "${APT[@]}" remove varneth >/dev/null 2>&1 || true; }
trap 'cleanup_pkg; rm -rf "$OUT"' EXIT

[ "$(command -v varneth)" = /usr/bin/varneth ] || fail "varneth is not /usr/bin/varneth after installing"
version=$(env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/varneth --version)
expected="varneth $(dpkg-deb -f "$DEB" Version | sed 's/-[^-]*$//')"
[ "$version" = "$expected" ] || fail "--version printed '$version', expected '$expected'"
status=0
err=$(env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/varneth --since 1x 2>&1 >/dev/null) || status=$?
[ "$status" = 2 ] || fail "a bad argument ended with status $status, expected 2"
echo "$err" | grep -q "option --since" || fail "unclear message for a bad argument: $err"
man -w varneth >/dev/null 2>&1 || fail "man cannot find the installed page"
echo "installed: $version; a bad argument: status 2"

"${APT[@]}" remove varneth >"$OUT/remove.log" 2>&1 || { cat "$OUT/remove.log" >&2; fail "apt-get remove failed"; }
trap 'rm -rf "$OUT"' EXIT
dpkg-query -W -f='${Status}' varneth 2>/dev/null | grep -q "install ok installed" && fail "still installed"
for f in /usr/bin/varneth /usr/share/applications/varneth.desktop /usr/share/man/man1/varneth.1.gz \
         /usr/share/doc/varneth; do
    [ ! -e "$f" ] || fail "$f is left after removing the package"
done
echo "removed: no file left"
