# shellcheck shell=bash
# Helpers for driving the real program under Xvfb. Source it; call xvfb_start first.
# Every wait polls with a generous timeout: the machine may be slow and loaded.
#
# Widgets are found by name in the item map the program writes when VARNETH_ITEM_MAP names a file
# (xvfb_start sets it; the format is described in src/ui/item_map.h): after every drawn frame that
# changed it, each labelled item with its rectangle in window pixels, its visibility and states.
# A LABEL below matches an item whose whole label, or its part before "##", is LABEL; "re:ERE"
# matches either against an extended regular expression (chips carry their counts:
# 're:^Errors: [0-9]+$'). Coordinates are turned into screen coordinates with the window's
# position; a click is made once, and the caller waits for its effect.
#
# E2E_SCALE (default 1.0) is the UI scale the tests run at: app_launch zooms to it with Ctrl+Up /
# Ctrl+Down, as a user does, since the program starts at the display's scale every time.

XVFB_PID=""
APP_PID=""
E2E_SCALE=${E2E_SCALE:-1.0}
ITEM_MAP_DIR=""

xvfb_start() {
    # Xvfb picks a free display itself and names it on fd 3 once it accepts clients, so test
    # runs side by side never race for a display number. -noreset: the server must not reset
    # when its last client (the readiness probe, a screenshot) leaves while the program connects.
    local out i n
    ITEM_MAP_DIR=$(mktemp -d)
    export VARNETH_ITEM_MAP="$ITEM_MAP_DIR/items.map"
    out=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$out" >/dev/null 2>&1 &
    XVFB_PID=$!
    for i in $(seq 1 300); do
        if [ -s "$out" ]; then
            n=$(head -n 1 "$out")
            rm -f "$out"
            export DISPLAY=":$n"
            if xdpyinfo >/dev/null 2>&1; then return 0; fi
        fi
        if ! kill -0 "$XVFB_PID" 2>/dev/null; then break; fi
        sleep 0.1
    done
    rm -f "$out"
    echo "Xvfb did not start" >&2
    return 1
}

xvfb_stop() {
    if [ -n "$APP_PID" ] && kill -0 "$APP_PID" 2>/dev/null; then
        kill "$APP_PID" 2>/dev/null || true
        wait "$APP_PID" 2>/dev/null || true
    fi
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
    fi
    [ -z "$ITEM_MAP_DIR" ] || rm -rf "$ITEM_MAP_DIR"
}

# wait_for TIMEOUT_S COMMAND... : polls the command every 0.2 s.
wait_for() {
    local timeout=$1
    shift
    local end=$((SECONDS + timeout))
    while [ $SECONDS -lt $end ]; do
        if "$@"; then return 0; fi
        sleep 0.2
    done
    return 1
}

# Ends when the process is gone (not a child of ours is fine too).
gone() { ! kill -0 "$1" 2>/dev/null; }

# exit_through_menu: File > Exit; the program must end with status 0. Calls the sourcing script's
# `fail` otherwise. A menu left open is closed first (File opens over it).
exit_through_menu() {
    choose_exit || { fail "no File > Exit"; return 1; }
    wait_for 60 gone "$APP_PID" || { fail "File > Exit did not close the window"; return 1; }
    local status=0
    wait "$APP_PID" || status=$?
    APP_PID=""
    [ "$status" = 0 ] || fail "the program ended with status $status"
}
# choose_exit: clicks File, then Exit.
choose_exit() { click_item "File" && click_item "Exit"; }

# The window of the program this script started (by its _NET_WM_PID) when there is one, else any.
app_window() {
    local w=""
    if [ -n "${APP_PID:-}" ]; then
        w=$(xdotool search --onlyvisible --pid "$APP_PID" --name '^Varneth$' 2>/dev/null | head -1)
    fi
    [ -n "$w" ] || w=$(xdotool search --onlyvisible --name '^Varneth$' 2>/dev/null | head -1)
    echo "$w"
}
has_app_window() { [ -n "$(app_window)" ]; }

shot() { import -window root "$1"; }

# pixel FILE X Y -> "r,g,b"
pixel() {
    convert "$1" -format '%[fx:int(255*p{'"$2"','"$3"'}.r)],%[fx:int(255*p{'"$2"','"$3"'}.g)],%[fx:int(255*p{'"$2"','"$3"'}.b)]' info:
}

