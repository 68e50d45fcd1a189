# Helpers for driving the real program under Xvfb. Source it; call xvfb_start first.
# Every wait polls with a generous timeout: the machine may be slow and loaded.

XVFB_PID=""
APP_PID=""

xvfb_start() {
    # Xvfb picks a free display itself and names it on fd 3 once it accepts clients, so test
    # runs side by side never race for a display number. -noreset: the server must not reset
    # when its last client (the readiness probe, a screenshot) leaves while the program connects.
    local out i n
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

# exit_through_menu: File > Exit, up to three times (a click on an empty spot of the logs area
# first closes a menu left open by a lost click); the program must end with status 0. Calls the
# sourcing script's `fail` otherwise.
exit_through_menu() {
    local attempt
    for attempt in 1 2 3; do
        [ "$attempt" = 1 ] || click 1200 600
        click 22 10        # File
        click 40 32        # Exit
        if wait_for 20 gone "$APP_PID"; then
            local status=0
            wait "$APP_PID" || status=$?
            APP_PID=""
            [ "$status" = 0 ] || fail "the program ended with status $status"
            return 0
        fi
        echo "File > Exit attempt $attempt did not close the window, again" >&2
    done
    fail "File > Exit did not close the window"
}

app_window() { xdotool search --onlyvisible --name '^Varneth$' 2>/dev/null | head -1; }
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

# click X Y: hover first (ImGui needs a frame with the pointer over the item), then press and
# release as separate events.
click() {
    xdotool mousemove "$1" "$2"
    sleep 0.3
    xdotool mousemove "$(($1 + 1))" "$2"
    sleep 0.3
    xdotool mousedown 1
    sleep 0.15
    xdotool mouseup 1
    sleep 0.3
}

hover() {
    xdotool mousemove "$1" "$2"
    sleep 0.3
    xdotool mousemove "$(($1 + 1))" "$2"
    sleep 0.3
}

# ocr FILE X Y W H -> text of that region, enlarged for the OCR.
ocr() {
    local f
    f=$(mktemp --suffix=.png)
    convert "$1" -crop "$4x$5+$2+$3" +repage -colorspace Gray -resize 300% "$f"
    tesseract "$f" - 2>/dev/null
    rm -f "$f"
}
