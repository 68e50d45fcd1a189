#!/usr/bin/env bash
# Following a rule in the real window under Xvfb, against two simulated clusters (contexts "east"
# and "west"). In the pod list: "Follow a rule", a label selector typed in (a bad one shows the
# server's error), the pods it matches listed live, "Follow rule"; the view then takes in the lines
# of a pod that starts later without any further click, and rows of their own, each kind in its
# colour, for that pod's arrival, crash, restart and deletion. Then the command line: the program
# started with both contexts and a selector opens that view by itself, with the context column.
# Usage: rule_test.sh VARNETH_BINARY OUT_DIR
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
WEST_FD=""
cleanup() {
    xvfb_stop
    sim_stop
    # The second cluster ends when its standard input closes.
    [ -z "$WEST_FD" ] || exec {WEST_FD}>&-
    rm -rf "$WORK"
}
trap cleanup EXIT
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data"
mkdir -p "$HOME"
export LIBGL_ALWAYS_SOFTWARE=1 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 VARNETH_LOG=info
# The update check stays off: these tests reach nothing beyond the loopback address.
export VARNETH_UPDATE_URL=off
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

fail() {
    echo "FAIL: $*" >&2
    if [ -n "${DISPLAY:-}" ]; then shot "$OUT/failure.png" 2>/dev/null || true; fi
    cp "$WORK/app.out" "$OUT/program-output.txt" 2>/dev/null || true
    app_log >"$OUT/diagnostic.log" 2>/dev/null || true
    echo "--- program output (tail)" >&2
    tail -n 30 "$WORK/app.out" >&2 2>/dev/null || true
    echo "artefacts in $OUT" >&2
    exit 1
}
step() { echo "[$SECONDS s] $*"; }
# context_column: the log table's header row has a "Context" beside "Content" (the side panel's
# tab is also called "Context", but not on that row).
context_column() {
    local row
    row=$(item_line "Content" | cut -f3) || return 1
    map_match "Context" | awk -F'\t' -v y="$row" '$6 == "shown" && $3 == y { f = 1 } END { exit !f }'
}

# The same workload in both clusters: a deployment labelled app=web, a pod labelled app=web that
# has the same name in both, and a pod the selector leaves out.
cat >"$WORK/scenario.json" <<'JSON'
{"name": "rules", "context": "east", "namespaces": ["web", "other"],
 "defaults": {"rate": 2, "history": 3},
 "deployments": [{"namespace": "web", "name": "front", "replicas": 2, "labels": {"app": "web"},
                  "rolloutEverySeconds": null, "startupSeconds": 1, "terminationGraceSeconds": 1,
                  "containers": [{"name": "nginx"}]}],
 "pods": [{"namespace": "web", "name": "solo", "labels": {"app": "web"}, "containers": [{"name": "main"}]},
          {"namespace": "web", "name": "api-0", "labels": {"app": "api"}, "containers": [{"name": "api"}]}]}
JSON

# simctl STATE METHOD PATH [BODY]: a control request to a cluster; prints the answer.
simctl() {
    python3 - "$@" <<'PY'
import json, os, ssl, sys, urllib.request
state, method, path = sys.argv[1:4]
body = sys.argv[4].encode() if len(sys.argv) > 4 else (b"" if method == "POST" else None)
info = json.load(open(os.path.join(state, "info.json")))
req = urllib.request.Request("https://127.0.0.1:%d%s" % (info["port"], path), method=method, data=body)
ctx = ssl.create_default_context(cafile=info["ca"])
print(urllib.request.urlopen(req, context=ctx, timeout=30).read().decode())
PY
}
# deployment_pods STATE: the deployment's pod names now, one a line.
deployment_pods() {
    simctl "$1" GET /sim/info | python3 -c 'import json, sys
for d in json.load(sys.stdin)["deployments"]:
    print("\n".join(d["pods"]))'
}

sim_start "$WORK/east" "$WORK/scenario.json" >/dev/null || fail "no simulated cluster east"
# The second cluster reads a pipe from this shell instead of a coprocess (there is one of those).
mkdir -p "$WORK/west"
exec {WEST_FD}> >(exec python3 "$REPO_ROOT/tools/sim-cluster/sim_cluster.py" --scenario "$WORK/scenario.json" \
    --state-dir "$WORK/west" --context west --exit-on-stdin-eof >"$WORK/west/ready" 2>"$WORK/west/stderr")
