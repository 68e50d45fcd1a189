#!/usr/bin/env bash
# scripts/demo under Xvfb: the program comes up on the demo cluster through a kubeconfig of the
# demo's own (KUBECONFIG; the home directory is left without a .kube), lists the demo's
# namespaces, and however the program or the script ends, no cluster process is left behind.
# Usage: demo_test.sh VARNETH_BINARY OUT_DIR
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
DEMO_PID=""
cleanup() {
    [ -z "$DEMO_PID" ] || kill "$DEMO_PID" 2>/dev/null || true
    xvfb_stop
    rm -rf "$WORK"
}
trap cleanup EXIT
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data"
mkdir -p "$HOME"
unset KUBECONFIG
export LIBGL_ALWAYS_SOFTWARE=1 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 VARNETH_LOG=info
# The update check stays off: these tests reach nothing beyond the loopback address.
export VARNETH_UPDATE_URL=off
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"

fail() {
    echo "FAIL: $*" >&2
    if [ -n "${DISPLAY:-}" ]; then shot "$OUT/failure.png" 2>/dev/null || true; fi
    cp "$WORK"/demo-*.out "$OUT/" 2>/dev/null || true
    app_log >"$OUT/diagnostic.log" 2>/dev/null || true
    tail -n 30 "$WORK"/demo-*.out >&2 2>/dev/null || true
    exit 1
}

# The program started by the script: its child running the binary.
program_of() {
    local p
    for p in $(pgrep -P "$1" || true); do
        if [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$BIN" ]; then echo "$p"; return 0; fi
    done
    return 1
}
no_process_uses() { ! pgrep -f -- "$1" >/dev/null; }

namespaces_listed() {
    local x y w h
    read -r x y w h <<<"$(item_rect "monitoring")"
    [ -n "$h" ] || return 1
    shot "$WORK/ns.png"
    ocr_box "$WORK/ns.png" "$x" "$y" "$w" "$h" 4 | grep -q "monitoring"
}

xvfb_start || fail "cannot start Xvfb"

# How the demo ends | the script's exit status
CASES=(
    "exit-menu 0"
    "program-killed 137"
    "script-terminated 143"
)
for c in "${CASES[@]}"; do
    read -r how want_status <<<"$c"
    echo "--- $how"
    state="$WORK/state-$how"
    rm -f "$VARNETH_ITEM_MAP"
    VARNETH_SKIP_BUILD=1 VARNETH_BIN="$BIN" VARNETH_DEMO_STATE="$state" \
        bash "$REPO_ROOT/scripts/demo" >"$WORK/demo-$how.out" 2>&1 &
    DEMO_PID=$!
    wait_for 90 has_app_window || fail "$how: no window"
    app_ready || fail "$how: the window does not draw"
    app=$(program_of "$DEMO_PID") || fail "$how: the script runs no $BIN"
    sim=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["pid"])' "$state/info.json") ||
        fail "$how: no cluster state in $state"
    kill -0 "$sim" || fail "$how: the cluster is not running"
    tr '\0' '\n' <"/proc/$app/environ" | grep -qx "KUBECONFIG=$state/kubeconfig" ||
        fail "$how: the program does not read the demo's kubeconfig"
    wait_for 60 namespaces_listed || fail "$how: the demo's namespaces are not listed"
    grep -q "demo: simulated cluster ready" "$WORK/demo-$how.out" || fail "$how: the script did not report the cluster"

    case "$how" in
        exit-menu)
            choose_exit || fail "no File > Exit"
            wait_for 20 gone "$app" || fail "File > Exit did not end the program" ;;
        program-killed) kill -KILL "$app" ;;
        script-terminated) kill -TERM "$DEMO_PID" ;;
    esac
    wait_for 30 gone "$DEMO_PID" || fail "$how: the script did not end"
    status=0
    wait "$DEMO_PID" || status=$?
    DEMO_PID=""
    [ "$status" = "$want_status" ] || fail "$how: the script ended with status $status, expected $want_status"
    wait_for 20 gone "$app" || fail "$how: the program outlived the script"
    wait_for 20 gone "$sim" || fail "$how: the cluster (pid $sim) outlived the program"
    wait_for 20 no_process_uses "$state" || fail "$how: processes left: $(pgrep -af -- "$state")"
    echo "$how: script status $status, program and cluster gone"
done
[ ! -e "$HOME/.kube" ] || fail "the demo created $HOME/.kube"
echo "demo ok"
