#!/usr/bin/env python3
"""Churn load on the simulated cluster: scenarios/churn.json has 100
deployments of 5 pods (500 pods), each deployment rolled out every 30 s
(staggered), every container logging 2 lines/s.  A client watches all pods
and follows the log of every running pod, as a log viewer following a
workload would: a new pod is followed from its first line when it runs, and
its stream must end cleanly after its last line when the pod goes.

Prints the server's CPU use (one core = 100 %), threads and memory, the
watch events, follows and lines per second received, and whether every
followed instance was received whole and in order.

    python3 tools/sim-cluster/bench_churn.py [--seconds 60] [--no-client] [--rate R] [--every S]

--rate and --every change the scenario's lines per second per container and
rollout period, to find where the server stops keeping up.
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


def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    threads = int(fields[17])
    rss = int(fields[21]) * os.sysconf("SC_PAGE_SIZE")
    return cpu, threads, rss


class Totals:
    def __init__(self):
        self.events = self.lines = self.opened = self.completed = self.cut = self.gone = 0
        self.bad = []
        self.followed = set()


async def http_stream(port, ctx, token, path):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname="127.0.0.1",
                                                   limit=1 << 22)
    writer.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n" % (path, token)).encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    return reader, writer, head


async def chunks(reader):
    while True:
        size = int((await reader.readline()).split(b";")[0], 16)
        if size == 0:
            return
        data = await reader.readexactly(size)
        await reader.readexactly(2)
        yield data


async def follow(port, ctx, token, ns, pod, from_start, tot):
    path = "/api/v1/namespaces/%s/pods/%s/log?container=app&follow=true&timestamps=true" % (ns, pod)
    if not from_start:
        path += "&tailLines=0"
    tot.opened += 1
    expect, tail, complete = 1 if from_start else None, b"", False
    try:
        reader, writer, head = await http_stream(port, ctx, token, path)
    except OSError:
        tot.cut += 1
        return
    try:
        status = head.split(b"\r\n")[0]
        if b" 404 " in status:
            tot.gone += 1   # the client came too late: the pod had gone already
            return
        if b" 200 " not in status:
            tot.bad.append((pod, status.decode()))
            return
        async for data in chunks(reader):
            data = tail + data
            cut = data.rfind(b"\n") + 1
            tail = data[cut:]
            for line in data[:cut].splitlines():
                n = int(SEQ.search(line).group(1))
                if expect is not None and n != expect:
                    tot.bad.append((pod, "seq %d, expected %d" % (n, expect)))
                expect = n + 1
                tot.lines += 1
        complete = True
    except (OSError, asyncio.IncompleteReadError, ValueError):
        tot.cut += 1
    finally:
        writer.close()
    if complete:
        tot.completed += 1


def running(pod):
    st = pod["status"].get("containerStatuses") or []
    return bool(st) and "running" in st[0]["state"] and not pod["metadata"].get("deletionTimestamp")


async def watch(port, ctx, token, rv, tot, tasks, stop):
    reader, writer, head = await http_stream(port, ctx, token, "/api/v1/pods?watch=1&resourceVersion=%s" % rv)
    buf = b""
    try:
        async for data in chunks(reader):
            if stop.is_set():
                break
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                ev = json.loads(line)
                tot.events += 1
                pod = ev["object"]
                key = (pod["metadata"]["namespace"], pod["metadata"]["name"])
                if ev["type"] in ("ADDED", "MODIFIED") and running(pod) and key not in tot.followed:
                    tot.followed.add(key)
                    tasks.append(asyncio.create_task(follow(port, ctx, token, key[0], key[1], True, tot)))
    finally:
        writer.close()


async def run(args):
    state = tempfile.mkdtemp(prefix="sim-churn-")
    with open(os.path.join(HERE, "scenarios", "churn.json")) as f:
        scen = json.load(f)
    if args.rate is not None:
        scen["defaults"]["rate"] = args.rate
    if args.every is not None:
        scen["deployments"][0]["rolloutEverySeconds"] = args.every
    path = os.path.join(state, "scenario.json")
    with open(path, "w") as f:
        json.dump(scen, f)
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "sim_cluster.py"), "--scenario", path,
                             "--state-dir", state,
                             "--exit-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ready = dict(kv.split("=", 1) for kv in proc.stdout.readline().decode().split()[1:])
    port = int(ready["port"])
    token = json.load(open(os.path.join(state, "info.json")))["token"]
    ctx = ssl.create_default_context(cafile=ready["ca"])
    tot, tasks, stop = Totals(), [], asyncio.Event()
    if not args.no_client:
        reader, writer, head = await http_stream(port, ctx, token, "/api/v1/pods")
        body = b""
        if b"chunked" in head.lower():
            async for d in chunks(reader):
                body += d
        else:
            n = int(re.search(rb"(?i)content-length: (\d+)", head).group(1))
            body = await reader.readexactly(n)
        writer.close()
        listed = json.loads(body)
        for pod in listed["items"]:
            key = (pod["metadata"]["namespace"], pod["metadata"]["name"])
            if running(pod):
                tot.followed.add(key)
                tasks.append(asyncio.create_task(follow(port, ctx, token, key[0], key[1], False, tot)))
        tasks.append(asyncio.create_task(watch(port, ctx, token, listed["metadata"]["resourceVersion"], tot,
                                               tasks, stop)))
    await asyncio.sleep(args.warmup)
    c0, _, _ = proc_stat(proc.pid)
    e0, l0, o0, t0 = tot.events, tot.lines, tot.opened, time.monotonic()
    peak_threads = peak_rss = 0
    end = t0 + args.seconds
    while time.monotonic() < end:
        await asyncio.sleep(1)
        _, th, rss = proc_stat(proc.pid)
        peak_threads, peak_rss = max(peak_threads, th), max(peak_rss, rss)
    c1, _, _ = proc_stat(proc.pid)
    t1 = time.monotonic()
    e1, l1, o1 = tot.events, tot.lines, tot.opened
    stop.set()
    proc.stdin.close()
    proc.wait(10)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    dt = t1 - t0
    print("server CPU: %.0f%% of one core over %.0f s (threads up to %d, RSS up to %.0f MB)"
          % (100 * (c1 - c0) / dt, dt, peak_threads, peak_rss / 1e6))
    if not args.no_client:
        print("received: %.1f watch events/s, %.1f new follows/s, %.0f lines/s"
              % ((e1 - e0) / dt, (o1 - o0) / dt, (l1 - l0) / dt))
        print("follows: %d opened, %d ended cleanly after their pod's last line, %d cut, %d too late (404)" % (
            tot.opened, tot.completed, tot.cut, tot.gone))
        print("every followed instance whole and in order: %s%s" % (not tot.bad, "" if not tot.bad else
                                                                      " " + str(tot.bad[:5])))
    return 0 if not tot.bad else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=5)
    ap.add_argument("--no-client", action="store_true", help="only the server churning, nobody watching")
    ap.add_argument("--rate", type=float, help="lines per second per container (scenario: 2)")
    ap.add_argument("--every", type=float, help="rollout period of each deployment in seconds (scenario: 30)")
    return asyncio.run(run(ap.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
