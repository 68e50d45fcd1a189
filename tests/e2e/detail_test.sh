#!/usr/bin/env bash
# A JSON-logging container in the real window under Xvfb, against the simulated cluster: a line's
# "Log Details" show its fields as a tree; "Copy" of a field and "Copy line" put the text on the
# X clipboard (read back with xclip); "Column" makes the field a column of the table.
# Usage: detail_test.sh VARNETH_BINARY OUT_DIR
set -euo pipefail
BIN=$(realpath "$1")
OUT=$(realpath -m "$2")
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=xvfb_lib.sh
source "$HERE/xvfb_lib.sh"
# shellcheck source=road_lib.sh
source "$HERE/road_lib.sh"

window_test_begin info

# in_row KEY LABEL: the centre "x y" of the shown item LABEL on the same row as the shown item KEY
# (the field tree's rows: key, value, Copy, Column).
in_row() {
    local key_y
    key_y=$(item_line "$1" | cut -f3) || return 1
    map_match "$2" | awk -F'\t' -v y="$key_y" -v o="$(window_origin)" '
        $6 == "shown" && $3 - y <= 3 && y - $3 <= 3 { split(o, p, " "); printf "%d %d\n", p[1] + ($2 + $4) / 2, p[2] + ($3 + $5) / 2; f = 1; exit }
        END { exit !f }'
}
# the_value KEY: the label of the value on KEY's row of the field tree: right of the key, as items
# of the table behind the window (its match markers, left of the window) may share the row.
the_value() {
    local key_x key_y
    read -r key_x key_y <<<"$(item_line "$1" | cut -f2,3 | tr '\t' ' ')"
    [ -n "$key_y" ] || return 1
    map_match 're:.' | awk -F'\t' -v x="$key_x" -v y="$key_y" -v k="$1" '
        $6 == "shown" && $3 - y <= 3 && y - $3 <= 3 && $8 != k && $8 !~ /^(Copy|Column)(##|$)/ && $2 > x { l = $8 }
        END { if (l == "") exit 1; print l }'
}
clipboard_starts() { case "$(clipboard)" in "$1"*) return 0 ;; *) return 1 ;; esac; }

cat >"$WORK/scenario.json" <<'JSON'
{"name": "details", "context": "details", "namespaces": ["shop"],
 "defaults": {"rate": 0.1, "history": 12, "format": "json"},
 "pods": [{"namespace": "shop", "name": "checkout-5f7b9c6d8-tq4wz", "labels": {"app": "checkout"},
           "containers": [{"name": "api", "log": {"logger": "checkout"}}]}]}
JSON
sim_start "$WORK/sim" "$WORK/scenario.json" >/dev/null || fail "no simulated cluster"
export KUBECONFIG="$WORK/sim/kubeconfig"
xvfb_start || fail "cannot start Xvfb"

step "open the container's log from the command line"
app_launch "$BIN" "$WORK/app.out" --context details -n shop -l app=checkout || fail "the window did not come up"
LINE='re:^\{"level":"[A-Za-z]+","logger":"checkout".*seq=000005'
wait_item "$LINE" 90 >/dev/null || fail "no JSON line in the table"

step "a line's details show its fields as a tree"
click_item "$LINE" || fail "cannot click the line"
wait_item "Copy line" 30 >/dev/null || fail "the details show no field tree"
for key in level logger src msg; do
    wait_item "$key" 30 >/dev/null || fail "the tree has no field $key"
done
MSG=$(the_value msg) || fail "no value beside msg"
case "$MSG" in *" "*) ;; *) fail "the value of msg is '$MSG'" ;; esac
SRC=$(the_value src) || fail "no value beside src"
[ "$SRC" = "checkout-5f7b9c6d8-tq4wz/api seq=000005" ] || fail "the value of src is '$SRC'"
crop_window "$OUT/detail-fields.png"

step "Copy puts a field's value on the X clipboard, Copy line the whole line"
# shellcheck disable=SC2046
click $(in_row msg Copy) || fail "no Copy on the row of msg"
wait_for 30 clipboard_is "$MSG" || fail "the clipboard holds '$(clipboard)', not the msg value '$MSG'"
click_item "Copy line" || fail "no Copy line"
wait_for 30 clipboard_starts '{"level":' || fail "the clipboard holds '$(clipboard)' after Copy line"
case "$(clipboard)" in *'"src":"checkout-5f7b9c6d8-tq4wz/api seq=000005"'*) ;; *) fail "Copy line copied another line: $(clipboard)" ;; esac

step "Column makes src a column of the table"
# shellcheck disable=SC2046
click $(in_row src Column) || fail "no Column on the row of src"
has_src_column() {
    local row
    row=$(item_line "Content" | cut -f3) || return 1
    map_match "src" | awk -F'\t' -v y="$row" '$6 == "shown" && $3 == y { f = 1 } END { exit !f }'
}
wait_for 30 has_src_column || fail "no src column beside Content"
crop_window "$OUT/detail-column.png"
exit_through_menu
echo "detail test: field tree, copies read back from the X clipboard, a field column; screenshots in $OUT"
