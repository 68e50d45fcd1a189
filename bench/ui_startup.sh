#!/usr/bin/env bash
# Start to first frame, seen from outside: the time from launching the program to its first
# drawn frame (the time stamp of its "First frame drawn" log line), beside the same figure of a
# minimal GLFW + GL client built in the project (bench/min_gl_client: the same GL request, one
# cleared frame), on the same Xvfb with Mesa's software GL. Five rounds, the two alternating,
# each with a fresh data directory; medians printed.
# Target: the program's first frame at most 150 ms after the minimal client's.
# Usage: bench/ui_startup.sh [BUILD_DIR] [ROUNDS]   (default: build/release, 5)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD=$(realpath "${1:-$ROOT/build/release}")
ROUNDS=${2:-5}
BIN="$BUILD/varneth"
CLIENT="$BUILD/bench/varneth_min_gl_client"
for f in "$BIN" "$CLIENT"; do
    [ -x "$f" ] || { echo "missing $f: build the release preset first" >&2; exit 1; }
done
source "$ROOT/tests/e2e/xvfb_lib.sh"
WORK=$(mktemp -d)
trap 'xvfb_stop; rm -rf "$WORK"' EXIT
export HOME="$WORK/home" LIBGL_ALWAYS_SOFTWARE=1 GSETTINGS_BACKEND=memory VARNETH_UPDATE_URL=off
export VARNETH_LOG="varneth::ui::shell=info" ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
mkdir -p "$HOME"
xvfb_start

now_ns() { date +%s%N; }
# The log line's UTC time stamp (microseconds) in nanoseconds since the epoch.
first_frame_ns() {
    local line ts
    line=$(grep -h 'First frame drawn' "$1"/varneth/logs/* 2>/dev/null | head -1 | sed 's/\x1b\[[0-9;]*m//g')
    [ -n "$line" ] || return 1
    ts=$(echo "$line" | awk '{print $1}')
    date -d "$ts" +%s%N
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }

client_ms=()
ours_ms=()
own_ms=()
for round in $(seq 1 "$ROUNDS"); do
    start=$(now_ns)
    out=$("$CLIENT")
    client=$(((${out#FIRST_FRAME } - start) / 1000000))
    client_ms+=("$client")

    data="$WORK/data-$round"
    mkdir -p "$data"
    start=$(now_ns)
    XDG_DATA_HOME="$data" "$BIN" >"$WORK/app-$round.out" 2>&1 &
    APP_PID=$!
    if ! wait_for 120 first_frame_ns "$data" >/dev/null; then
        echo "round $round: no first frame logged" >&2
        cat "$WORK/app-$round.out" >&2
        exit 1
    fi
    ours=$((($(first_frame_ns "$data") - start) / 1000000))
    own=$(grep -ho 'First frame drawn [0-9]* ms' "$data"/varneth/logs/* | awk '{print $4}' | head -1)
    steps=$(grep -ho 'First frame drawn [0-9]* ms after start (.*)' "$data"/varneth/logs/* | head -1 | sed 's/.*after start //' || true)
    kill "$APP_PID" 2>/dev/null || true
    wait "$APP_PID" 2>/dev/null || true
    APP_PID=""
    ours_ms+=("$ours")
    own_ms+=("$own")
    echo "round $round: varneth ${ours} ms (its own count from main: ${own} ms); minimal client ${client} ms"
    [ -z "$steps" ] || echo "    steps (ms): $steps"
done

m_ours=$(printf '%s\n' "${ours_ms[@]}" | median)
m_own=$(printf '%s\n' "${own_ms[@]}" | median)
m_client=$(printf '%s\n' "${client_ms[@]}" | median)
echo "binary: $BIN"
echo "start to first frame, median of $ROUNDS: varneth ${m_ours} ms (from main: ${m_own} ms)"
echo "baseline: minimal GLFW + GL client ${m_client} ms"
diff=$((m_ours - m_client))
if [ "$diff" -le 150 ]; then verdict="target met"; else verdict="target NOT met"; fi
echo "result: varneth - client = ${diff} ms (target <= 150 ms): $verdict"
