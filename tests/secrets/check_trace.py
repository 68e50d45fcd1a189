#!/usr/bin/env python3
"""Runs the integration test program with VARNETH_LOG=trace and a diagnostic log of its own, then
checks that none of the credentials the fixtures handed out (recorded by the fixtures themselves
in VARNETH_TEST_SECRETS_FILE) appears in the log or on standard error.

Usage: check_trace.py INTEGRATION_TEST_PROGRAM [gtest arguments...]
"""
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path


def fail(message):
    print(f"secrets.trace: FAIL: {message}")
    sys.exit(1)


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="varneth-secrets-") as work:
        work = Path(work)
        secrets_file = work / "secrets"
        env = dict(os.environ, XDG_DATA_HOME=str(work / "data"), VARNETH_LOG="trace",
                   VARNETH_TEST_SECRETS_FILE=str(secrets_file))
        run = subprocess.run([program, *sys.argv[2:]], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        stderr = run.stderr.decode("utf-8", "replace")
        summary = [l for l in run.stdout.decode("utf-8", "replace").splitlines()
                   if l.startswith("[  PASSED  ]") or l.startswith("[  FAILED  ]")]
        print(f"integration program exit code {run.returncode}; " + "; ".join(summary[:6]))

        logs = sorted((work / "data" / "varneth" / "logs").glob("varneth.log.*"))
        log = "".join(p.read_text("utf-8", "replace") for p in logs)

        # The check must be able to fail: the log holds the trace of the requests, and the
        # fixtures recorded their credentials.
        if not log:
            fail(f"no diagnostic log was written (files: {[str(p) for p in logs]})")
        requests = re.findall(r" TRACE .*Transfer \d+: GET https?://\S+", log)
        if len(requests) < 20:
            fail(f"only {len(requests)} request lines at trace level in the log")
        for path in ("/api/v1/namespaces", "/pods/", "/log?container="):
            if not any(path in r for r in requests):
                fail(f"no traced request for a path with {path!r}")
        if not secrets_file.exists():
            fail("the fixtures recorded no credential")
        secrets = {s for s in secrets_file.read_text("utf-8", "replace").splitlines() if s}
        # Short values could match by chance and say nothing.
        secrets = {s for s in secrets if len(s) >= 8}
        if len(secrets) < 5:
            fail(f"only {len(secrets)} credentials recorded: {sorted(secrets)}")

        leaks = []
        for name, text in (("diagnostic log", log), ("standard error", stderr)):
            for s in sorted(secrets):
                if s in text:
                    leaks.append(f"{name} holds a credential ({s[:4]}…, {len(s)} characters)")
            for m in re.finditer(r"(?i)authorization\s*[:=]\s*\S+", text):
                leaks.append(f"{name} holds an Authorization value: {m.group(0)[:40]}")
            if "PRIVATE KEY" in text:
                leaks.append(f"{name} holds a private key")
        if leaks:
            unique = list(dict.fromkeys(leaks))
            fail("\n  ".join([""] + unique[:20] + ([f"... {len(unique) - 20} more"] if len(unique) > 20 else [])))
        print(f"secrets.trace: {len(requests)} traced requests, {len(log.splitlines())} log lines, "
              f"{len(stderr.splitlines())} lines of standard error checked against "
              f"{len(secrets)} credentials: none found")


if __name__ == "__main__":
    main()
