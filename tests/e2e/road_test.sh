#!/usr/bin/env bash
# One request's whole road in the real window under Xvfb, driven only by X input events, against
# the simulated cluster with the demo workload: choose a context, tick a namespace and two pods,
# load their logs and watch them follow; search; open the timeline; save the log through the GTK
# dialog and compare the file with what the cluster sent; close the tab; exit; and a restart that
# comes back with the chosen context. Every step waits for an effect of the program: its
# diagnostic log (VARNETH_LOG=info), the export file, or the screen (OCR and pixels).
# Usage: road_test.sh VARNETH_BINARY OUT_DIR   (screenshots and, on failure, logs land in OUT_DIR)
set -euo pipefail
BIN=$(realpath "$1")
OUT=$(realpath -m "$2")
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=xvfb_lib.sh
source "$HERE/xvfb_lib.sh"
# shellcheck source=road_lib.sh
source "$HERE/road_lib.sh"

rm -rf "$OUT"
mkdir -p "$OUT"
WORK=$(mktemp -d)
trap 'xvfb_stop; sim_stop; rm -rf "$WORK"' EXIT
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data"
mkdir -p "$HOME"
export LIBGL_ALWAYS_SOFTWARE=1 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 VARNETH_LOG=info
# The update check stays off: these tests reach nothing beyond the loopback address.
export VARNETH_UPDATE_URL=off
# Mesa's software driver keeps a few allocations until exit; the program's own leaks are covered by
# the headless tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
STATE="$XDG_DATA_HOME/varneth/app_state.kv"

CONTEXT="varneth-demo-cert"  # not the kubeconfig's first context, so a restart shows it was stored
NAMESPACE="shop"
POD_A="catalog-84b6d5c7f-8kx4d"  # three containers, one of them logging JSON
POD_B="checkout-5f7b9c6d8-tq4wz"
PODS=("$NAMESPACE/$POD_A" "$NAMESPACE/$POD_B")
SEARCH="warn"
TAG_RE='([a-z0-9-]+)/([a-z-]+) seq=([0-9]+)'

fail() {
    echo "FAIL: $*" >&2
    if [ -n "${DISPLAY:-}" ]; then shot "$OUT/failure.png" 2>/dev/null || true; fi
    cp "$WORK/app.out" "$OUT/program-output.txt" 2>/dev/null || true
    app_log >"$OUT/diagnostic.log" 2>/dev/null || true
    cp "$WORK/sim/stderr" "$OUT/sim-stderr.txt" 2>/dev/null || true
    cp "$WORK/sim/sent.jsonl" "$OUT/sim-sent.jsonl" 2>/dev/null || true
    cp "$WORK/export.log" "$OUT/export.log" 2>/dev/null || true
    echo "--- program output (tail)" >&2
    tail -n 30 "$WORK/app.out" >&2 2>/dev/null || true
    echo "artefacts in $OUT" >&2
    exit 1
}
step() { echo "[$SECONDS s] $*"; }

start_app() { app_launch "$BIN" "$WORK/app.out" || fail "the window did not come up"; }

# The log lines of the table in the map: their content cells carry the line as label.
ROW_LABEL="re:[a-z0-9-]+/[a-z-]+ seq=[0-9]+"
# The bottom row that the table shows whole: "x y w h" of its content cell on the screen (the
# last row may be cut by the table's edge).
bottom_row_rect() {
    local rows origin
    rows=$(map_match "$ROW_LABEL" | awk -F'\t' '$6 == "shown"')
    [ -n "$rows" ] || return 1
    origin=$(window_origin) || return 1
    awk -F'\t' -v o="$origin" '
        { h[NR] = $5 - $3; line[NR] = $0; if (h[NR] > max) max = h[NR] }
        END {
            for (i = NR; i > 0; i--) if (h[i] == max) break
            split(line[i], f, "\t"); split(o, p, " ")
            printf "%d %d %d %d\n", p[1] + f[2], p[2] + f[3], f[4] - f[2], f[5] - f[3]
        }' <<<"$rows"
}