# screen_pixel_is X Y "r,g,b": takes a fresh screenshot.
screen_pixel_is() {
    local f
    f=$(mktemp --suffix=.png)
    shot "$f"
    local p
    p=$(pixel "$f" "$1" "$2")
    rm -f "$f"
    [ "$p" = "$3" ]
}

# click X Y [BUTTON]: hover first (ImGui needs a frame with the pointer over the item), then press
# and release as separate events. BUTTON 1 (left, default), 2 (middle) or 3 (right).
click() {
    hover "$1" "$2"
    xdotool mousedown "${3:-1}"
    sleep 0.15
    xdotool mouseup "${3:-1}"
    sleep 0.3
}

double_click() {
    hover "$1" "$2"
    xdotool click --repeat 2 --delay 80 1
    sleep 0.3
}

hover() {
    xdotool mousemove "$1" "$2"
    sleep 0.3
    xdotool mousemove "$(($1 + 1))" "$2"
    sleep 0.3
}

# chord MOD KEY: held long enough for the program to see the modifier down in a frame of its own
# (it draws only on input, so a burst of events can all land in one frame).
chord() {
    xdotool keydown "$1"
    sleep 0.3
    xdotool keydown "$2"
    sleep 0.3
    xdotool keyup "$2"
    sleep 0.3
    xdotool keyup "$1"
}

# ocr FILE X Y W H -> text of that region, enlarged for the OCR.
ocr() {
    local f
    f=$(mktemp --suffix=.png)
    convert "$1" -crop "$4x$5+$2+$3" +repage -colorspace Gray -resize 300% "$f"
    tesseract "$f" - 2>/dev/null
    rm -f "$f"
}

# ocr_box FILE X Y W H [PAD]: the text of that screen region, widened by PAD pixels (default 4) on
# every side, for reading a widget found in the map.
ocr_box() {
    local pad=${6:-4}
    ocr "$1" "$(($2 - pad < 0 ? 0 : $2 - pad))" "$(($3 - pad < 0 ? 0 : $3 - pad))" "$(($4 + 2 * pad))" "$(($5 + 2 * pad))"
}

# ---- the item map

# map_match LABEL: the map's item lines whose label matches, in drawing order. Fields (tab):
# item x0 y0 x1 y1 visibility states label.
map_match() {
    [ -f "$VARNETH_ITEM_MAP" ] || return 0
    # Through the environment: awk -v would read backslashes in the pattern as escapes.
    WANT="$1" awk -F'\t' '
        BEGIN { want = ENVIRON["WANT"]; is_re = substr(want, 1, 3) == "re:"; re = substr(want, 4) }
        $1 != "item" { next }
        {
            short = $8
            p = index(short, "##")
            if (p) short = substr(short, 1, p - 1)
            if (is_re ? ($8 ~ re || short ~ re) : ($8 == want || short == want)) print
        }' "$VARNETH_ITEM_MAP"
}

# item_line LABEL: the last shown item of that label; fails when none is shown.
item_line() {
    map_match "$1" | awk -F'\t' '$6 == "shown" { l = $0 } END { if (l == "") exit 1; print l }'
}

# map_value KEY: a header value of the map (frame, scale, size).
map_value() {
    [ -f "$VARNETH_ITEM_MAP" ] && awk -F'\t' -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print; f = 1 } END { exit !f }' "$VARNETH_ITEM_MAP"
}
map_scale_is() { [ "$(map_value scale)" = "$1" ]; }

# The window's top left corner on the screen: "x y".
window_origin() {
    local w
    w=$(app_window)
    [ -n "$w" ] || return 1
    xdotool getwindowgeometry "$w" | awk '/Position:/ { split($2, p, ","); print p[1], p[2]; f = 1 } END { exit !f }'
}

# item_rect LABEL: "x y w h" of the shown item on the screen.
item_rect() {
    local line origin
    line=$(item_line "$1") || return 1
    origin=$(window_origin) || return 1
    awk -F'\t' -v o="$origin" '{ split(o, p, " "); printf "%d %d %d %d\n", p[1] + $2, p[2] + $3, $4 - $2, $5 - $3 }' <<<"$line"
}

# item_center LABEL: "x y" of the shown item's centre on the screen.
item_center() {
    local x y w h
    read -r x y w h <<<"$(item_rect "$1")" || return 1
    [ -n "$h" ] || return 1
    echo "$((x + w / 2)) $((y + h / 2))"
}

