# shellcheck shell=bash
# Helpers for the window tests that run the program against the simulated cluster. Source it
# after xvfb_lib.sh. Every wait polls for an effect with a deadline.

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

# The program's diagnostic log (VARNETH_LOG=info), all days.
app_log() { cat "$XDG_DATA_HOME"/varneth/logs/varneth.log.* 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g'; }
# log_count TEXT: lines of the diagnostic log holding TEXT (fixed string).
log_count() { app_log | grep -cF -- "$1" || true; }
# log_reaches TEXT N: the diagnostic log holds TEXT on at least N lines.
log_reaches() { [ "$(log_count "$1")" -ge "$2" ]; }

# ocr_locate FILE X Y W H WORD -> "x y", the screen centre of the first word of the region that
# holds WORD; fails when none does.
ocr_locate() {
    local f
    f=$(mktemp --suffix=.png)
    convert "$1" -crop "$4x$5+$2+$3" +repage -colorspace Gray -resize 300% "$f"
    tesseract "$f" - tsv 2>/dev/null |
        awk -F'\t' -v w="$6" -v x0="$2" -v y0="$3" \
            'NR > 1 && index($12, w) { printf "%d %d\n", x0 + ($7 + $9 / 2) / 3, y0 + ($8 + $10 / 2) / 3; found = 1; exit }
             END { exit !found }'
    local status=$?
    rm -f "$f"
    return $status
}

pixels() { python3 "$E2E_DIR/pixels.py" "$@"; }

# chord MOD KEY: held long enough for the program to see the modifier down in a frame of its own
# (it draws only on input, so a burst of events can all land in one frame).
chord() {
    xdotool keydown "$1"
    sleep 0.3
    xdotool keydown "$2"
    sleep 0.3
    xdotool keyup "$2"
    sleep 0.3
    xdotool keyup "$1"
}
