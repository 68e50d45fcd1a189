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
PROBE_X=1200  # inside the logs area, away from the label
PROBE_Y=600

start_app() {
    "$BIN" >"$WORK/app.out" 2>&1 &
    APP_PID=$!
    wait_for 90 has_app_window || fail "no window named Varneth"
}

# A click on an empty part of the logs area closes any open menu.
close_menus() { click $PROBE_X $PROBE_Y; }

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
wait_for 90 screen_pixel_is $PROBE_X $PROBE_Y "$LIGHT_BG" || fail "the window never showed the light theme"
sleep 1
shot "$OUT/first_screen.png"
S="$OUT/first_screen.png"

geometry=$(xdotool getwindowgeometry "$(app_window)" | awk '/Geometry/ {print $2}')
[ "$geometry" = "1600x800" ] || fail "window size $geometry, expected 1600x800"

top_left=$(ocr "$S" 0 0 330 40)
echo "$top_left" | grep -q "File" || fail "no File menu: $top_left"
echo "$top_left" | grep -q "View" || fail "no View menu: $top_left"
echo "$top_left" | grep -q "Context" || fail "no Context tab top left: $top_left"
left_lower=$(ocr "$S" 0 240 200 60)
echo "$left_lower" | grep -q "Pods" || fail "no Pods tab bottom left: $left_lower"
logs_tab=$(ocr "$S" 320 15 200 30)
echo "$logs_tab" | grep -q "Logs" || fail "no Logs tab on the right: $logs_tab"
middle=$(ocr "$S" 820 390 300 40)
echo "$middle" | grep -q "No logs loaded" || fail "no placeholder text: $middle"

# The glyph strip: 13 icons then a code point no font has (drawn as the fallback glyph).
for row in 0 1; do
    y=$((300 - 4 + row * 40))
    convert "$S" -crop "36x26+$((400 - 4 + 13 * 40))+$y" +repage "$WORK/missing.png"
    for i in $(seq 0 12); do
        convert "$S" -crop "36x26+$((400 - 4 + i * 40))+$y" +repage "$WORK/glyph.png"
        ink=$(convert "$WORK/glyph.png" -threshold 60% -negate -format '%[fx:int(mean*w*h+0.5)]' info:)
        [ "$ink" -ge 4 ] || fail "icon $i (row $row) has no ink"
        diff=$(compare -metric AE "$WORK/glyph.png" "$WORK/missing.png" null: 2>&1 || true)
        [ "${diff%% *}" -ge 20 ] 2>/dev/null || fail "icon $i (row $row) looks like the missing glyph ($diff)"
    done
done
echo "first screen ok"

# ---- View > Theme > Mocha with X input
for attempt in 1 2 3; do
    click 62 10          # View
    hover 80 86          # Theme
    hover 150 86         # into the sub-menu
    click 225 176        # Mocha
    if wait_for 15 screen_pixel_is $PROBE_X $PROBE_Y "$MOCHA_BG"; then break; fi
    echo "choosing Mocha, attempt $attempt, did not change the theme, again" >&2
    close_menus
    [ "$attempt" != 3 ] || fail "choosing Mocha did not change the theme"
done
shot "$OUT/mocha.png"
close_menus
exit_through_menu
grep -q "theme:Mocha" "$STATE" || fail "the stored configuration has no Mocha theme"
grep -q "^window" "$STATE" || fail "no window geometry stored"
echo "theme chosen and saved"

# ---- second run: Mocha again
start_app
wait_for 90 screen_pixel_is $PROBE_X $PROBE_Y "$MOCHA_BG" || fail "the restarted window is not in Mocha"
shot "$OUT/restart.png"
close_menus
exit_through_menu
echo "restart ok"
