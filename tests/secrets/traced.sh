#!/usr/bin/env bash
# Runs one process of the integration test program with the diagnostic log at trace level, in a
# directory of its own under DIR: the log (XDG_DATA_HOME), the credentials the fixtures hand out
# (VARNETH_TEST_SECRETS_FILE) and a copy of standard error. `check_trace.py --dir DIR` then reads
# every process's files. Listing the tests runs the program as it is.
# Usage: traced.sh DIR PROGRAM [ARGS...]
set -u
dir=$1
shift
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
mkdir -p "$dir"
run=$(mktemp -d "$dir/run.XXXXXX")
export VARNETH_LOG=trace XDG_DATA_HOME="$run/data" VARNETH_TEST_SECRETS_FILE="$run/secrets"
exec "$@" 2> >(tee "$run/stderr" >&2)
