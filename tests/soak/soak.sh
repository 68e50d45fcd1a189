#!/usr/bin/env bash
# Load and soak run of the real program under Xvfb against the simulated cluster (loopback only):
# 50 pods x 3 containers stream at a combined RATE lines per second for DURATION seconds into one
# log view, chosen with X input like a user would (context, "All" namespaces, the pod list's
# select-all box, "Load logs"). Afterwards:
#   - every line the server sent is in the program once, in order: the view is saved with "💾"
#     through the real GTK dialog (with time stamps), and the file is checked per container
#     against the sequence ranges of /sim/sent, and as a whole for time order;
#   - resident memory grew with the stored lines (bytes per stored line, from VmRSS);
#   - the window kept drawing: the program's DEBUG line "Frames: N in S s, slowest X ms";
#   - closing the tab ended the view's threads and gave its memory back.
# Prints its figures; exits non-zero when a check fails.
#
# Usage: soak.sh --duration SECONDS --rate LINES_PER_S --binary PATH [--out DIR]
#                [--max-frame-ms MS] [--max-bytes-per-line N] [--min-released PERCENT]
#                [--max-lag SECONDS]
set -euo pipefail
# Read whole before running, so that an edit of this file cannot change a run in progress.
{

DURATION=120
RATE=20000
BIN=""
OUT=""
MAX_FRAME_MS=1000
MAX_BYTES_PER_LINE=0   # 0: report only
MIN_RELEASED=80        # percent of the memory the lines took that closing the view must give back
MAX_LAG=600            # seconds the program may take, after the workload, to handle what arrived
while [ $# -gt 0 ]; do
    case "$1" in
        --duration) DURATION=$2; shift 2 ;;
        --rate) RATE=$2; shift 2 ;;
        --binary) BIN=$2; shift 2 ;;
        --out) OUT=$2; shift 2 ;;
        --max-frame-ms) MAX_FRAME_MS=$2; shift 2 ;;
        --max-bytes-per-line) MAX_BYTES_PER_LINE=$2; shift 2 ;;
        --min-released) MIN_RELEASED=$2; shift 2 ;;
        --max-lag) MAX_LAG=$2; shift 2 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
[ -n "$BIN" ] || { echo "usage: soak.sh --duration SECONDS --rate LINES_PER_S --binary PATH" >&2; exit 2; }
BIN=$(realpath "$BIN")
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
# shellcheck source=../e2e/xvfb_lib.sh
source "$ROOT/tests/e2e/xvfb_lib.sh"
# shellcheck source=../e2e/road_lib.sh
source "$ROOT/tests/e2e/road_lib.sh"

PODS=50
CONTAINERS=$((PODS * 3))
WORK=$(mktemp -d)
OUT=${OUT:-${TMPDIR:-/tmp}/varneth-soak}
mkdir -p "$OUT"
SIM_PID=""
SIM_IN=""

cleanup() {
    set +e
    xvfb_stop
    if [ -n "$SIM_IN" ]; then exec {SIM_IN}>&-; fi
    if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then
        kill "$SIM_PID" 2>/dev/null
        wait "$SIM_PID" 2>/dev/null
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

FAILED=0
say() { echo "[$SECONDS s] $*"; }
fail() {
    echo "FAIL: $*" >&2
    FAILED=1
}
die() {
    echo "FAIL: $*" >&2
    if [ -n "${DISPLAY:-}" ]; then shot "$OUT/failure.png" 2>/dev/null || true; fi
    echo "--- program output (last lines)" >&2
    tail -n 20 "$WORK/app.out" >&2 2>/dev/null || true
    exit 1
}

export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data"
mkdir -p "$HOME"
export LIBGL_ALWAYS_SOFTWARE=1 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 VARNETH_UPDATE_URL=off
# INFO for the stream and export lines, DEBUG for the window's frame summaries.
export VARNETH_LOG="info,varneth::ui::shell=debug"
# Under AddressSanitizer freed memory waits in a quarantine of 256 MB and is handed back to the
# system only on request; a small quarantine and a periodic release let the resident size show
# what the program frees. (A build without it ignores these.)
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0:quarantine_size_mb=16:allocator_release_to_os_interval_ms=500"
LOGDIR="$XDG_DATA_HOME/varneth/logs"

# ---- the simulated cluster: the load layout at RATE / 150 per container, quiet until loaded
python3 - "$ROOT/tools/sim-cluster/scenarios/load.json" "$WORK/soak.json" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))
s["name"] = "soak"
# No lines until the view is open: the workload starts through /sim/rate, so it is exactly
# DURATION seconds at RATE, not a backlog fetched at once.
s["defaults"] = {"rate": 0, "history": 20, "format": "text"}
json.dump(s, open(sys.argv[2], "w"))
EOF
mkfifo "$WORK/sim.in"
python3 "$ROOT/tools/sim-cluster/sim_cluster.py" --scenario "$WORK/soak.json" --state-dir "$WORK/sim" \
    --exit-on-stdin-eof <"$WORK/sim.in" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
