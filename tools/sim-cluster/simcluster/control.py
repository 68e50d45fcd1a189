"""/sim/*: introspection and run-time controls for tests.

Served on the API port without authentication (the server listens on the
loopback address only) and never recorded as API requests.  Anything that
changes state must be a POST, so a stray GET from an API client cannot
trigger a fault.  The cluster controls (pods, clocks, credentials, answer
rules) are in control_cluster.py."""

import json
import threading
import time

from . import control_cluster
from .generator import LongLine, format_ts
from .logstream import BadRequest, parse_bool, parse_int


def arg(h, name, default=None):
    v = h.query.get(name)
    return v[0] if v else default


def selected(h, deleted=False):
    ns, pod, cont = arg(h, "namespace"), arg(h, "pod"), arg(h, "container")
    with h.sim.cluster.lock:
        cs = list(h.sim.cluster.containers(ns, pod, cont, deleted=deleted))
    if not cs:
        raise BadRequest("no container matches namespace=%s pod=%s container=%s" % (ns, pod, cont), 404, "NotFound")
    return cs


def _rec_matcher(h):
    ns, pod, cont = arg(h, "namespace"), arg(h, "pod"), arg(h, "container")
    prev = arg(h, "previous")
    prev = None if prev is None else parse_bool(prev)
    inst = arg(h, "instance")
    inst = None if inst is None else parse_int(inst)

    def match(r):
        return ((ns is None or r["namespace"] == ns) and (pod is None or r["pod"] == pod)
                and (cont is None or r["container"] == cont) and (prev is None or r["previous"] == prev)
                and (inst is None or r.get("instance") == inst))
    return match


def _instance_info(inst, skew):
    if inst is None:
        return None
    tl = inst.timeline
    snap = tl.snapshot()
    with tl.lock:
        snap["countNow"] = tl.count_at(time.time_ns())
        snap["finite"] = tl.finite
        snap["monotonic"] = tl.monotonic
        snap["endNs"] = None if tl.end_ns is None else tl.end_ns + skew
    snap.update({"instance": inst.number, "tag": inst.gen.tag + "NNNNNN" + inst.gen.suffix,
                 "startedNs": inst.started_ns, "finishedNs": inst.finished_ns, "exitCode": inst.exit_code,
                 "reason": inst.reason})
    return snap


def _info(h):
    sim = h.sim
    cluster = sim.cluster
    with cluster.lock:
        cluster.advance()
        out = {"port": sim.port, "hangPort": sim.hang_port, "startNs": cluster.start_stamp,
               "realStartNs": cluster.start_real, "clockSkewNs": sim.clock.skew_ns,
               "serverNowNs": sim.clock.now(), "scenario": sim.scenario.name, "context": sim.context,
               "flushIntervalSeconds": sim.flush_interval, "apiHang": sim.api_hang.is_set(),
               "resourceVersion": cluster.rv, "compactedResourceVersion": cluster.compacted_rv,
               "watchWindow": cluster.window, "bookmarkSeconds": cluster.bookmark_seconds,
               "auth": sim.auth.info(), "respond": sim.respond.list(),
               "deployments": [{"namespace": d.namespace, "name": d.name, "revision": d.revision,
                                "replicaSet": d.rs_name(d.revision),
                                "pods": [p.name for p in d.pods if not p.deleted]}
                               for d in cluster.deployments.values()],
               "containers": []}
        for c in cluster.containers(deleted=arg(h, "deleted") == "true"):
            skew = sim.clock.skew_ns
            out["containers"].append({
                "namespace": c.pod.namespace, "pod": c.pod.name, "container": c.name, "kind": c.kind,
                "state": c.state, "reason": c.reason, "restartCount": c.restart_count, "faults": c.faults,
                "podDeleting": c.pod.deleting, "podDeleted": c.pod.deleted,
                "current": _instance_info(c.current, skew), "previous": _instance_info(c.last, skew),
                "instances": [_instance_info(i, skew) for i in c.instances]})
    return out