# The tag of the table's bottom row: "pod/container seq".
bottom_row_tag() {
    local f="$WORK/bottom.png" text x y w h
    read -r x y w h <<<"$(bottom_row_rect)"
    [ -n "$h" ] || return 1
    shot "$f"
    text=$(ocr_box "$f" "$x" "$y" "$w" "$h" 2)
    [[ $text =~ $TAG_RE ]] || return 1
    echo "${BASH_REMATCH[1]}/${BASH_REMATCH[2]} $((10#${BASH_REMATCH[3]}))"
}

# The bottom row shows a line that the cluster had not yet sent when $NEWEST was taken.
follows_past_newest() {
    local tag name seq before
    tag=$(bottom_row_tag) || return 1
    read -r name seq <<<"$tag"
    before=$(awk -v n="$name" '$1 == n {print $2}' <<<"$NEWEST")
    [ -n "$before" ] && [ "$seq" -gt "$before" ]
}

# The chips' counts, left to right: the default search "Errors", then the typed one. Read by
# position, so a misread letter of a name does not matter; the typed name must be there.
CHIPS=""
CHIPS_AT=()  # where they were read: x y w h
# "x y w h" of the row of chips on the screen.
chips_rect() {
    local origin
    origin=$(window_origin) || return 1
    map_match 're:##chip$' | awk -F'\t' -v o="$origin" '
        $6 == "shown" {
            if (!n++ || $2 < x0) x0 = $2; if ($3 < y0 || n == 1) y0 = $3
            if ($4 > x1) x1 = $4; if ($5 > y1) y1 = $5
        }
        END { if (!n) exit 1; split(o, p, " "); printf "%d %d %d %d\n", p[1] + x0, p[2] + y0, x1 - x0, y1 - y0 }'
}
chips_show() {
    local f="$WORK/chips.png" counts x y w h
    read -r x y w h <<<"$(chips_rect)"
    [ -n "$h" ] || return 1
    shot "$f"
    CHIPS_AT=("$x" "$y" "$w" "$h")
    CHIPS=$(ocr_box "$f" "$x" "$y" "$w" "$h" 6 | tr '\n' ' ')
    counts=$(grep -oE ': ?[0-9]+' <<<"$CHIPS" | tr -dc '0-9\n' | tr '\n' ' ')
    [[ $CHIPS == *"$SEARCH:"* ]] && [ "$counts" = "$WANT_ERRORS $WANT_SEARCH " ]
}

# Pixels in the timeline's area in the colours of the two searches' bars: "Errors" is red, the
# typed search's colour is the program's choice, read from its chip's icon. The area is placed by
# the map once the timeline is shown.
TIMELINE_AREA=()
RED=0
OTHER=0
# A colour that is too plain (greyish: the program draws it at random) cannot be told apart from
# the plot's grid and labels; then only the Errors bars are looked for.
timeline_pixels() {
    shot "$1"
    if [ -n "$SEARCH_COLOUR" ]; then
        read -r RED OTHER <<<"$(pixels bars "$1" "${TIMELINE_AREA[@]}" 255,0,0 "$SEARCH_COLOUR")"
    else
        read -r RED <<<"$(pixels bars "$1" "${TIMELINE_AREA[@]}" 255,0,0)"
    fi
}
timeline_bars_seen() {
    timeline_pixels "$WORK/timeline.png"
    [ "$RED" -ge 200 ] && { [ -z "$SEARCH_COLOUR" ] || [ "$OTHER" -ge 200 ]; }
}

placeholder_shown() {
    local f="$WORK/placeholder.png" x y w h
    read -r x y w h <<<"$(item_rect "No logs loaded.")"
    [ -n "$h" ] || return 1
    shot "$f"
    ocr_box "$f" "$x" "$y" "$w" "$h" 8 | grep -q "No logs loaded"
}

combo_face_shows() {
    local f="$WORK/face.png" x y w h
    read -r x y w h <<<"$(item_rect "##cluster_selector")"
    [ -n "$h" ] || return 1
    shot "$f"
    # The face's text, without the arrow button at its right end.
    ocr_box "$f" "$x" "$y" "$((w - h))" "$h" 2 | grep -qx "$1"
}

# ---------------------------------------------------------------------------------------------
sim_start "$WORK/sim" "$REPO_ROOT/tools/sim-cluster/scenarios/demo.json" >/dev/null || fail "no simulated cluster"
# Every credential variant of the cluster, so there are contexts to choose from.
export KUBECONFIG="$WORK/sim/kubeconfig-all"
xvfb_start || fail "cannot start Xvfb"

