#!/usr/bin/env bash
# The main table's selection and copy in the real window under Xvfb, against the simulated
# cluster: a click and a Shift+click select two lines (the click that closes the theme menu, which
# stays open after a choice, selects its line too), Ctrl+C puts them on the X clipboard (read back
# with xclip), "m" bookmarks the line and "?" shows the keys.
# Usage: keys_test.sh VARNETH_BINARY OUT_DIR
set -euo pipefail
BIN=$(realpath "$1")
OUT=$(realpath -m "$2")
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=xvfb_lib.sh
source "$HERE/xvfb_lib.sh"
# shellcheck source=road_lib.sh
source "$HERE/road_lib.sh"

window_test_begin info
label_of() { item_line "$1" | cut -f8; }
# shift_click LABEL: the item's centre clicked with Shift held.
shift_click() {
    local pos
    pos=$(item_center "$1") || return 1
    # shellcheck disable=SC2086
    hover $pos
    xdotool keydown shift
    sleep 0.3
    xdotool mousedown 1
    sleep 0.15
    xdotool mouseup 1
    sleep 0.3
    xdotool keyup shift
    sleep 0.3
}

cat >"$WORK/scenario.json" <<'JSON'
{"name": "keys", "context": "keys", "namespaces": ["shop"],
 "defaults": {"rate": 0.05, "history": 12, "format": "text"},
 "pods": [{"namespace": "shop", "name": "orders-5f7b9c6d8-tq4wz", "labels": {"app": "orders"},
           "containers": [{"name": "app", "log": {"logger": "orders"}}]}]}
JSON
sim_start "$WORK/sim" "$WORK/scenario.json" >/dev/null || fail "no simulated cluster"
export KUBECONFIG="$WORK/sim/kubeconfig"
xvfb_start || fail "cannot start Xvfb"

step "open the container's log from the command line"
app_launch "$BIN" "$WORK/app.out" --context keys -n shop -l app=orders || fail "the window did not come up"
L3='re:seq=000003\]'
L4='re:seq=000004\]'
wait_item "$L4" 90 >/dev/null || fail "no lines in the table"
FIRST=$(label_of "$L3") || fail "no line 3"
SECOND=$(label_of "$L4") || fail "no line 4"

step "a theme from View > Theme: the menu stays open after the choice"
click_item "View" || fail "no View menu"
hover_item "Theme" || fail "no Theme in the View menu"
click_item "Mocha" || fail "no Mocha in the Theme menu"
wait_item_state "Mocha" checked 10 || fail "Mocha was not chosen"
item_shown "Mocha" || fail "the theme menu closed after the choice"

step "one click on a line closes the menu, selects the line (and opens its details); Shift+click extends the selection"
click_item "$L3" || fail "cannot click line 3"
wait_item "detail text" 30 >/dev/null || fail "the click that closed the theme menu did not reach the line"
wait_item_gone "Mocha" 10 >/dev/null || fail "the theme menu stays open after a click on a line"
# Escape closes the details; the keys go to the table again.
hover_item "$L4" || fail "line 4 is gone"
xdotool key Escape
wait_for 30 item_gone "detail text" || fail "Escape left the details open"
shift_click "$L4" || fail "cannot Shift+click line 4"

step "Ctrl+C puts both lines on the X clipboard"
chord ctrl c
wait_for 30 clipboard_is "$FIRST
$SECOND" || fail "the clipboard holds '$(clipboard)', not the two selected lines"
crop_window "$OUT/selection.png"

step "m bookmarks the line, ? shows the keys"
xdotool type m
wait_item "re:^bookmark " 30 >/dev/null || fail "no bookmark mark after m"
xdotool type '?'
wait_item "Copy the selected lines" 30 >/dev/null || fail "? shows no key map"
crop_window "$OUT/keys.png"
xdotool key Escape
wait_for 30 item_gone "Copy the selected lines" || fail "Escape left the key map open"
exit_through_menu
echo "keys test: two lines selected with Shift+click, copied and read back from the X clipboard; screenshots in $OUT"
