# shellcheck shell=bash
# Helpers for the window tests that run the program against the simulated cluster (the road, demo
# and soak tests), and the steps they share, each driven through the item map (xvfb_lib.sh). Source
# it after xvfb_lib.sh. Every wait polls for an effect with a deadline. A step that fails says why
# on standard error and returns non-zero; the caller decides what that means.

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_ROOT="$(cd "$E2E_DIR/../.." && pwd)"
SIM_PID=""
SIM_STATE=""

# sim_start STATE_DIR SCENARIO: the cluster reads its standard input from this shell and exits
# when the shell goes, so a test that dies takes it along.
sim_start() {
    SIM_STATE=$1
    mkdir -p "$SIM_STATE"
    coproc SIMC { exec python3 "$REPO_ROOT/tools/sim-cluster/sim_cluster.py" --scenario "$2" \
        --state-dir "$SIM_STATE" --exit-on-stdin-eof 2>"$SIM_STATE/stderr"; }
    SIM_PID=$SIMC_PID
    local ready=""
    read -r -t 60 ready <&"${SIMC[0]}" || true
    case "$ready" in
        READY*) echo "$ready" ;;
        *) echo "the simulated cluster did not start" >&2; return 1 ;;
    esac
}

sim_stop() {
    if [ -n "$SIM_PID" ]; then
        kill "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
        SIM_PID=""
    fi
}

oracle() { python3 "$E2E_DIR/sim_oracle.py" "$@"; }

# window_test_begin LOG_LEVEL: the start of a window test of the log view against the simulated
# cluster: a fresh $OUT, a temporary $WORK holding the program's home and data directory, the
# environment the program runs in under Xvfb (diagnostic log at LOG_LEVEL), and the cleanup of the
# X server, the cluster and $WORK at exit. Defines fail (keeps a screenshot, the program's output
# and its diagnostic log in $OUT), step, clipboard, clipboard_is and crop_window.
window_test_begin() {
    rm -rf "$OUT"
    mkdir -p "$OUT"
    WORK=$(mktemp -d)
    trap 'xvfb_stop; sim_stop; rm -rf "$WORK"' EXIT
    export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data"
    mkdir -p "$HOME"
    export LIBGL_ALWAYS_SOFTWARE=1 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 VARNETH_LOG=$1
    export VARNETH_UPDATE_URL=off
    export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
}
fail() {
    echo "FAIL: $*" >&2
    if [ -n "${DISPLAY:-}" ]; then shot "$OUT/failure.png" 2>/dev/null || true; fi
    cp "$WORK/app.out" "$OUT/program-output.txt" 2>/dev/null || true
    app_log >"$OUT/diagnostic.log" 2>/dev/null || true
    echo "artefacts in $OUT" >&2
    exit 1
}
step() { echo "[$SECONDS s] $*"; }
clipboard() { xclip -o -selection clipboard 2>/dev/null; }
clipboard_is() { [ "$(clipboard)" = "$1" ]; }
# crop_window FILE: a screenshot of the program's window alone.
crop_window() {
    local ox oy ww wh
    read -r ox oy <<<"$(window_origin)"
    read -r ww wh <<<"$(map_value size)"
    shot "$WORK/full.png"
    convert "$WORK/full.png" -crop "${ww}x${wh}+$ox+$oy" +repage "$1"
}