step "start"
start_app
wait_for 90 log_reaches "Loading namespaces in context 'varneth-demo'" 1 || fail "the first context was not loaded"

step "choose the context $CONTEXT"
choose_context "$CONTEXT" || fail "no $CONTEXT in the context picker"
wait_for 30 log_reaches "Loading namespaces in context '$CONTEXT'" 1 || fail "choosing $CONTEXT loaded no namespaces"

step "tick the namespace $NAMESPACE"
# Typed into the list's filter: at a larger UI scale the list has no room for every namespace.
type_into "##namespace_filter" "$NAMESPACE" || fail "cannot type into the namespace filter"
wait_item "$NAMESPACE" >/dev/null || fail "no namespace $NAMESPACE listed"
tick "$NAMESPACE" || fail "the box of $NAMESPACE does not tick"
wait_for 30 log_reaches "Loading pods for namespaces '$NAMESPACE' in context '$CONTEXT'" 1 ||
    fail "ticking $NAMESPACE loaded no pods"

step "tick $POD_A and $POD_B, load their logs"
{ wait_item "$POD_A" && wait_item "$POD_B"; } >/dev/null || fail "the pods $POD_A and $POD_B are not listed"
tick "$POD_A" || fail "the box of $POD_A does not tick"
tick "$POD_B" || fail "the box of $POD_B does not tick"
load_logs || fail "Load logs cannot be clicked"
wait_for 30 log_reaches "Starting log stream" 1 || fail "Load logs started no log stream"
for c in "$POD_A/catalog" "$POD_A/istio-proxy" "$POD_A/log-shipper" "$POD_B/checkout" "$POD_B/envoy"; do
    wait_for 30 log_reaches "Starting stream for pod/container: $c" 1 || fail "no stream for $c"
done
TAB_TITLE="catalog (8kx4d) / checkout (tq4wz)"
title=""
tab_title_shown() {
    local x y w h
    read -r x y w h <<<"$(item_rect "$TAB_TITLE")"
    [ -n "$h" ] || return 1
    shot "$WORK/tab.png"
    title=$(ocr_box "$WORK/tab.png" "$x" "$y" "$w" "$h" 2)
    [[ $title == *"$TAB_TITLE"* ]]
}
wait_for 30 tab_title_shown || fail "the log tab did not replace the placeholder: tab reads '$title'"
placeholder_shown && fail "the placeholder is still shown"

step "lines appear and keep following"
wait_for 60 bottom_row_tag >/dev/null || fail "no log line in the table"
NEWEST=$(oracle newest "$WORK/sim" "${PODS[@]}")
wait_for 30 follows_past_newest || fail "the table did not follow new lines (bottom row: $(bottom_row_tag || true), sent before: $NEWEST)"
shot "$OUT/following.png"

step "Dark theme; timestamp and pod columns on"
# A click on the empty part of the log tab's bar closes a menu and does nothing else.
close_menus() {
    local x y w h
    read -r x y w h <<<"$(item_rect "$TAB_TITLE")"
    click "$((x + w + 150))" "$((y + h / 2))"
}
click_item "View" || fail "no View menu"
hover_item "Theme" || fail "no Theme in the View menu"
click_item "Dark" || fail "no Dark in the Theme menu"
close_menus  # the theme menu stays open after a choice
wait_item_gone "Dark" 10 >/dev/null || fail "the theme menu did not close"
for option in "Show timestamp" "Show pod"; do
    click_item "re:##columns$" || fail "no column menu on the toolbar"
    click_item "$option" || fail "no '$option' in the column menu"
    wait_item_state "$option" checked 10 || fail "'$option' was not ticked"
    close_menus
    wait_item_gone "$option" 10 >/dev/null || fail "the column menu did not close"
done
# Content keeps room for the lines: at least 60 points left of the window's right edge.
read -r content_x _ <<<"$(item_rect "Content")"
read -r ox _ <<<"$(window_origin)"
read -r ww _ <<<"$(map_value size)"
scale=$(map_value scale)
room=$((ox + ww - content_x))
[ "$room" -ge "$(awk -v s="$scale" 'BEGIN { printf "%d", 74 * s }')" ] ||
    fail "switching columns on left Content $room pixels"
