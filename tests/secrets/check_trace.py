#!/usr/bin/env python3
"""Checks the diagnostic logs and standard errors that the integration test processes wrote at
trace level (tests/secrets/traced.sh, one directory per process under DIR): none of the
credentials the fixtures handed out (recorded by the fixtures themselves) may appear in them.

Usage: check_trace.py --dir DIR
"""
import re
import shutil
import sys
from pathlib import Path

# A whole run of the integration program has far more processes than this; fewer means a
# selection of tests (ctest -R), where the coverage minimums below say nothing.
FULL_RUN_PROCESSES = 30


def fail(message):
    print(f"secrets.trace: FAIL: {message}")
    sys.exit(1)


def read(path):
    return path.read_text("utf-8", "replace") if path.exists() else ""


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "--dir":
        fail(__doc__)
    root = Path(sys.argv[2])
    runs = sorted(root.glob("run.*")) if root.is_dir() else []
    if not runs:
        fail(f"no integration test process wrote into {root}")

    log_parts, stderr_parts, secrets = [], [], set()
    for run in runs:
        for p in sorted((run / "data" / "varneth" / "logs").glob("varneth.log.*")):
            log_parts.append(read(p))
        stderr_parts.append(read(run / "stderr"))
        secrets |= {s for s in read(run / "secrets").splitlines() if s}
    log = "".join(log_parts)
    stderr = "".join(stderr_parts)
    # Short values could match by chance and say nothing.
    secrets = {s for s in secrets if len(s) >= 8}

    # The check must be able to fail: the logs hold the trace of the requests, and the fixtures
    # recorded their credentials.
    if not log:
        fail(f"no diagnostic log was written by {len(runs)} processes")
    requests = re.findall(r" TRACE .*Transfer \d+: GET https?://\S+", log)
    if len(runs) >= FULL_RUN_PROCESSES:
        if len(requests) < 20:
            fail(f"only {len(requests)} request lines at trace level in the logs")
        for path in ("/api/v1/namespaces", "/pods/", "/log?container="):
            if not any(path in r for r in requests):
                fail(f"no traced request for a path with {path!r}")
        if len(secrets) < 5:
            fail(f"only {len(secrets)} credentials recorded: {sorted(secrets)}")
    else:
        print(f"secrets.trace: {len(runs)} processes (a selection of tests): the coverage "
              "minimums of a whole run are not applied")

    leaks = []
    for name, text in (("a diagnostic log", log), ("standard error", stderr)):
        for s in sorted(secrets):
            if s in text:
                leaks.append(f"{name} holds a credential ({s[:4]}…, {len(s)} characters)")
        for m in re.finditer(r"(?i)authorization\s*[:=]\s*\S+", text):
            leaks.append(f"{name} holds an Authorization value: {m.group(0)[:40]}")
        if "PRIVATE KEY" in text:
            leaks.append(f"{name} holds a private key")
    if leaks:
        unique = list(dict.fromkeys(leaks))
        fail("\n  ".join([""] + unique[:20] + ([f"... {len(unique) - 20} more"] if len(unique) > 20 else [])) +
             f"\n(the processes' files are kept in {root})")
    print(f"secrets.trace: {len(runs)} processes, {len(requests)} traced requests, "
          f"{len(log.splitlines())} log lines, {len(stderr.splitlines())} lines of standard error "
          f"checked against {len(secrets)} credentials: none found")
    # Trace-level logs are large; a clean result needs none of them.
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