exec {SIM_IN}>"$WORK/sim.in"
wait_for 60 grep -q '^READY ' "$WORK/sim.out" || die "the simulated cluster did not start: $(cat "$WORK/sim.err")"
READY=$(head -n 1 "$WORK/sim.out")
ready_value() { echo "$READY" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
PORT=$(ready_value port)
CA=$(ready_value ca)
CONTEXT=$(ready_value context)
export KUBECONFIG
KUBECONFIG=$(ready_value kubeconfig)
sim() { curl -sS --fail --max-time 20 --cacert "$CA" "$@"; }
sim_get() { sim "https://127.0.0.1:$PORT$1"; }
sim_post() { sim -X POST -d '{}' "https://127.0.0.1:$PORT$1" >/dev/null; }
# Sum of lines sent and the number of open follow responses.
sent_summary() {
    sim_get /sim/sent | python3 -c '
import json, sys
rs = json.load(sys.stdin)
print(sum(r["lines"] for r in rs), sum(1 for r in rs if r["end"] == "open" and r["follow"]))'
}

# ---- process figures
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$APP_PID/status"; }
thread_ids() { ls "/proc/$APP_PID/task" | sort -n; }
thread_count() { ls "/proc/$APP_PID/task" | wc -l; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$APP_PID/stat"; }
# Waits until the program used less than 3 ticks of CPU in a second, at most $1 seconds.
wait_idle() {
    local end=$((SECONDS + $1)) a b
    while [ $SECONDS -lt $end ]; do
        a=$(cpu_ticks)
        sleep 1
        b=$(cpu_ticks)
        [ $((b - a)) -lt 3 ] && return 0
    done
    return 1
}

# The program's diagnostic log (one file per UTC day; a run may cross midnight).
log_text() { cat "$LOGDIR"/varneth.log.* 2>/dev/null || true; }
log_has() { log_text | grep -q -- "$1"; }

# ---- the program
xvfb_start || die "cannot start Xvfb"
app_launch "$BIN" "$WORK/app.out" || die "the window did not come up"
wait_for 60 log_has "First frame drawn" || die "no first frame"
say "window up (pid $APP_PID, display $DISPLAY)"

# listed PATH_REGEX: the server answered a request for that path with 200.
listed() {
    sim_get "/sim/requests?since=0" | python3 -c '
import json, re, sys
sys.exit(0 if any(re.fullmatch(sys.argv[1], r["path"]) and r["status"] == 200 for r in json.load(sys.stdin)) else 1)' "$1"
}

# Context: open the selector and pick the simulated cluster's (the only) context.
choose_context "$CONTEXT" || die "cannot choose the context $CONTEXT"
# Namespaces: "All", once the list is there.
wait_for 60 listed "/api/v1/namespaces" || die "the namespaces were never listed"
tick "All" || die "the box of All does not tick"
wait_for 60 listed "/api/v1/(namespaces/)?/?pods" || die "the pods of all namespaces were never listed"
wait_item "Pod" 60 >/dev/null || die "the pod list is not shown"
RSS0=$(rss_kb)
mapfile -t TIDS0 < <(thread_ids)
T0=${#TIDS0[@]}
# The pod list's select-all box, then "Load logs".
tick "##select_all" || die "the select-all box does not tick"
load_logs || die "Load logs cannot be clicked"

# Every container's follow stream open, then the workload starts.
opened=0
for _ in $(seq 1 120); do
    read -r _lines opened < <(sent_summary)
    [ "$opened" -ge "$CONTAINERS" ] && break
    sleep 0.5
done
[ "$opened" -ge "$CONTAINERS" ] || die "only $opened of $CONTAINERS follow streams opened"
say "view open: $opened follow streams; threads $T0 before -> $(thread_count)"

PER_CONTAINER=$(python3 -c "print($RATE / $CONTAINERS)")
read -r SENT_START _open < <(sent_summary)
FRAMES_FROM=$(log_text | wc -l)
sim_post "/sim/rate?rate=$PER_CONTAINER"
START=$SECONDS
say "workload: $CONTAINERS containers x $PER_CONTAINER lines/s = $RATE lines/s for $DURATION s"
# Samples: seconds, lines sent, RSS kB, threads.
: >"$WORK/samples"
while [ $((SECONDS - START)) -lt "$DURATION" ]; do
    sleep $((DURATION - (SECONDS - START) < 5 ? DURATION - (SECONDS - START) : 5))
    read -r sent _open < <(sent_summary)
    echo "$((SECONDS - START)) $sent $(rss_kb) $(thread_count)" >>"$WORK/samples"
done
sim_post "/sim/rate?rate=0"
ELAPSED=$((SECONDS - START))
sleep 2
read -r SENT_TOTAL _open < <(sent_summary)
# The program has handled everything when it stops using the CPU; on a loaded machine it may
# still be working through what arrived, which is reported as its lag.
STOPPED=$SECONDS
# The lines must all be in before saving: the save reads the store in chunks, and a late line
# inserted in the middle meanwhile would shift rows between two chunks.
wait_idle "$MAX_LAG" || fail "the program still busy $MAX_LAG s after the workload stopped"
CAUGHT_UP=$((SECONDS - STOPPED))
RSS_END=$(rss_kb)
T_END=$(thread_count)
FRAMES_UNTIL=$(log_text | wc -l)
say "workload handled"

# ---- save the view through "💾" with time stamps, through the real GTK dialog
click_item "⚙" || die "no ⚙ in the log view"
tick "Show timestamp" || die "the box of Show timestamp does not tick"
# A click outside the column menu closes it: on the pod view's tab, which is already in front.
click_item "Pods" || die "no Pods tab"
wait_item_gone "Show timestamp" || die "the column menu did not close"
EXPORT="$WORK/export.log"
save_log "$EXPORT" || die "saving through the Save File dialog failed"
wait_for 600 log_has "Done saving to file" || die "the export did not finish"
SAVED_N=$(log_text | sed -n 's/.*Saving \([0-9]*\) lines to file.*/\1/p' | tail -n 1)

# ---- close the view's tab
wait_idle 60 || true
RSS_OPEN=$(rss_kb)
T_OPEN=$(thread_count)
say "saved"
LOG_TAB=$(dock_tab_titles | grep -vx -e Context -e Pods -e "Saved searches" -e Logs | head -n 1 || true)
[ -n "$LOG_TAB" ] || die "no log tab in the dock: $(dock_tab_titles | tr '\n' ';')"
close_tab "$LOG_TAB" || fail "the log tab did not close"
# The single log view gives way to the logs placeholder.
wait_for 30 log_has "Closing stream" || fail "the view's stream did not close"
# Threads that ended, and memory handed back once the worker is gone.
wait_for 30 bash -c "[ \$(ls /proc/$APP_PID/task | wc -l) -le $((T_OPEN - 1)) ]" || true
sleep 3
wait_idle 30 || true
RSS_CLOSED=$(rss_kb)
mapfile -t TIDS_CLOSED < <(thread_ids)
T_CLOSED=${#TIDS_CLOSED[@]}
: >"$WORK/new_threads"
for tid in "${TIDS_CLOSED[@]}"; do
    printf '%s\n' "${TIDS0[@]}" | grep -qx "$tid" && continue
    cat "/proc/$APP_PID/task/$tid/comm" >>"$WORK/new_threads" 2>/dev/null || true
done
say "view closed"

# ---- leave through File > Exit
exit_through_menu || true

# ---- figures and checks
sim_get /sim/sent >"$WORK/sent.json"
log_text >"$OUT/varneth.log"
export EXPORT SAVED_N SENT_START SENT_TOTAL FRAMES_FROM CAUGHT_UP ELAPSED RATE CONTAINERS RSS0 RSS_END RSS_OPEN RSS_CLOSED T0 T_END T_OPEN T_CLOSED \
    MAX_FRAME_MS MAX_BYTES_PER_LINE MIN_RELEASED FRAMES_UNTIL WORK OUT
python3 - <<'EOF' >"$WORK/report" || FAILED=1
import json, os, re, sys
from datetime import datetime, timezone

E = os.environ
def num(name):
    return int(E[name])
export, sent_path, samples_path = E["EXPORT"], E["WORK"] + "/sent.json", E["WORK"] + "/samples"
log_path, frames_until = E["OUT"] + "/varneth.log", num("FRAMES_UNTIL")
ok = True
def check(cond, msg):
    global ok
    if not cond:
        ok = False
        print("FAIL: " + msg)

# Per container: the union of the sequence ranges the server sent (reconnections resend nothing
# the program must show twice).
sent = {}
for r in json.load(open(sent_path)):
    if r["previous"] or r["firstSeq"] is None:
        continue
    key = r["pod"] + "/" + r["container"]
    lo, hi = sent.get(key, (r["firstSeq"], r["lastSeq"]))
    sent[key] = (min(lo, r["firstSeq"]), max(hi, r["lastSeq"]))
total_sent = sum(hi - lo + 1 for lo, hi in sent.values())

tag = re.compile(r'([^\s/\[\]"]+)/([^\s/\[\]"]+)( prev)? seq=(\d+)')
stamp = re.compile(r'^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(\.\d+)? UTC\t')
seqs = {}
lines = 0
untagged = 0
unordered = 0
last_t = None
with open(export, "rb") as f:
    for raw in f:
        lines += 1
        text = raw.decode("utf-8", "replace")
        m = stamp.match(text)
        if not m:
            untagged += 1
            continue
        frac = (m.group(2) or ".0")[1:]
        t = (int(datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S").replace(tzinfo=timezone.utc).timestamp())
             * 10**9 + int(frac.ljust(9, "0")))
        if last_t is not None and t < last_t:
            unordered += 1
        last_t = t
        g = tag.search(text)
        if not g:
            untagged += 1
            continue
        seqs.setdefault(g.group(1) + "/" + g.group(2), []).append(int(g.group(4)))

lost = dup = misordered = 0
for key, (lo, hi) in sent.items():
    got = seqs.get(key, [])
    have = set(got)
    lost += sum(1 for s in range(lo, hi + 1) if s not in have)
    dup += len(got) - len(have)
    misordered += sum(1 for a, b in zip(got, got[1:]) if b < a)
extra = sum(len(v) for k, v in seqs.items() if k not in sent)

print(f"lines sent by the server: {total_sent} over {len(sent)} containers")
print(f"lines saved by the program: {lines} (its log: {E['SAVED_N']} lines to save)")
print(f"lost: {lost}, duplicated: {dup}, misordered within a container: {misordered}, "
      f"not from the server: {extra}, without time stamp or tag: {untagged}, out of time order: {unordered}")
check(len(sent) == num("CONTAINERS"), f"{len(sent)} containers sent lines, expected {E['CONTAINERS']}")
check(lines == total_sent and lost == 0 and dup == 0 and misordered == 0 and extra == 0
      and untagged == 0 and unordered == 0, "the saved lines differ from what the server sent")
check(str(lines) == E["SAVED_N"], "the file holds a different number of lines than the program saved")

streamed = num("SENT_TOTAL") - num("SENT_START")
rate = streamed / max(1, num("ELAPSED"))
print(f"workload: {streamed} lines in {E['ELAPSED']} s = {rate:.0f} lines/s (asked: {E['RATE']}), "
      f"after {E['SENT_START']} history lines; the program was idle again {E['CAUGHT_UP']} s after it ended")

# Memory: growth per stored line at the end, and in the first and second half of the run.
rss0, rss_end, rss_open, rss_closed = num("RSS0"), num("RSS_END"), num("RSS_OPEN"), num("RSS_CLOSED")
samples = [tuple(map(int, l.split())) for l in open(samples_path) if l.strip()]
# Measured once every line was in, so the saved lines are the stored ones.
per_line = (rss_end - rss0) * 1024 / max(1, lines)
print(f"memory: VmRSS {rss0/1024:.1f} MiB before loading, {rss_end/1024:.1f} MiB with {lines} lines stored "
      f"= {per_line:.0f} bytes per stored line")
if len(samples) >= 4:
    mid = samples[len(samples) // 2]
    first = (mid[2] - rss0) * 1024 / max(1, mid[1])
    second = (samples[-1][2] - mid[2]) * 1024 / max(1, samples[-1][1] - mid[1])
    print(f"  growth per line sent: first half {first:.0f} bytes, second half {second:.0f} bytes")
    check(second <= max(2 * first, 1.5 * per_line) + 64,
          "memory grows faster in the second half of the run than the lines do")
print("  samples (s, lines sent, VmRSS kB, threads): " + "; ".join(" ".join(map(str, s)) for s in samples))
if num("MAX_BYTES_PER_LINE") > 0:
    check(per_line <= num("MAX_BYTES_PER_LINE"), f"{per_line:.0f} bytes per line, limit {E['MAX_BYTES_PER_LINE']}")

# Frames while the workload ran and was handled (start-up comes before, and the save dialog,
# which blocks the window on purpose, after).
summaries = []
with open(log_path, errors="replace") as f:
    for i, l in enumerate(f):
        if i < num("FRAMES_FROM"):
            continue
        if i >= frames_until:
            break
        m = re.search(r"Frames: (\d+) in ([\d.]+) s, slowest ([\d.]+) ms", l)
        if m:
            summaries.append((int(m.group(1)), float(m.group(2)), float(m.group(3))))
if summaries:
    slowest = max(s[2] for s in summaries)
    longest = max(s[1] for s in summaries)
    frames = sum(s[0] for s in summaries)
    print(f"frames: {frames} in {len(summaries)} summaries, slowest frame {slowest:.1f} ms, "
          f"longest summary interval {longest:.1f} s")
    check(slowest <= num("MAX_FRAME_MS"), f"a frame took {slowest:.1f} ms (limit {E['MAX_FRAME_MS']} ms)")
    check(len(summaries) >= max(1, num("ELAPSED") // 10), "the window drew too few frames while lines streamed in")
else:
    check(False, "no frame summaries in the program's log")

new_threads = [l.strip() for l in open(E["WORK"] + "/new_threads") if l.strip()]
released = (rss_open - rss_closed) / max(1, rss_end - rss0) * 100
print(f"threads: {E['T0']} before loading, {E['T_END']} with the view open, {E['T_OPEN']} after saving, "
      f"{E['T_CLOSED']} after closing; started since loading and still running: {new_threads}")
print(f"closing: VmRSS {rss_open/1024:.1f} MiB -> {rss_closed/1024:.1f} MiB "
      f"(gave back {released:.0f} % of what the lines took; {rss_closed/1024 - rss0/1024:+.1f} MiB against before loading)")
check(released >= num("MIN_RELEASED"), f"closing gave back {released:.0f} % of the lines' memory (want >= {E['MIN_RELEASED']} %)")
# The save dialog starts GLib's own service threads, which live as long as the process.
glib = re.compile(r"^(gmain|gdbus|dconf worker|pool-.*|gvfs.*|gsignal)$")
others = [n for n in new_threads if not glib.match(n)]
check(not others, f"threads started with the view still run after it closed: {others}")
check(num("T_CLOSED") <= num("T_OPEN") - 1, "closing the view ended no thread")
sys.exit(0 if ok else 1)
EOF
cat "$WORK/report"
cp "$WORK/samples" "$OUT/samples.txt"
if [ "$FAILED" != 0 ]; then
    echo "soak: FAILED (screenshots and the program's log in $OUT)"
    exit 1
fi
echo "soak: ok"
exit 0
}