item_shown "Timestamp" && item_shown "Pod" || fail "the Timestamp and Pod columns are not shown"

step "stop the workload and wait until every line is sent"
oracle stop "$WORK/sim" "${PODS[@]}"
wait_for 30 oracle settled "$WORK/sim" "${PODS[@]}" >/dev/null || fail "the cluster did not send every line: $(oracle settled "$WORK/sim" "${PODS[@]}")"

step "search for '$SEARCH'"
# The typed text in the search field's case-insensitive mode, and the default saved search
# "Errors" as its pattern reads in Python.
read -r WANT_SEARCH WANT_ERRORS <<<"$(oracle count "$WORK/sim" "(?i)$SEARCH"$'\n''.*\s(?i:error|fatal|failed)\s.*' "${PODS[@]}")"
type_into "re:^##search_box_" "$SEARCH" || fail "cannot type into the search field"
xdotool key Return
wait_for 40 chips_show ||
    fail "the chips read '$CHIPS'; the cluster sent $WANT_ERRORS Errors and $WANT_SEARCH '$SEARCH' lines"
echo "chips: $CHIPS (sent: Errors $WANT_ERRORS, $SEARCH $WANT_SEARCH)"
read -r errors_colour SEARCH_COLOUR <<<"$(pixels dots "$WORK/chips.png" "${CHIPS_AT[@]}")"
[ "$errors_colour" = "255,0,0" ] || fail "the Errors chip's icon is not red: '$errors_colour'"
[ -n "$SEARCH_COLOUR" ] || echo "the '$SEARCH' chip's colour is too plain to find its bars; only the Errors bars count"

step "ALT+T opens the timeline"
# The keys reach the log view while the pointer is over it.
read -r x y w h <<<"$(bottom_row_rect)"
[ -n "$h" ] || fail "no row of the table in the item map"
hover "$((x + w / 2))" "$((y + h / 2))"
chord alt t
wait_item "Timeline" >/dev/null || fail "ALT+T showed no timeline"
# The timeline's area right of where the table's content column begins: left of it, the table
# draws the icons of matching rows in the searches' colours.
read -r x y w h <<<"$(item_rect "Timeline")"
read -r content_x _ <<<"$(item_rect "Content")"
[ -n "$content_x" ] || fail "no Content column in the item map"
TIMELINE_AREA=("$content_x" "$y" "$((x + w - content_x))" "$h")
# The chips' screenshot shows the window before ALT+T, with the table where the timeline is now.
read -r RED OTHER <<<"$(pixels bars "$WORK/chips.png" "${TIMELINE_AREA[@]}" 255,0,0 "${SEARCH_COLOUR:-255,0,0}")"
[ "$RED" -lt 50 ] && [ "$OTHER" -lt 50 ] ||
    fail "the timeline area had $RED pixels like the Errors bars and $OTHER like the '$SEARCH' bars before ALT+T"
wait_for 15 timeline_bars_seen || fail \
    "ALT+T showed $RED pixels of Errors bars and $OTHER of '$SEARCH' bars ($SEARCH_COLOUR)"
echo "timeline: $RED pixels of Errors bars, $OTHER of '$SEARCH' bars ($SEARCH_COLOUR)"
read -r x y <<<"$(window_origin)"
read -r w h <<<"$(map_value size)"
convert "$WORK/timeline.png" -crop "${w}x${h}+$x+$y" +repage "$OUT/screenshot.png"

step "ALT+F over the table focuses the search field"
read -r x y w h <<<"$(bottom_row_rect)"
hover "$((x + w / 2))" "$((y + h / 2))"
chord alt f
wait_item_state "re:^##search_box_" active 15 || fail "ALT+F did not focus the search field"
xdotool key Escape

