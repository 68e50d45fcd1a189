#!/usr/bin/env python3
"""Throughput of the simulated cluster: starts it with scenarios/load.json plus
an idle pod, follows every load container (150 streams, 20,000 lines/s in
all) and holds 500 idle follow streams open at the same time, then prints the
lines per second received, the server's CPU use and whether every stream's
sequence numbers were contiguous.

    python3 tools/sim-cluster/bench_sim.py [--seconds 10] [--idle 500]
"""

import argparse
import asyncio
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SEQ = re.compile(rb" seq=(\d+)")


class Stream:
    def __init__(self):
        self.lines = 0
        self.first = None
        self.last = None
        self.ok = True
        self.tail = b""
        self.open = False


async def follow(port, ctx, token, ns, pod, container, st, stop):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname="127.0.0.1",
                                                   limit=1 << 22)
    path = "/api/v1/namespaces/%s/pods/%s/log?container=%s&follow=true&timestamps=true&tailLines=0" % (
        ns, pod, container)
    writer.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n" % (path, token)).encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    assert b" 200 " in head.split(b"\r\n")[0], head
    st.open = True
    try:
        while not stop.is_set():
            size = int((await reader.readline()).split(b";")[0], 16)
            if size == 0:
                break
            data = st.tail + await reader.readexactly(size)
            await reader.readexactly(2)
            cut = data.rfind(b"\n") + 1
            st.tail = data[cut:]
            body = data[:cut]
            n = body.count(b"\n")
            if n:
                first = int(SEQ.search(body).group(1))
                last = int(SEQ.search(body, body.rfind(b"\n", 0, len(body) - 1) + 1).group(1))
                if st.last is not None and first != st.last + 1:
                    st.ok = False
                if st.first is None:
                    st.first = first
                if last - first + 1 != n:
                    st.ok = False
                st.last = last
                st.lines += n
    finally:
        writer.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def run(args):
    with open(os.path.join(HERE, "scenarios", "load.json")) as f:
        scen = json.load(f)
    scen["pods"].append({"namespace": "idle", "name": "idle-0",
                         "containers": [{"name": "quiet", "log": {"rate": 0, "history": 0}}]})
    state = tempfile.mkdtemp(prefix="sim-bench-")
    path = os.path.join(state, "scenario.json")
    with open(path, "w") as f:
        json.dump(scen, f)
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "sim_cluster.py"), "--scenario", path,
                             "--state-dir", state, "--exit-on-stdin-eof"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ready = dict(kv.split("=", 1) for kv in proc.stdout.readline().decode().split()[1:])
    port = int(ready["port"])
    token = json.load(open(os.path.join(state, "info.json")))["token"]
    ctx = ssl.create_default_context(cafile=ready["ca"])
    stop = asyncio.Event()
    tasks, load = [], []
    for p in scen["pods"]:
        for c in p["containers"]:
            if p["name"] == "idle-0":
                continue
            st = Stream()
            load.append(st)
            tasks.append(asyncio.create_task(follow(port, ctx, token, p["namespace"], p["name"], c["name"], st, stop)))
    idle = [Stream() for _ in range(args.idle)]
    for st in idle:
        tasks.append(asyncio.create_task(follow(port, ctx, token, "idle", "idle-0", "quiet", st, stop)))
    await asyncio.sleep(args.warmup)
    n0, c0, t0 = sum(s.lines for s in load), cpu_seconds(proc.pid), time.monotonic()
    await asyncio.sleep(args.seconds)
    n1, c1, t1 = sum(s.lines for s in load), cpu_seconds(proc.pid), time.monotonic()
    open_load, open_idle = sum(s.open for s in load), sum(s.open for s in idle)
    stop.set()
    proc.stdin.close()
    proc.wait(10)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    rate = (n1 - n0) / (t1 - t0)
    print("follow streams open at the end: %d of %d load, %d of %d idle" % (open_load, len(load), open_idle,
                                                                          len(idle)))
    print("received: %.0f lines/s (target 20000) over %.1f s" % (rate, t1 - t0))
    print("server CPU: %.0f%% of one core" % (100 * (c1 - c0) / (t1 - t0)))
    print("sequence numbers contiguous on every stream: %s" % all(s.ok for s in load))
    return 0 if all(s.ok for s in load) and open_load == len(load) and open_idle == len(idle) else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--warmup", type=float, default=3)
    ap.add_argument("--idle", type=int, default=500)
    return asyncio.run(run(ap.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
