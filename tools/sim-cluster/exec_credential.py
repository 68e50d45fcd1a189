#!/usr/bin/env python3
"""Exec credential plugin of the simulated cluster (kubeconfig `exec`).

Prints an ExecCredential whose token the server accepts until
status.expirationTimestamp.  Settings come from STATE/exec-plugin.json (which
the server's POST /sim/exec-plugin changes) and may be overridden by options.
Every run appends two records to STATE/exec-runs.jsonl: "start" when it
begins and "answer" (or "fail"/"garbage") when it answers.  See README.md.

    exec_credential.py --state-dir DIR [--lifetime S|none] [--delay S] [--mode ok|fail|garbage]
                       [--api-version client.authentication.k8s.io/v1|v1beta1]
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import secrets
import sys
import time

NS = 1_000_000_000


def record(state, rec):
    with open(os.path.join(state, "exec-runs.jsonl"), "a") as f:
        f.write(json.dumps(rec) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--lifetime")
    ap.add_argument("--delay", type=float)
    ap.add_argument("--mode", choices=("ok", "fail", "garbage"))
    ap.add_argument("--api-version")
    args = ap.parse_args()
    state = args.state_dir
    with open(os.path.join(state, "exec-plugin.json")) as f:
        cfg = json.load(f)
    lifetime = cfg.get("lifetimeSeconds")
    if args.lifetime is not None:
        lifetime = None if args.lifetime == "none" else float(args.lifetime)
    delay = float(cfg.get("delaySeconds") or 0) if args.delay is None else args.delay
    mode = args.mode or cfg.get("mode", "ok")
    raw_info = os.environ.get("KUBERNETES_EXEC_INFO")
    try:
        info = json.loads(raw_info) if raw_info else None
    except ValueError:
        info = raw_info
    asked = info.get("apiVersion") if isinstance(info, dict) else None
    version = args.api_version or cfg.get("answerApiVersion") or asked or "client.authentication.k8s.io/v1"
    base = {"pid": os.getpid(), "ppid": os.getppid(), "args": sys.argv[1:]}
    record(state, dict(base, event="start", timeNs=time.time_ns(), execInfo=info, mode=mode,
                       delaySeconds=delay, lifetimeSeconds=lifetime))
    if delay > 0:
        time.sleep(delay)
    if mode == "fail":
        record(state, dict(base, event="fail", timeNs=time.time_ns()))
        sys.stderr.write("sim exec plugin: refusing to issue a credential (mode fail)\n")
        return 1
    if mode == "garbage":
        record(state, dict(base, event="garbage", timeNs=time.time_ns()))
        sys.stdout.write("<html>this is not an ExecCredential\x1b[2J</html>\n")
        return 0
    with open(os.path.join(state, "exec-secret")) as f:
        secret = base64.b64decode(f.read().strip())
    now = time.time_ns()
    # Expiry on the next whole second after the lifetime, so that
    # expirationTimestamp (RFC 3339, whole seconds) is exactly when the
    # server starts refusing the token, and the token lives at least that long.
    exp = 0 if lifetime is None else -(-(now + int(float(lifetime) * NS)) // NS) * NS
    nonce = secrets.token_hex(8)
    payload = "%d.%d.%s" % (now, exp, nonce)
    token = "sim-exec.%s.%s" % (payload, hmac.new(secret, payload.encode(), hashlib.sha256).hexdigest()[:32])
    status = {"token": token}
    if exp:
        status["expirationTimestamp"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(exp // NS))
    record(state, dict(base, event="answer", timeNs=time.time_ns(), apiVersion=version, expiresNs=exp or None,
                       tokenSha256=hashlib.sha256(token.encode()).hexdigest()[:16]))
    sys.stdout.write(json.dumps({"apiVersion": version, "kind": "ExecCredential", "spec": {},
                                 "status": status}) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