step "a line clicked in a findings window opens Log Details in front"
click_item "re:^$SEARCH: [0-9]+##chip$" || fail "no '$SEARCH' chip"
wait_item "Name:" >/dev/null || fail "the chip opened no findings window"
# A row of the findings table: below the window's Name: label, and shown (nothing lies over it).
read -r nx ny _ _ <<<"$(item_rect "Name:")"
findings_row() {
    local origin
    origin=$(window_origin) || return 1
    map_match "$ROW_LABEL" | awk -F'\t' -v o="$origin" -v nx="$nx" -v ny="$ny" '
        { split(o, p, " ") }
        $6 == "shown" && p[1] + $2 >= nx && p[2] + $3 > ny + 40 {
            printf "%d %d\n", p[1] + ($2 + $4) / 2, p[2] + ($3 + $5) / 2; exit }'
}
# The table fills on the frames after the window appears.
has_findings_row() { [ -n "$(findings_row || true)" ]; }
wait_for 30 has_findings_row || fail "no row in the findings table"
# The row may be gone again by the next read of the map (the table still settling): read it until
# it stays, rather than end the test without a word.
row=""
for _ in 1 2 3 4 5; do
    row=$(findings_row || true)
    [ -n "$row" ] && break
    wait_for 10 has_findings_row || true
done
[ -n "$row" ] || fail "the findings table's rows do not stay: $(item_report "$ROW_LABEL")"
# shellcheck disable=SC2086
click $row
# A structured line opens on its Fields tab, any other on its lines.
wait_item "re:^(detail text|Copy line)$" 15 >/dev/null || fail "Log Details did not open in front of the findings window"
shot "$OUT/details.png"

step "the columns off again: the export writes the lines as sent"
# The Log Details window has boxes of the same names, lower down: the menu's are the topmost.
top_item_line() {
    map_match "$1" | awk -F'\t' '$6 == "shown" { if (!n++ || $3 < y) { y = $3; l = $0 } } END { if (!n) exit 1; print l }'
}
top_item_has() { top_item_line "$1" | awk -F'\t' -v s="$2" '{ n = split($7, a, ","); for (i = 1; i <= n; i++) if (a[i] == s) f = 1 } END { exit !f }'; }
shown_item() { [ -n "$(item_line "$1" 2>/dev/null || true)" ]; }
click_top_item() {
    local line origin
    # The menu is open once a box only the menu has shows; the window's box of the same name may
    # lie under the menu.
    wait_for 30 shown_item "Message only" || return 1
    wait_for 30 shown_item "$1" || return 1
    line=$(top_item_line "$1")
    origin=$(window_origin) || return 1
    # shellcheck disable=SC2046
    click $(awk -F'\t' -v o="$origin" '{ split(o, p, " "); printf "%d %d\n", p[1] + ($2 + $4) / 2, p[2] + ($3 + $5) / 2 }' <<<"$line")
}
for option in "Show timestamp" "Show pod"; do
    click_item "re:##columns$" || fail "no column menu on the toolbar"
    click_top_item "$option" || fail "no '$option' in the column menu"
    wait_for 10 top_item_has "$option" unchecked || fail "'$option' was not cleared"
    close_menus
done
wait_for 10 item_gone "Timestamp" || fail "the Timestamp column is still shown"

step "save the log through the dialog"
EXPORT="$WORK/export.log"
save_log "$EXPORT" || fail "saving through the dialog failed"
wait_for 60 log_reaches "Done saving to file" 1 || fail "the export did not finish"
announced=$(app_log | sed -n "s|.* Saving \([0-9]*\) lines to file $EXPORT\$|\1|p")
[ -n "$announced" ] || fail "no 'Saving N lines to file $EXPORT' in the log: $(app_log | grep Saving)"
[ "$announced" = "$(wc -l <"$EXPORT")" ] || fail "the log announced $announced lines, the file has $(wc -l <"$EXPORT")"
oracle check-export "$WORK/sim" "$EXPORT" "${PODS[@]}" || fail "the export file is not what the cluster sent"

step "close the log tab"
close_tab "$TAB_TITLE" || fail "the log tab did not close"
wait_for 30 placeholder_shown || fail "the placeholder did not come back"
wait_for 30 log_reaches "Closing stream for pod/container" 5 || fail "closing the tab did not close its five streams"

step "File > Exit"
exit_through_menu
grep -q "$CONTEXT" "$STATE" || fail "the stored configuration has no context $CONTEXT"

step "restart"
start_app
wait_for 90 log_reaches "Loading namespaces in context '$CONTEXT'" 2 || fail "the restarted program did not load the stored context"
wait_for 30 combo_face_shows "$CONTEXT" || fail "the restarted picker does not show $CONTEXT"
shot "$OUT/restart.png"
exit_through_menu
step "done"
