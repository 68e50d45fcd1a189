#!/usr/bin/env bash
# The real program in a real window under Xvfb. Without a display it fails cleanly; under Xvfb
# the first screen (menu bar, side views, logs placeholder, every icon glyph), then View > Theme >
# Mocha and File > Exit with X input events, and a restart that comes up in Mocha again.
# Usage: window_test.sh VARNETH_BINARY OUT_DIR
set -euo pipefail
BIN=$(realpath "$1")
OUT=$(realpath -m "$2")
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=xvfb_lib.sh
source "$HERE/xvfb_lib.sh"

mkdir -p "$OUT"
WORK=$(mktemp -d)
trap 'xvfb_stop; rm -rf "$WORK"' EXIT
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data"
mkdir -p "$HOME"
export LIBGL_ALWAYS_SOFTWARE=1 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
# The update check stays off: these tests reach nothing beyond the loopback address.
export VARNETH_UPDATE_URL=off
# Mesa's software driver keeps a few allocations until exit; the program's own leaks are covered by
# the headless tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
STATE="$XDG_DATA_HOME/varneth/app_state.kv"

fail() {
    echo "FAIL: $*" >&2
    if [ -n "${DISPLAY:-}" ]; then shot "$OUT/failure.png" 2>/dev/null || true; fi
    echo "--- program output" >&2
    cat "$WORK/app.out" >&2 2>/dev/null || true
    exit 1
}

LIGHT_BG="248,248,248"
MOCHA_BG="30,30,46"

start_app() { app_launch "$BIN" "$WORK/app.out" || fail "the window did not come up"; }

# A point inside the logs area, away from its label: below the placeholder text, halfway to the
# window's bottom edge.
PROBE_X=""
PROBE_Y=""
find_probe() {
    local x y w h _ox oy _ww wh
    wait_item "No logs loaded." 90 >/dev/null || fail "no placeholder text in the item map"
    read -r x y w h <<<"$(item_rect "No logs loaded.")"
    read -r _ww wh <<<"$(map_value size)"
    read -r _ox oy <<<"$(window_origin)"
    PROBE_X=$((x + w / 2))
    PROBE_Y=$(((y + h + oy + wh) / 2))
}

# A click on an empty part of the logs area closes any open menu.
close_menus() { click "$PROBE_X" "$PROBE_Y"; }

# region LABEL...: "x y w h" on the screen around the named items together, or nothing.
region() {
    local origin label
    origin=$(window_origin) || return 0
    for label in "$@"; do item_line "$label"; done | awk -F'\t' -v o="$origin" '
        { if (!n++ || $2 < x0) x0 = $2; if (n == 1 || $3 < y0) y0 = $3; if ($4 > x1) x1 = $4; if ($5 > y1) y1 = $5 }
        END { if (n) { split(o, p, " "); printf "%d %d %d %d\n", p[1] + x0, p[2] + y0, x1 - x0, y1 - y0 } }'
}
# ocr_items FILE LABEL...: the text around the named items, or nothing when one is missing.
ocr_items() {
    local file=$1 box label
    shift
    for label in "$@"; do item_shown "$label" || return 0; done
    box=$(region "$@")
    # shellcheck disable=SC2086
    [ -z "$box" ] || ocr_box "$file" $box 6
}

# ---- no display: the program says why and ends with a failure status
status=0
env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$BIN" >"$WORK/app.out" 2>&1 || status=$?
[ "$status" != 0 ] || fail "without a display the program ended with status 0"
[ "$status" != 124 ] || fail "without a display the program did not end"
grep -q "ERROR.*Failed to run: " "$XDG_DATA_HOME"/varneth/logs/varneth.log.* || fail "no 'Failed to run' in the log"
echo "no display ok (status $status)"

xvfb_start || fail "cannot start Xvfb"

# ---- first run: the first screen
VARNETH_GLYPH_SAMPLE=1 start_app
find_probe
wait_for 90 screen_pixel_is "$PROBE_X" "$PROBE_Y" "$LIGHT_BG" || fail "the window never showed the light theme"
wait_item "glyph 1 13" >/dev/null || fail "no glyph strip in the item map"
shot "$OUT/first_screen.png"
S="$OUT/first_screen.png"

geometry=$(xdotool getwindowgeometry "$(app_window)" | awk '/Geometry/ {print $2}')
[ "$geometry" = "1600x800" ] || fail "window size $geometry, expected 1600x800"

top_left=$(ocr_items "$S" "File" "View" "Context")
echo "$top_left" | grep -q "File" || fail "no File menu: $top_left"
echo "$top_left" | grep -q "View" || fail "no View menu: $top_left"
echo "$top_left" | grep -q "Context" || fail "no Context tab top left: $top_left"
left_lower=$(ocr_items "$S" "Pods")
echo "$left_lower" | grep -q "Pods" || fail "no Pods tab bottom left: $left_lower"
logs_tab=$(ocr_items "$S" "Logs")
echo "$logs_tab" | grep -q "Logs" || fail "no Logs tab on the right: $logs_tab"
middle=$(ocr_items "$S" "No logs loaded.")
echo "$middle" | grep -q "No logs loaded" || fail "no placeholder text: $middle"

# The glyph strip: 13 icons then a code point no font has (drawn as the fallback glyph); each cell
# is in the map as "glyph <row> <cell>".
crop_item() {
    local x y w h
    read -r x y w h <<<"$(item_rect "$2")"
    [ -n "$h" ] || fail "no $2 in the item map"
    convert "$1" -crop "${w}x${h}+$x+$y" +repage "$3"
}
for row in 0 1; do
    crop_item "$S" "glyph $row 13" "$WORK/missing.png"
    for i in $(seq 0 12); do
        crop_item "$S" "glyph $row $i" "$WORK/glyph.png"
        ink=$(convert "$WORK/glyph.png" -threshold 60% -negate -format '%[fx:int(mean*w*h+0.5)]' info:)
        [ "$ink" -ge 4 ] || fail "icon $i (row $row) has no ink"
        diff=$(compare -metric AE "$WORK/glyph.png" "$WORK/missing.png" null: 2>&1 || true)
        [ "${diff%% *}" -ge 20 ] 2>/dev/null || fail "icon $i (row $row) looks like the missing glyph ($diff)"
    done
done
echo "first screen ok"

# ---- View > Theme > Mocha with X input
click_item "View" || fail "no View menu"
hover_item "Theme" || fail "no Theme in the View menu"
click_item "Mocha" || fail "no Mocha in the Theme menu"
wait_for 15 screen_pixel_is "$PROBE_X" "$PROBE_Y" "$MOCHA_BG" || fail "choosing Mocha did not change the theme"
shot "$OUT/mocha.png"
close_menus
wait_item_gone "Mocha" || fail "the menu did not close"
exit_through_menu
grep -q "theme:Mocha" "$STATE" || fail "the stored configuration has no Mocha theme"
grep -q "^window" "$STATE" || fail "no window geometry stored"
echo "theme chosen and saved"

# ---- second run: Mocha again
start_app
find_probe
wait_for 90 screen_pixel_is "$PROBE_X" "$PROBE_Y" "$MOCHA_BG" || fail "the restarted window is not in Mocha"
shot "$OUT/restart.png"
exit_through_menu
echo "restart ok"
