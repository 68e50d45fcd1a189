#!/usr/bin/env bash
# The program's command line as a shell meets it: --help and --version print and end with 0, a
# bad argument or an unknown context ends with 2 and one clear message on standard error, and in
# none of these cases is a window opened (there is no display to open one on).
# Usage: command_line_test.sh VARNETH_BINARY
set -euo pipefail
BIN=$(realpath "$1")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export XDG_DATA_HOME="$WORK/data"
cat >"$WORK/kubeconfig" <<'YAML'
{"apiVersion": "v1", "kind": "Config", "current-context": "dev",
 "clusters": [{"name": "c", "cluster": {"server": "https://127.0.0.1:1"}}],
 "users": [{"name": "u", "user": {"token": "t"}}],
 "contexts": [{"name": "dev", "context": {"cluster": "c", "user": "u", "namespace": "team-a"}}]}
YAML
export KUBECONFIG="$WORK/kubeconfig"

# run EXPECTED_STATUS ARGS... : runs without a display; leaves stdout and stderr in files.
run() {
    local want=$1 status=0
    shift
    env -u DISPLAY -u WAYLAND_DISPLAY "$BIN" "$@" >"$WORK/out" 2>"$WORK/err" </dev/null || status=$?
    [ "$status" = "$want" ] || fail "varneth $* ended with $status, expected $want; stderr: $(cat "$WORK/err")"
}

run 0 --help
grep -q '^Usage: varneth \[OPTION\]... \[POD_RE\]' "$WORK/out" || fail "--help: $(head -1 "$WORK/out")"
[ ! -s "$WORK/err" ] || fail "--help wrote to stderr"
run 0 --version
grep -qx 'varneth [0-9]*\.[0-9]*\.[0-9]*' "$WORK/out" || fail "--version: $(cat "$WORK/out")"

while IFS='|' read -r args message; do
    # shellcheck disable=SC2086
    run 2 $args
    grep -qF "varneth: $message" "$WORK/err" || fail "varneth $args: got '$(head -1 "$WORK/err")', expected '$message'"
    grep -qF "Try 'varneth --help'" "$WORK/err" || fail "varneth $args: no hint at --help"
    [ ! -s "$WORK/out" ] || fail "varneth $args wrote to stdout"
    grep -q "Failed to run" "$WORK/err" && fail "varneth $args tried to open a window"
done <<'CASES'
--frobnicate|unknown option '--frobnicate'
-n|option -n/--namespace needs a value
--since 1x|option --since: '1x' is not a duration
-l a=b=c|bad label selector 'a=b=c'
-A -n shop|-A/--all-namespaces and -n/--namespace cannot be given together
--context prod web|context 'prod' is not in the kubeconfig
CASES

# The kubeconfig is only read when a view is asked for; an unreadable one is an error then.
echo '{not yaml' >"$WORK/broken"
KUBECONFIG="$WORK/broken" run 2 -l app=web
grep -qF "varneth: Failed to load kubeconfig" "$WORK/err" || fail "broken kubeconfig: $(cat "$WORK/err")"
echo "command line: --help, --version and 7 bad argument sets checked"
