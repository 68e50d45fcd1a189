#!/usr/bin/env bash
# Tests of the simulated cluster: generator and timeline units, the HTTPS API
# and its faults, and fidelity checks with the real kubectl.
set -u
cd "$(dirname "$0")"
exec python3 run_all.py "$@"