item_shown() { item_line "$1" >/dev/null; }
item_gone() { ! item_line "$1" >/dev/null; }
# item_has LABEL STATE: the shown item has that state (checked, unchecked, open, closed, disabled,
# active).
item_has() {
    item_line "$1" | awk -F'\t' -v s="$2" '{ n = split($7, a, ","); for (i = 1; i <= n; i++) if (a[i] == s) f = 1 } END { exit !f }'
}
item_enabled() { item_shown "$1" && ! item_has "$1" disabled; }

# What the map says of LABEL, for failure messages.
item_report() {
    local found
    found=$(map_match "$1" | cut -f2-7 | tr '\t\n' ' ;')
    echo "item '$1': ${found:-not in the map} (frame $(map_value frame 2>/dev/null || echo none))"
}

# wait_item LABEL [TIMEOUT_S]: waits until the item is shown; prints its centre "x y".
wait_item() {
    if ! wait_for "${2:-30}" item_shown "$1"; then
        echo "not shown within ${2:-30} s: $(item_report "$1")" >&2
        return 1
    fi
    item_center "$1"
}

# wait_item_gone LABEL [TIMEOUT_S]: waits until no such item is shown.
wait_item_gone() {
    wait_for "${2:-30}" item_gone "$1" && return 0
    echo "still shown after ${2:-30} s: $(item_report "$1")" >&2
    return 1
}

# wait_item_state LABEL STATE [TIMEOUT_S]
wait_item_state() {
    wait_for "${3:-30}" item_has "$1" "$2" && return 0
    echo "not $2 within ${3:-30} s: $(item_report "$1")" >&2
    return 1
}

# click_item LABEL [BUTTON]: waits until the item is shown and enabled, then clicks its centre once.
click_item() {
    local pos
    if ! wait_for 30 item_enabled "$1"; then
        echo "cannot click: $(item_report "$1")" >&2
        return 1
    fi
    pos=$(item_center "$1") || return 1
    # shellcheck disable=SC2086
    click $pos "${2:-1}"
}
right_click_item() { click_item "$1" 3; }
double_click_item() {
    local pos
    wait_for 30 item_enabled "$1" || { echo "cannot click: $(item_report "$1")" >&2; return 1; }
    pos=$(item_center "$1") || return 1
    # shellcheck disable=SC2086
    double_click $pos
}
hover_item() {
    local pos
    pos=$(wait_item "$1") || return 1
    # shellcheck disable=SC2086
    hover $pos
}

# type_into LABEL TEXT: clicks the text field, waits until it takes the keyboard, types.
type_into() {
    click_item "$1" || return 1
    wait_item_state "$1" active || return 1
    xdotool type --delay 60 "$2"
}

# zoom_to SCALE: Ctrl+Up / Ctrl+Down, one press at a time, each waited for in the map.
zoom_to() {
    local now steps key i w h
    now=$(map_value scale) || { echo "no item map to read the scale from" >&2; return 1; }
    steps=$(awk -v a="$1" -v b="$now" 'BEGIN { d = (a - b) * 10; printf "%d", d < 0 ? d - 0.5 : d + 0.5 }')
    [ "$steps" != 0 ] || return 0
    key=Up
    if [ "$steps" -lt 0 ]; then key=Down; steps=$((-steps)); fi
    # Without a window manager the keys go to the window under the pointer.
    read -r w h <<<"$(map_value size)"
    read -r x y <<<"$(window_origin)"
    hover $((x + w / 2)) $((y + h / 2))
    for ((i = 1; i <= steps; i++)); do
        now=$(map_value scale)
        local next
        next=$(awk -v s="$now" -v k="$key" 'BEGIN { printf "%.1f", s + (k == "Up" ? 0.1 : -0.1) }')
        chord ctrl "$key"
        if ! wait_for 30 map_scale_is "$next"; then
            echo "Ctrl+$key did not change the scale from $now to $next" >&2
            return 1
        fi
    done
}

# app_launch BINARY OUTPUT_FILE [ARGUMENT...]: starts the program with the arguments (its output
# appended to the file), waits for its window and its first item map, and zooms to E2E_SCALE.
# Sets APP_PID.
app_launch() {
    rm -f "$VARNETH_ITEM_MAP"
    "$1" "${@:3}" >>"$2" 2>&1 &
    APP_PID=$!
    wait_for 90 has_app_window || { echo "no window named Varneth" >&2; return 1; }
    app_ready
}

# app_ready: once the window is there, waits for the first item map and zooms to E2E_SCALE.
app_ready() {
    wait_for 90 test -s "$VARNETH_ITEM_MAP" || { echo "the program wrote no item map" >&2; return 1; }
    zoom_to "$E2E_SCALE"
}