# The program's diagnostic log (VARNETH_LOG=info), all days.
app_log() { cat "$XDG_DATA_HOME"/varneth/logs/varneth.log.* 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g'; }
# log_count TEXT: lines of the diagnostic log holding TEXT (fixed string).
log_count() { app_log | grep -cF -- "$1" || true; }
# log_reaches TEXT N: the diagnostic log holds TEXT on at least N lines.
log_reaches() { [ "$(log_count "$1")" -ge "$2" ]; }

pixels() { python3 "$E2E_DIR/pixels.py" "$@"; }

# ---- steps of a user, shared by the tests

# choose_context NAME: opens the context picker and picks NAME; waits until the picker closed.
choose_context() {
    click_item "##cluster_selector" || return 1
    click_item "$1" || return 1
    wait_item_gone "$1" && wait_item "##cluster_selector" >/dev/null
}

# box_ticked LABEL: the checkbox LABEL shows its check mark on the screen: dark ink in the middle
# of its square (the left end of the item, as high as the item).
box_ticked() {
    local x y _w h side ink f
    read -r x y _w h <<<"$(item_rect "$1")"
    [ -n "$h" ] || return 1
    side=$((h * 7 / 10))
    f=$(mktemp --suffix=.png)
    shot "$f"
    ink=$(convert "$f" -crop "${side}x${side}+$((x + (h - side) / 2))+$((y + (h - side) / 2))" +repage \
        -threshold 40% -negate -format '%[fx:int(mean*w*h+0.5)]' info:)
    rm -f "$f"
    [ "$ink" -ge 15 ]
}

# tick LABEL: clicks the checkbox once; waits until the program has it checked and its check mark
# is on the screen.
tick() {
    click_item "$1" || return 1
    wait_item_state "$1" checked || return 1
    wait_for 10 box_ticked "$1" || { echo "the box of '$1' shows no check mark" >&2; return 1; }
}

# load_logs: "Load logs", once it is enabled (a pod is ticked).
load_logs() { click_item "Load logs"; }

save_dialog() { xdotool search --onlyvisible --name '^Save File$' 2>/dev/null | head -1; }
has_save_dialog() { [ -n "$(save_dialog)" ]; }
no_save_dialog() { [ -z "$(save_dialog)" ]; }

# Windows of the program on the screen besides its own and the dialog: the pop-up list with which
# the dialog's name field completes a typed path.
dialog_popups() {
    local w dialog main
    dialog=$(save_dialog)
    main=$(app_window)
    for w in $(xdotool search --onlyvisible --classname '^varneth$' 2>/dev/null); do
        [ "$w" = "$dialog" ] || [ "$w" = "$main" ] || echo "$w"
    done
}
no_dialog_popup() { [ -z "$(dialog_popups)" ]; }
has_dialog_popup() { [ -n "$(dialog_popups)" ]; }

# save_log PATH: "💾" of the log view, then the real GTK file chooser: the path typed into its name
# field (which has the keyboard when the dialog opens) and Return; waits until the dialog closed.
save_log() {
    click_item "💾" || return 1
    wait_for 30 has_save_dialog || { echo "the save dialog did not open" >&2; return 1; }
    # Without a window manager nobody gives the dialog the keyboard.
    xdotool windowfocus --sync "$(save_dialog)"
    # The name field completes the typed path: a moment after the last key it lists the folder's
    # entries, or takes the list away when nothing matches. A Return that comes before that is
    # lost. So the folder is typed first and its list waited for, then the name, and Return once
    # the list is gone.
    xdotool type --delay 20 "$(dirname "$1")/"
    wait_for 30 has_dialog_popup || { echo "the name field listed no entries of $(dirname "$1")" >&2; return 1; }
    xdotool type --delay 20 "$(basename "$1")"
    wait_for 30 no_dialog_popup || { echo "the name field's completion list stays open" >&2; return 1; }
    xdotool key Return
    wait_for 30 no_save_dialog || { echo "the save dialog did not close" >&2; return 1; }
}

# dock_tab_titles: the titles of the dock's tabs on the screen, one a line.
dock_tab_titles() {
    map_match 're:##dock_tab_[0-9]+$' | awk -F'\t' '$6 == "shown" { sub(/##dock_tab_[0-9]+$/, "", $8); print $8 }'
}

# close_tab TITLE: the × of the dock tab TITLE; waits until the tab is gone.
close_tab() {
    click_item "Close $1" || return 1
    wait_item_gone "$1"
}