def _expected(h):
    (c,) = selected(h, deleted=True)[:1]
    prev = parse_bool(arg(h, "previous", "false"))
    ts_on = parse_bool(arg(h, "timestamps", "true"))
    number = arg(h, "instance")
    with h.sim.cluster.lock:
        if number is not None:
            inst = c.instance(parse_int(number))
        elif prev:
            inst = c.last
        else:
            inst = c.current or c.last
    if inst is None:
        raise BadRequest("no such instance", 404, "NotFound")
    a, b = parse_int(arg(h, "from", "1")), parse_int(arg(h, "to", "1"))
    with inst.timeline.lock:
        b = min(b, inst.timeline.count_at(time.time_ns()))
        times = inst.timeline.times(a, b) if a <= b else []
    out = []
    for seq, t in zip(range(a, b + 1), times):
        p = inst.gen.payload(seq)
        if isinstance(p, LongLine):
            p = b"".join(p.chunks())
        prefix = (format_ts(t) + " ").encode() if ts_on and inst.gen.has_timestamp(seq) else b""
        out.append(prefix + p + b"\n")
    body = b"".join(out)
    h.send_response(200)
    h.send_header("Content-Type", "text/plain")
    h.send_header("Content-Length", str(len(body)))
    h.end_headers()
    h.wfile.write(body)


def _change(h, kind, value):
    now = time.time_ns()
    cs = selected(h)
    for c in cs:
        if c.current is not None:
            c.current.timeline.change(now, kind, value)
    return {"containers": len(cs), "atNs": now}


def _faults(h):
    body = json.loads(h.body or b"{}")
    allowed = {"closeAfter", "dropAfter"}
    bad = set(body) - allowed
    if bad:
        raise BadRequest("only %s can change at run time, not %s" % (sorted(allowed), sorted(bad)))
    cs = selected(h)
    for c in cs:
        for k, v in body.items():
            if v is None:
                c.faults.pop(k, None)
            else:
                c.faults[k] = int(v)
    return {"containers": len(cs)}


def _restart_listener(h):
    down = float(arg(h, "downSeconds", "1"))
    threading.Thread(target=h.sim.restart_listener, args=(down, h.conn), daemon=True).start()
    return {"downSeconds": down}


def _hang(h):
    on = parse_bool(arg(h, "on", "true"))
    (h.sim.api_hang.set if on else h.sim.api_hang.clear)()
    return {"apiHang": on}


_GET = {
    "/sim/info": _info,
    "/sim/requests": lambda h: h.sim.records.list_requests(parse_int(arg(h, "since", "0"))),
    "/sim/sent": lambda h: h.sim.records.list_streams(_rec_matcher(h)),
}
_POST = {
    "/sim/burst": lambda h: _change(h, "burst", parse_int(arg(h, "lines", "100"))),
    "/sim/rate": lambda h: _change(h, "rate", float(arg(h, "rate", "1"))),
    "/sim/silence": lambda h: _change(h, "silence", float(arg(h, "seconds", "5"))),
    "/sim/faults": _faults,
    "/sim/close-streams": lambda h: {"closed": h.sim.close_streams(_rec_matcher(h))},
    "/sim/drop": lambda h: {"dropped": h.sim.drop_connections(exclude=h.conn)},
    "/sim/restart-listener": _restart_listener,
    "/sim/hang": _hang,
    "/sim/reset-records": lambda h: h.sim.records.clear() or {},
}
_GET.update(control_cluster.GET)
_POST.update(control_cluster.POST)


def handle(h):
    path = h.path_only
    try:
        if path == "/sim/expected" and h.command == "GET":
            return _expected(h)
        table = _GET if h.command == "GET" else _POST if h.command == "POST" else {}
        fn = table.get(path)
        if fn is None:
            other = _POST if h.command == "GET" else _GET
            if path in other or path == "/sim/expected":
                h.send_status(405, "MethodNotAllowed", "use %s for %s" % ("POST" if path in _POST else "GET", path))
            else:
                h.send_status(404, "NotFound", "no such control: %s" % path, {})
            return
        h.send_json(200, fn(h))
    except BadRequest as e:
        h.send_status(e.code, e.reason, str(e))
    except (ValueError, TypeError, KeyError) as e:
        h.send_status(400, "BadRequest", str(e))
