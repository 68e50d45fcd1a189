#!/usr/bin/env bash
# Idle CPU of the running window over 10 s, and the time from start to the first frame, under
# Xvfb with Mesa's software GL. Baselines from the same run: the CPU Xvfb itself uses over the
# same 10 s, and the start of a minimal GL client (glxinfo -B).
# Usage: bench/ui_window_idle.sh [VARNETH_BINARY]   (default: build/release/varneth)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN=$(realpath "${1:-$ROOT/build/release/varneth}")
source "$ROOT/tests/e2e/xvfb_lib.sh"
WORK=$(mktemp -d)
trap 'xvfb_stop; rm -rf "$WORK"' EXIT
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data" LIBGL_ALWAYS_SOFTWARE=1 GSETTINGS_BACKEND=memory
# The idle figure must not include an update check reaching outside this machine.
export VARNETH_UPDATE_URL=off
export VARNETH_LOG="varneth::ui::shell=info" ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
mkdir -p "$HOME"
TCK=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

xvfb_start

glx_start=$(date +%s%N)
glxinfo -B >/dev/null 2>&1 || true
glx_ms=$((($(date +%s%N) - glx_start) / 1000000))

start=$(date +%s%N)
"$BIN" >"$WORK/app.out" 2>&1 &
APP_PID=$!
wait_for 120 has_app_window
mapped_ms=$((($(date +%s%N) - start) / 1000000))
wait_for 60 bash -c "grep -hq 'First frame drawn' '$XDG_DATA_HOME'/varneth/logs/* 2>/dev/null"
first_ms=$(grep -ho 'First frame drawn [0-9]* ms' "$XDG_DATA_HOME"/varneth/logs/* | awk '{print $4}' | head -1)

sleep 3  # let start-up settle (the first frames, the font texture upload)
a0=$(cpu_ticks "$APP_PID")
x0=$(cpu_ticks "$XVFB_PID")
sleep 10
a1=$(cpu_ticks "$APP_PID")
x1=$(cpu_ticks "$XVFB_PID")

pct() { awk -v t="$1" -v hz="$TCK" 'BEGIN { printf "%.2f", 100 * t / hz / 10 }'; }
echo "binary: $BIN"
echo "idle CPU over 10 s: varneth $(pct $((a1 - a0)))% of a core ($((a1 - a0)) ticks of 1/$TCK s); baseline Xvfb $(pct $((x1 - x0)))%"
echo "start to first frame: ${first_ms} ms (logged by the program); window mapped after ${mapped_ms} ms (seen from outside)"
echo "baseline: glxinfo -B (a minimal GL client) ${glx_ms} ms"
