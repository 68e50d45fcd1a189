#!/usr/bin/env python3
"""Simulated Kubernetes API server: serves namespaces, pods and generated pod
logs from a scenario file over HTTPS on 127.0.0.1.  See README.md."""

import argparse
import json
import os
import secrets
import signal
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from simcluster.auth import Auth  # noqa: E402
from simcluster.certs import EXEC_PLUGIN, ensure_certs, write_kubeconfigs  # noqa: E402
from simcluster.clock import NS, Clock  # noqa: E402
from simcluster.cluster import Cluster  # noqa: E402
from simcluster.respond import Rules  # noqa: E402
from simcluster.scenario import Scenario, ScenarioError  # noqa: E402
from simcluster.server import SimServer  # noqa: E402


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Simulated Kubernetes API server for tests and the demo.")
    ap.add_argument("--scenario", required=True, help="scenario JSON file")
    ap.add_argument("--state-dir", required=True, help="directory for certificates, kubeconfigs and records")
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: pick a free one)")
    ap.add_argument("--context", help="kubeconfig context name (default: the scenario's, else 'sim')")
    ap.add_argument("--token", help="bearer token to accept (default: scenario's, else random)")
    ap.add_argument("--flush-interval", type=float, default=0.05,
                    help="least seconds between two writes of one follow stream (default 0.05)")
    ap.add_argument("--exit-on-stdin-eof", action="store_true", help="exit when standard input closes")
    ap.add_argument("--verbose", action="store_true", help="log every request to stderr")
    return ap.parse_args(argv)


def server_tls(paths):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(paths["server.crt"], paths["server.key"])
    ctx.load_verify_locations(paths["ca.crt"])
    ctx.verify_mode = ssl.CERT_OPTIONAL  # client certificates authenticate, but are not required
    return ctx


def main(argv=None):
    args = parse_args(argv if argv is not None else sys.argv[1:])
    try:
        scenario = Scenario.load(args.scenario)
    except ScenarioError as e:
        print("sim-cluster: bad scenario: %s" % e, file=sys.stderr)
        return 2
    state = os.path.abspath(args.state_dir)
    os.makedirs(state, exist_ok=True)
    paths = ensure_certs(state)
    spec = scenario.auth
    token = args.token or spec.get("token") or secrets.token_hex(16)
    creds = {"token": token, "username": spec.get("username", "sim-admin"),
             "password": spec.get("password") or secrets.token_hex(8)}
    context = args.context or scenario.context or "sim"
    try:
        auth = Auth(state, spec, token, spec.get("extraTokens", ()), creds["username"], creds["password"])
        rules = Rules(scenario.respond)
        cluster = Cluster(scenario, Clock(scenario.clock_skew))
    except (ValueError, KeyError, TypeError) as e:
        print("sim-cluster: bad scenario: %s" % e, file=sys.stderr)
        return 2
    every = (spec.get("tokenFile") or {}).get("rotateEverySeconds")
    if every:
        def rotate(t):
            auth.rotate_file()
            cluster.schedule(t + int(float(every) * NS), rotate)
        cluster.schedule(cluster.start_real + int(float(every) * NS), rotate)
    srv = SimServer(scenario, cluster, auth, rules, state, server_tls(paths), port=args.port,
                    flush_interval=args.flush_interval, verbose=args.verbose)
    srv.context = context
    kcs = write_kubeconfigs(state, srv.port, context, paths, creds, srv.hang_port, auth)
    with open(os.path.join(state, "info.json"), "w") as f:
        json.dump({"port": srv.port, "hangPort": srv.hang_port, "context": context, "pid": os.getpid(),
                   "startNs": cluster.start_stamp, "realStartNs": cluster.start_real,
                   "clockSkewNs": cluster.clock.skew_ns, "kubeconfigs": kcs, "ca": paths["ca.crt"],
                   "token": token, "username": creds["username"], "password": creds["password"],
                   "tokenFile": auth.file_path, "execPlugin": EXEC_PLUGIN,
                   "execRuns": os.path.join(state, "exec-runs.jsonl")}, f, indent=2)
    srv.start()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.exit_on_stdin_eof:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read1(4096):
                    pass
            except (OSError, ValueError):
                pass
            done.set()
        threading.Thread(target=watch_stdin, name="stdin", daemon=True).start()

    sys.stdout.write("READY port=%d kubeconfig=%s ca=%s context=%s hang_port=%d state=%s token_file=%s\n"
                     % (srv.port, kcs["token"], paths["ca.crt"], context, srv.hang_port, state, auth.file_path))
    sys.stdout.flush()
    while not done.wait(1.0):
        pass
    srv.shutdown()
    sys.stdout.flush()
    sys.stderr.flush()
    # Connection threads may sit in blocking TLS calls; do not wait for them.
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
