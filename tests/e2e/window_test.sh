#!/usr/bin/env bash
# The real program in a real window under Xvfb. Without a display it fails cleanly; under Xvfb
# the first screen (menu bar, side views, logs placeholder, every icon glyph), a hover text that
# shows while the window is idle, then View > Theme > Mocha and File > Exit with X input events,
# and a restart that comes up in Mocha again; there the window is moved, resized, switched to
# Frappe and closed through the window manager (WM_DELETE_WINDOW), which saves; the next start
# restores its place and size, and Ctrl+0 leaves a scale of 1.5 alone. Last, a data directory that
# cannot be used (the log cannot start) and a store that is a directory: the window still opens.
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
    # The program's own log says what it was doing (a frame, a save, an exit waiting on a thread).
    echo "--- diagnostic log (tail)" >&2
    tail -n 40 "$XDG_DATA_HOME"/varneth/logs/varneth.log.* >&2 2>/dev/null || true
    if [ -n "${APP_PID:-}" ] && kill -0 "$APP_PID" 2>/dev/null && command -v gdb >/dev/null; then
        echo "--- threads of the running program" >&2
        timeout 60 gdb -p "$APP_PID" -batch -ex "thread apply all bt 12" 2>/dev/null |
            grep -E '^(Thread|#)' >&2 || true
    fi
    exit 1
}

LIGHT_BG="248,248,248"
MOCHA_BG="30,30,46"

start_app() { app_launch "$BIN" "$WORK/app.out" || fail "the window did not come up"; }
map_size_is() { [ "$(map_value size)" = "$1" ]; }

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

# ---- a delayed hover text shows while nothing else draws (the pointer rests, no event comes)
hover_item "re:##refresh_namespaces$" || fail "no Refresh button"
wait_item "Refresh" 20 >/dev/null || fail "the Refresh hover text never showed while the window was idle"
echo "idle hover text ok"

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

# ---- second run: Mocha again; moved, resized, Frappe, then closed through the window manager
start_app
find_probe
wait_for 90 screen_pixel_is "$PROBE_X" "$PROBE_Y" "$MOCHA_BG" || fail "the restarted window is not in Mocha"
shot "$OUT/restart.png"
geometry_is() { [ "$(xdotool getwindowgeometry "$(app_window)" | awk '/Position|Geometry/ {printf "%s ", $2}')" = "$1" ]; }
xdotool windowmove "$(app_window)" 120 90
xdotool windowsize "$(app_window)" 1400 700
wait_for 30 geometry_is "120,90 1400x700 " || fail "the window did not move: $(xdotool getwindowgeometry "$(app_window)")"
wait_for 30 map_size_is "1400 700" || fail "the program did not take the new size: $(map_value size)"
find_probe
click_item "View" || fail "no View menu"
hover_item "Theme" || fail "no Theme in the View menu"
click_item "Frappe" || fail "no Frappe in the Theme menu"
wait_item_gone "Frappe" 5 >/dev/null || close_menus
/usr/bin/python3 "$HERE/wm_close.py" "$(app_window)" || fail "cannot send WM_DELETE_WINDOW"
wait_for 60 gone "$APP_PID" || fail "WM_DELETE_WINDOW did not close the window"
status=0
wait "$APP_PID" || status=$?
APP_PID=""
[ "$status" = 0 ] || fail "closed through the window manager, the program ended with status $status"
grep -q "theme:Frappe" "$STATE" || fail "closing through the window manager did not save the theme"
echo "closed through the window manager: saved"

# ---- third run: the window comes back where and as large as it was
start_app
wait_for 30 geometry_is "120,90 1400x700 " ||
    fail "the geometry was not restored: $(xdotool getwindowgeometry "$(app_window)")"
# Ctrl+0 is taken and changes nothing, at any scale.
zoom_to 1.5 || fail "cannot zoom to 1.5"
chord ctrl 0
chord ctrl Up
wait_for 30 map_scale_is 1.6 || fail "after Ctrl+0 the scale went from 1.5 to $(map_value scale), not 1.6"
exit_through_menu
echo "restart ok"

# ---- the data directory unusable: the log cannot start, the window still opens
mv "$XDG_DATA_HOME" "$WORK/data.kept"
touch "$XDG_DATA_HOME"  # a file where the directory should be
start_app
grep -q "Failed to init logger: " "$WORK/app.out" || fail "no 'Failed to init logger' on the standard error"
exit_through_menu
rm -f "$XDG_DATA_HOME"
mv "$WORK/data.kept" "$XDG_DATA_HOME"
echo "unusable data directory ok"

# ---- a store that cannot be read is named in the log; the window still opens
mv "$STATE" "$WORK/state.kept"
mkdir "$STATE"  # a directory where the file should be
start_app
exit_through_menu
grep -q "app state.*it is a directory" "$XDG_DATA_HOME"/varneth/logs/varneth.log.* ||
    fail "the log does not say the store is a directory"
rmdir "$STATE"
echo "unreadable store ok"
