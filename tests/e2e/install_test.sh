#!/usr/bin/env bash
# `cmake --install` into a fresh prefix: the program in bin/, a valid desktop entry in
# share/applications/ whose Exec and Icon name what was installed, and the icon in every size of
# the hicolor theme, each image as large as its folder says.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
BUILD=$(realpath "$1")
PREFIX=$(mktemp -d)
trap 'rm -rf "$PREFIX"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$BUILD" --prefix "$PREFIX" >"$PREFIX/install.log" 2>&1 || { cat "$PREFIX/install.log" >&2; fail "cmake --install failed"; }

[ -x "$PREFIX/bin/varneth" ] || fail "no executable bin/varneth"
cmp -s "$PREFIX/bin/varneth" "$BUILD/varneth" || fail "bin/varneth is not the program that was built"

ENTRY="$PREFIX/share/applications/varneth.desktop"
[ -f "$ENTRY" ] || fail "no share/applications/varneth.desktop"
out=$(desktop-file-validate "$ENTRY" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate has remarks: $out"

key() { sed -n "s/^$1=//p" "$ENTRY"; }
exec_cmd=$(key Exec)
[ -x "$PREFIX/bin/${exec_cmd%% *}" ] || fail "Exec=$exec_cmd does not name the installed program"
[ "$(key Type)" = Application ] || fail "Type is not Application"
[ "$(key Terminal)" = false ] || fail "the entry asks for a terminal"
icon=$(key Icon)
[ "$icon" = varneth ] || fail "Icon=$icon, expected the theme name varneth"

HICOLOR="$PREFIX/share/icons/hicolor"
for size in 32 48 64 128 256; do
    f="$HICOLOR/${size}x${size}/apps/$icon.png"
    [ -f "$f" ] || fail "no icon $f"
    got=$(identify -format '%wx%h' "$f")
    [ "$got" = "${size}x${size}" ] || fail "$f is $got"
done
svg="$HICOLOR/scalable/apps/$icon.svg"
[ -f "$svg" ] || fail "no scalable icon"
python3 -c 'import sys, xml.dom.minidom as m; m.parse(sys.argv[1])' "$svg" ||
    fail "the scalable icon is not well-formed XML"
MAN="$PREFIX/share/man/man1/varneth.1.gz"
[ -f "$MAN" ] || fail "no man page share/man/man1/varneth.1.gz"
# groff's own warnings (-ww) about the page's markup, as lintian would see them.
warnings=$(zcat "$MAN" | LC_ALL=C.UTF-8 MANWIDTH=80 groff -man -Tutf8 -ww -z 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "the man page has markup problems: $warnings"
for option in --context --namespace --all-namespaces --selector --container --exclude-container --since \
              --since-time --previous --help --version; do
    zcat "$MAN" | grep -q -- "$(printf '%s' "$option" | sed 's/-/\\\\-/g')" || fail "the man page does not describe $option"
done
echo "installed: bin/varneth, share/applications/varneth.desktop (valid), hicolor icons 32 to 256 and scalable, man page"