wait_for 90 grep -q '^READY' "$WORK/west/ready" || fail "no simulated cluster west: $(cat "$WORK/west/stderr")"
# Both contexts in one kubeconfig; east is the current one. The simulated cluster names the cluster
# and user entries after the context.
python3 - "$WORK/east/kubeconfig" "$WORK/west/kubeconfig" >"$WORK/kubeconfig" <<'PY'
import json, sys
east, west = (json.load(open(p)) for p in sys.argv[1:3])
for key in ("clusters", "users", "contexts"):
    east[key] += west[key]
json.dump(east, sys.stdout)
PY
export KUBECONFIG="$WORK/kubeconfig"
xvfb_start || fail "cannot start Xvfb"

# ---------------------------------------------------------------------------------------------
step "start without arguments: the pod list as always"
app_launch "$BIN" "$WORK/app.out" || fail "the window did not come up"
wait_for 90 log_reaches "Loading namespaces in context 'east'" 1 || fail "the current context was not loaded"
type_into "##namespace_filter" "web" || fail "cannot type into the namespace filter"
wait_item "web" >/dev/null || fail "no namespace web listed"
tick "web" || fail "the box of web does not tick"
wait_item "api-0" 60 >/dev/null || fail "the pods of web are not listed"
item_has "Follow a rule" closed || fail "the rule's part of the pod list is not closed at first: $(item_report "Follow a rule")"
item_gone "##rule_labels" || fail "the rule's fields are shown before it is opened"
read -r ox oy <<<"$(window_origin)"
read -r ww wh <<<"$(map_value size)"
shot "$WORK/plain.png"
convert "$WORK/plain.png" -crop "${ww}x${wh}+$ox+$oy" +repage "$OUT/pod-list.png"

step "open 'Follow a rule' and type a selector"
click_item "Follow a rule" || fail "no 'Follow a rule'"
wait_item_state "Follow a rule" open || fail "'Follow a rule' did not open"
# With empty fields the rule takes every pod of the ticked namespace.
wait_item "rule pod api-0" 60 >/dev/null || fail "the rule's list does not show the namespace's pods"
type_into "##rule_labels" "app in web" || fail "cannot type into the label selector"
wait_item "Label selector: unable to parse requirement: found 'web' expected: '('" >/dev/null ||
    fail "no error for a bad selector"
item_has "Follow rule" disabled || fail "'Follow rule' can be clicked with a bad selector"
# Replace the field's text, as a user does: select all, type over it.
chord ctrl a
xdotool type --delay 60 "app=web"
mapfile -t FRONT < <(deployment_pods "$WORK/east")
[ "${#FRONT[@]}" = 2 ] || fail "the deployment has ${#FRONT[@]} pods, expected 2"
wait_item "3 pods match now" >/dev/null || fail "no count of the matched pods: $(item_report 're:pods? match')"
for p in "${FRONT[@]}" solo; do
    item_shown "rule pod $p" || fail "the rule's list lacks $p"
done
wait_item_gone "rule pod api-0" || fail "the list still shows api-0, which app=web leaves out"
shot "$WORK/rule.png"
convert "$WORK/rule.png" -crop "${ww}x${wh}+$ox+$oy" +repage "$OUT/rule-pods.png"

step "follow the rule"
click_item "Follow rule" || fail "cannot click 'Follow rule'"
TITLE="Follow [app=web] in web"
wait_item "$TITLE" 60 >/dev/null || fail "no tab '$TITLE': $(dock_tab_titles | tr '\n' ';')"
for p in "${FRONT[@]}"; do
    wait_item "re:\[$p/nginx seq=[0-9]+" 60 >/dev/null || fail "no line of $p in the table"
done
# One context: the lines carry no context column.
wait_item "Content" >/dev/null || fail "no table header"
context_column && fail "a rule of one context shows the context column"

