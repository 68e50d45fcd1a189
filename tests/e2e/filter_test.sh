#!/usr/bin/env bash
# The main table's filter and the lines' levels in the real window under Xvfb, against the
# simulated cluster: level marks switched on from the view's menu, a minimum level that leaves
# only errors in the table, Shift+E that jumps back to the previous error, and the timeline by
# level. Saves the screenshots the README shows.
# Usage: filter_test.sh VARNETH_BINARY OUT_DIR
set -euo pipefail
BIN=$(realpath "$1")
OUT=$(realpath -m "$2")
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=xvfb_lib.sh
source "$HERE/xvfb_lib.sh"
# shellcheck source=road_lib.sh
source "$HERE/road_lib.sh"

window_test_begin debug
# shown_marks LEVEL: how many level marks of that level are shown.
shown_marks() { map_match "level mark $1" | awk -F'\t' '$6 == "shown"' | wc -l; }
no_marks() { [ "$(shown_marks "$1")" -eq 0 ]; }
some_marks() { [ "$(shown_marks "$1")" -gt 0 ]; }
# row_marked NUMBER LEVEL: the shown Line cell NUMBER has a level mark of LEVEL on its row.
row_marked() {
    local y
    y=$(item_line "$1" | cut -f3) || return 1
    map_match "level mark $2" | awk -F'\t' -v y="$y" '$6 == "shown" && $3 - y <= 3 && y - $3 <= 3 { f = 1 } END { exit !f }'
}
# choose_level NAME: picks the menu's minimum level.
choose_level() {
    click_item "Minimum level" || return 1
    wait_item "$1" 20 >/dev/null || return 1
    click_item "$1"
}
# A click beside the menu closes it.
close_menu() {
    click_item "No namespace selected" || return 1
    wait_item_gone "Level marks" 20
}
# The latest "Scroll to row: N." of the table, N.
last_scroll_row() { app_log | sed -n 's/.*Scroll to row: \([0-9]*\)\..*/\1/p' | tail -1; }
scrolled_again() { [ "$(log_count 'Scroll to row:')" -gt "$1" ]; }

cat >"$WORK/scenario.json" <<'JSON'
{"name": "levels", "context": "levels", "namespaces": ["shop"],
 "defaults": {"rate": 2, "history": 400, "format": "text",
              "levels": {"INFO": 70, "DEBUG": 10, "WARN": 12, "ERROR": 8}},
 "pods": [{"namespace": "shop", "name": "checkout-5f7b9c6d8-tq4wz", "labels": {"app": "checkout"},
           "containers": [{"name": "api", "log": {"logger": "checkout"}}]}]}
JSON
sim_start "$WORK/sim" "$WORK/scenario.json" >/dev/null || fail "no simulated cluster"
export KUBECONFIG="$WORK/sim/kubeconfig"
xvfb_start || fail "cannot start Xvfb"

step "open the container's log from the command line"
app_launch "$BIN" "$WORK/app.out" --context levels -n shop -l app=checkout || fail "the window did not come up"
wait_item 're:^(INFO |WARN |ERROR|DEBUG) \[' 90 >/dev/null || fail "no line in the table"

step "the Dark theme, for the screenshots"
click_item "View" || fail "no View menu"
hover_item "Theme" || fail "no Theme in the View menu"
click_item "Dark" || fail "no Dark in the Theme menu"
# The theme menu stays open after a choice: a click beside it closes it.
click_item "No namespace selected" || fail "no namespace placeholder to click beside the menu"
wait_item_gone "Dark" 10 >/dev/null || fail "the theme menu did not close"

step "level marks from the view's menu"
click_item "⚙" || fail "no menu button"
click_item "Level marks" || fail "no Level marks in the menu"
close_menu || fail "the menu stays open"
wait_for 30 some_marks INFO || fail "no INFO level marks: $(item_report 're:^level mark')"

step "minimum level Error: only errors in the table"
click_item "⚙" || fail "no menu button"
choose_level Error || fail "cannot choose the minimum level Error"
close_menu || fail "the menu stays open"
wait_for 30 no_marks INFO || fail "INFO lines still shown under the minimum level Error"
no_marks WARN || fail "WARN lines shown under the minimum level Error"
no_marks DEBUG || fail "DEBUG lines shown under the minimum level Error"
some_marks ERROR || fail "no ERROR lines under the minimum level Error"
crop_window "$OUT/filter.png"

step "every level again; Shift+E jumps back to the previous error"
click_item "⚙" || fail "no menu button"
choose_level "Any level" || fail "cannot choose Any level"
close_menu || fail "the menu stays open"
wait_for 30 some_marks INFO || fail "INFO lines not back without a minimum level"
# shellcheck disable=SC2046
hover $(wait_item 're:^(INFO |WARN |ERROR|DEBUG) \[' 30) || fail "no line to point at"
before=$(log_count 'Scroll to row:')
chord shift e
wait_for 30 scrolled_again "$before" || fail "Shift+E did not move the table"
row=$(last_scroll_row)
[ -n "$row" ] || fail "no row in the scroll message"
wait_for 30 row_marked "$((row + 1))" ERROR || fail "line $((row + 1)) at the top is no error: $(item_report "$((row + 1))")"

step "the timeline by level"
click_item "⚙" || fail "no menu button"
click_item "Timeline by level" || fail "no Timeline by level in the menu"
close_menu || fail "the menu stays open"
# shellcheck disable=SC2046
hover $(wait_item 're:^(INFO |WARN |ERROR|DEBUG) \[' 30) || fail "no line to point at"
chord alt t
wait_item "ERROR" 30 >/dev/null || fail "no ERROR series in the timeline: $(item_report 're:##legend')"
wait_item "INFO" 30 >/dev/null || fail "no INFO series in the timeline"
crop_window "$OUT/levels.png"
exit_through_menu
echo "filter test: level marks, minimum level, Shift+E, timeline by level; screenshots in $OUT"
