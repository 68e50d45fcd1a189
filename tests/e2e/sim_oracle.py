#!/usr/bin/env python3
"""What the simulated cluster sent, as the window tests' oracle.

Every command takes the cluster's state directory (its info.json names the port and the CA) and
a list of NAMESPACE/POD selectors; the containers are those of the selected pods (current
instances only). What counts as sent to the program is the union of the sequence ranges of the
cluster's log responses for each container (a reconnect that asks again from a time stamp
overlaps the earlier response; the union is what a correct reader keeps, once each).

  settled STATE SEL...            exit 0 when every container has an open follow stream that has
                                  sent every line existing now, after the workload was stopped
  stop STATE SEL...               stop the selected pods' workload: no new lines from now on
  count STATE PATTERNS SEL...     print, per pattern, how many sent lines (as sent, with time
                                  stamps) match it; PATTERNS is one pattern a line (Python re;
                                  the program's searches use RE2, which agrees on the plain
                                  patterns the tests type)
  check-export STATE FILE SEL...  the exported file holds exactly the sent lines' text: none
                                  missing, none extra, none twice, none changed, in time order
  newest STATE SEL...             print the highest sequence number sent per container
"""
import json
import os
import re
import ssl
import sys
import urllib.parse
import urllib.request

TAG = re.compile(r'([^\s/\[\]"]+)/([^\s/\[\]"]+)( prev)? seq=(\d+)')


class Sim:
    def __init__(self, state):
        with open(os.path.join(state, "info.json")) as f:
            info = json.load(f)
        self.base = "https://127.0.0.1:%d" % info["port"]
        self.tls = ssl.create_default_context(cafile=info["ca"])

    def _call(self, method, path, **query):
        url = self.base + path + ("?" + urllib.parse.urlencode(query) if query else "")
        req = urllib.request.Request(url, method=method, data=b"" if method == "POST" else None)
        with urllib.request.urlopen(req, context=self.tls, timeout=30) as resp:
            return resp.read()

    def get_json(self, path, **query):
        return json.loads(self._call("GET", path, **query))

    def post(self, path, **query):
        return json.loads(self._call("POST", path, **query))

    def text(self, path, **query):
        return self._call("GET", path, **query).decode("utf-8")


def containers(sim, selectors):
    """(namespace, pod, container, countNow) of every container of the selected pods."""
    wanted = set()
    for s in selectors:
        ns, _, pod = s.partition("/")
        wanted.add((ns, pod))
    found = []
    for c in sim.get_json("/sim/info")["containers"]:
        if (c["namespace"], c["pod"]) in wanted and c["state"] == "running":
            found.append((c["namespace"], c["pod"], c["container"], c["current"]["countNow"]))
    pods = {(ns, pod) for ns, pod, _, _ in found}
    missing = wanted - pods
    if missing:
        sys.exit("no running containers in %s" % sorted(missing))
    return found


def streams(sim, ns, pod, container):
    return [r for r in sim.get_json("/sim/sent", namespace=ns, pod=pod, container=container, previous="false")
            if r["firstSeq"] is not None]


def sent_seqs(sim, ns, pod, container):
    seqs = set()
    for r in streams(sim, ns, pod, container):
        seqs.update(range(r["firstSeq"], r["lastSeq"] + 1))
    return seqs


def sent_lines(sim, ns, pod, container):
    """{seq: (time stamp text, line text)} of every line sent for the container."""
    seqs = sent_seqs(sim, ns, pod, container)
    if not seqs:
        return {}
    body = sim.text("/sim/expected", namespace=ns, pod=pod, container=container,
                    **{"from": min(seqs), "to": max(seqs), "timestamps": "true"})
    lines = {}
    for raw in body.split("\n")[:-1]:
        stamp, _, text = raw.partition(" ")
        m = TAG.search(text)
        seq = int(m.group(4))
        if seq in seqs:
            lines[seq] = (stamp, text)
    return lines


def cmd_settled(sim, selectors):
    ok = True
    for ns, pod, container, count in containers(sim, selectors):
        open_follow = [r for r in streams(sim, ns, pod, container) if r["follow"] and r["end"] == "open"]
        last = max((r["lastSeq"] for r in open_follow), default=None)
        if last != count:
            print("%s/%s: newest line %d, sent up to %s" % (pod, container, count, last))
            ok = False
    return 0 if ok else 1


def cmd_stop(sim, selectors):
    for s in selectors:
        ns, _, pod = s.partition("/")
        sim.post("/sim/rate", namespace=ns, pod=pod, rate="0")
    return 0


def cmd_count(sim, patterns, selectors):
    regexes = [re.compile(p) for p in patterns.split("\n")]
    counts = [0] * len(regexes)
    for ns, pod, container, _ in containers(sim, selectors):
        for stamp, text in sent_lines(sim, ns, pod, container).values():
            for i, regex in enumerate(regexes):
                if regex.search(stamp + " " + text):
                    counts[i] += 1
    print(" ".join(str(n) for n in counts))
    return 0


def cmd_newest(sim, selectors):
    for ns, pod, container, _ in containers(sim, selectors):
        print("%s/%s %d" % (pod, container, max(sent_seqs(sim, ns, pod, container), default=0)))
    return 0


def cmd_check_export(sim, path, selectors):
    expected = {}
    for ns, pod, container, _ in containers(sim, selectors):
        for seq, line in sent_lines(sim, ns, pod, container).items():
            expected[(pod, container, seq)] = line
    with open(path, "rb") as f:
        data = f.read()
    problems = []
    if data and not data.endswith(b"\n"):
        problems.append("the file does not end with a line feed")
    seen = set()
    last_stamp = ""
    for i, raw in enumerate(data.decode("utf-8").split("\n")[:-1], 1):
        m = TAG.search(raw)
        if not m or m.group(3):
            problems.append("line %d has no tag of a current instance: %r" % (i, raw[:120]))
            continue
        key = (m.group(1), m.group(2), int(m.group(4)))
        if key in seen:
            problems.append("line %d: %s/%s seq=%d twice" % ((i,) + key))
            continue
        seen.add(key)
        if key not in expected:
            problems.append("line %d: %s/%s seq=%d was never sent" % ((i,) + key))
            continue
        stamp, text = expected[key]
        if raw != text:
            problems.append("line %d differs from what was sent:\n  got  %r\n  sent %r" % (i, raw, text))
        # RFC 3339 with nine fraction digits in UTC: text order is time order.
        if stamp < last_stamp:
            problems.append("line %d (%s) is older than the line before it (%s)" % (i, stamp, last_stamp))
        last_stamp = max(last_stamp, stamp)
    missing = sorted(set(expected) - seen)
    if missing:
        problems.append("%d sent lines missing, first %s" % (len(missing), missing[:5]))
    if problems:
        print("\n".join(problems[:20]))
        return 1
    print("export holds the %d lines sent for %d containers, each once, in time order"
          % (len(seen), len({k[:2] for k in seen})))
    return 0


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    cmd, sim = argv[1], Sim(argv[2])
    if cmd == "settled":
        return cmd_settled(sim, argv[3:])
    if cmd == "stop":
        return cmd_stop(sim, argv[3:])
    if cmd == "count":
        return cmd_count(sim, argv[3], argv[4:])
    if cmd == "check-export":
        return cmd_check_export(sim, argv[3], argv[4:])
    if cmd == "newest":
        return cmd_newest(sim, argv[3:])
    sys.exit("unknown command %s" % cmd)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