step "a pod that starts later: its lines come in without a click"
simctl "$WORK/east" POST /sim/pods \
    '{"namespace": "web", "name": "web-late", "labels": {"app": "web"}, "containers": [{"name": "nginx"}]}' >/dev/null
wait_item "re:\[web-late/nginx seq=[0-9]+" 60 >/dev/null || fail "the new pod's lines did not appear in the table"
wait_item "rule pod web-late" >/dev/null || fail "the rule's list does not show the new pod"
shot "$WORK/following.png"
convert "$WORK/following.png" -crop "${ww}x${wh}+$ox+$oy" +repage "$OUT/rule-following.png"

step "the pod's life in the table: rows that name it, each event in its own colour"
# The workload stops first, so that the rows stay where they are while they are read.
simctl "$WORK/east" POST "/sim/rate?rate=0" >/dev/null
simctl "$WORK/east" POST "/sim/crash?namespace=web&pod=web-late&exitCode=137" >/dev/null
CRASHED="re:Container web-late/nginx terminated: OOMKilled \(exit code 137\)$"
wait_item "$CRASHED" 60 >/dev/null || fail "no row for the crash: $(item_report 're:web-late/nginx (started|terminated)')"
simctl "$WORK/east" POST "/sim/delete-pod?namespace=web&pod=web-late&graceSeconds=0" >/dev/null
wait_item "re:Pod web-late deleted$" 60 >/dev/null || fail "no row for the deleted pod: $(item_report 're:web-late')"
shot "$WORK/life.png"
convert "$WORK/life.png" -crop "${ww}x${wh}+$ox+$oy" +repage "$OUT/rule-pod-life.png"
# The pod's rows, from its arrival to its deletion, need not fit in the table at once (at a large
# UI scale they do not): each is brought into view in turn, bottom to top, with Page Up and the
# pointer over the table.
read -r cx cy <<<"$(item_center "Content")"
hover "$cx" $((cy + 200))
show_row() {
    local _
    for _ in $(seq 1 20); do
        wait_for 2 item_shown "$1" && return 0
        xdotool key Prior
    done
    item_shown "$1"
}
# row_colour LABEL R,G,B: the pixels of that colour in the shown row's text, on a fresh screenshot.
row_colour() {
    local x y w h
    read -r x y w h <<<"$(item_rect "$1")" || return 1
    shot "$WORK/row.png"
    pixels bars "$WORK/row.png" "$x" "$y" "$w" "$h" "$2"
}
for check in "re:Pod web-late deleted$|230,70,70" "re:Container web-late/nginx started$|120,170,255" \
             "$CRASHED|240,160,40" "re:Pod web-late added$|80,190,90"; do
    label=${check%|*} colour=${check##*|}
    show_row "$label" || fail "no row $label: $(item_report 're:web-late')"
    n=$(row_colour "$label" "$colour") || fail "cannot read the row $label"
    [ "$n" -ge 20 ] || fail "the row $label is not drawn in $colour ($n pixels of it)"
done
simctl "$WORK/east" POST "/sim/rate?rate=2" >/dev/null
exit_through_menu

# ---------------------------------------------------------------------------------------------
step "the command line opens the view of both contexts by itself"
app_launch "$BIN" "$WORK/app.out" --context east --context west -n web -l app=web ||
    fail "the window did not come up with arguments"
TITLE="Follow [app=web] in web on east, west"
wait_item "$TITLE" 60 >/dev/null || fail "no tab '$TITLE': $(dock_tab_titles | tr '\n' ';')"
wait_for 60 context_column || fail "no context column"
# The pod of the same name in both clusters, as two sources told apart by their context.
wait_for 60 log_reaches "Starting stream for pod/container: solo/main" 2 ||
    fail "solo/main was not followed in both contexts: $(app_log | grep -F 'solo/main' | tail -3)"
for ctx in east west; do
    wait_item "$ctx" 60 >/dev/null || fail "no row of context $ctx"
done
read -r ox oy <<<"$(window_origin)"
shot "$WORK/contexts.png"
convert "$WORK/contexts.png" -crop "${ww}x${wh}+$ox+$oy" +repage "$OUT/rule-contexts.png"
exit_through_menu
echo "rule test: pod list rule, live list, new pod followed, command line with two contexts; screenshots in $OUT"
