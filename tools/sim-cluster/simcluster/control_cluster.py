"""/sim/* controls of the cluster: pods and containers coming, ending and
going, rollouts, the server clock, credentials, watches and answer rules."""

import json
import time

from .logstream import BadRequest, parse_int
from .model import Container, Pod
from .timeline import NS


def _arg(h, name, default=None):
    v = h.query.get(name)
    return v[0] if v else default


def _body(h):
    try:
        return json.loads(h.body or b"{}")
    except ValueError as e:
        raise BadRequest("body is not JSON: %s" % e)


def _containers(h, cluster):
    ns, pod, cont = _arg(h, "namespace"), _arg(h, "pod"), _arg(h, "container")
    cs = list(cluster.containers(ns, pod, cont))
    if not cs:
        raise BadRequest("no container matches namespace=%s pod=%s container=%s" % (ns, pod, cont), 404, "NotFound")
    return cs


def _pod(h, cluster):
    ns, name = _arg(h, "namespace", "default"), _arg(h, "pod")
    pod = cluster.pods.get((ns, name))
    if pod is None:
        raise BadRequest('pods "%s" not found in namespace %s' % (name, ns), 404, "NotFound")
    return pod


def _locked(fn):
    """Runs a control under the cluster lock, after applying what is due."""
    def run(h):
        cluster = h.sim.cluster
        with cluster.lock:
            now = cluster.clock.real()
            cluster.advance(now)
            return fn(h, cluster, now)
    return run


@_locked
def _clock(h, cluster, now):
    skew = int(round(float(_arg(h, "skew", "0")) * NS))
    cluster.clock.skew_ns = skew
    n = 0
    for c in cluster.containers(deleted=False):
        if c.current is not None and c.state == "running":
            c.current.timeline.change(now, "skew", skew)
            n += 1
    return {"clockSkewNs": skew, "atNs": now, "serverNowNs": now + skew, "containers": n}


@_locked
def _terminate(h, cluster, now):
    code = int(_arg(h, "exitCode", "0"))
    reason = _arg(h, "reason") or ("Completed" if code == 0 else "Error")
    done = [c.name for c in _containers(h, cluster) if c.exit(now, code, reason)]
    return {"terminated": len(done), "atNs": now}


@_locked
def _crash(h, cluster, now):
    code = int(_arg(h, "exitCode", "1"))
    reason = _arg(h, "reason") or ("OOMKilled" if code == 137 else "Error")
    backoff = float(_arg(h, "backoffSeconds", "0"))
    done = [c.name for c in _containers(h, cluster) if c.crash(now, code, reason, backoff)]
    return {"crashed": len(done), "atNs": now}


@_locked
def _start(h, cluster, now):
    started = 0
    for c in _containers(h, cluster):
        if c.state != "running" and c.start(now):
            started += 1
            cluster.pod_changed(c.pod)
    return {"started": started, "atNs": now}


@_locked
def _delete_pod(h, cluster, now):
    pod = _pod(h, cluster)
    grace = float(_arg(h, "graceSeconds", "0"))
    cluster.delete_pod(pod, now, grace)
    return {"deleting": pod.deleting, "deleted": pod.deleted, "atNs": now, "resourceVersion": cluster.rv}


@_locked
def _add_pod(h, cluster, now):
    spec = _body(h)
    stamp = cluster.clock.stamp(now)
    age = float(spec.get("ageSeconds", 0))
    try:
        pod = Pod(cluster, spec, stamp - int(age * NS), uid_salt="added-%d" % now)
        if (pod.namespace, pod.name) in cluster.pods:
            raise BadRequest('pods "%s" already exists' % pod.name, 409, "AlreadyExists")
        pod.boot(now, stamp, age)
    except ValueError as e:
        raise BadRequest(str(e))
    cluster.add_pod(pod)
    return {"pod": pod.name, "namespace": pod.namespace, "resourceVersion": pod.rv, "atNs": now}


@_locked
def _add_ephemeral(h, cluster, now):
    pod = _pod(h, cluster)
    spec = _body(h)
    if pod.container(spec.get("name", "")) is not None:
        raise BadRequest("container %s exists in pod %s" % (spec.get("name"), pod.name), 409, "AlreadyExists")
    try:
        c = Container(cluster, pod, spec, "ephemeral")
    except ValueError as e:
        raise BadRequest(str(e))
    c.boot(now, cluster.clock.stamp(now), 0)
    pod.ephemeral_containers.append(c)
    cluster.pod_changed(pod)
    return {"container": c.name, "resourceVersion": pod.rv}


@_locked
def _pod_labels(h, cluster, now):
    pod = _pod(h, cluster)
    labels = _body(h).get("labels")
    if not isinstance(labels, dict):
        raise BadRequest('body: {"labels": {...}}')
    pod.labels = {str(k): str(v) for k, v in labels.items()}
    cluster.pod_changed(pod)
    return {"resourceVersion": pod.rv}


@_locked
def _rollout(h, cluster, now):
    key = (_arg(h, "namespace", "default"), _arg(h, "deployment"))
    dep = cluster.deployments.get(key)
    if dep is None:
        raise BadRequest("no deployment %s/%s" % key, 404, "NotFound")
    pods = dep.rollout(now)
    return {"revision": dep.revision, "replicaSet": dep.rs_name(dep.revision), "pods": pods, "atNs": now}


@_locked
def _watch_settings(h, cluster, now):
    if _arg(h, "window") is not None:
        cluster.set_window(parse_int(_arg(h, "window")))
    if _arg(h, "bookmarkSeconds") is not None:
        cluster.bookmark_seconds = float(_arg(h, "bookmarkSeconds"))
        cluster.changed.notify_all()
    return {"window": cluster.window, "bookmarkSeconds": cluster.bookmark_seconds, "resourceVersion": cluster.rv,
            "compactedResourceVersion": cluster.compacted_rv}


def _tokens(h):
    life = _arg(h, "lifetime")
    tok, exp = h.sim.auth.issue(None if life in (None, "", "none") else float(life))
    return {"token": tok, "expiresNs": exp,
            "expirationTimestamp": None if exp is None else time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                                          time.gmtime(exp // NS))}


def _rotate(h):
    tok, exp, old_end = h.sim.auth.rotate_file(float(_arg(h, "grace", "0")))
    return {"token": tok, "expiresNs": exp, "oldExpiresNs": old_end, "rotations": h.sim.auth.file_rotations}


def _expire(h):
    kind = _arg(h, "kind", "all")
    if kind not in ("static", "issued", "file", "exec", "all"):
        raise BadRequest("kind: one of static, issued, file, exec, all")
    return {"expired": h.sim.auth.expire(kind)}


def _auth_settings(h):
    from .auth import CUT_MODES
    v = _arg(h, "cutStreamsOnExpiry")
    if v is not None:
        key = {"true": True, "false": False}.get(v, v)
        if key not in CUT_MODES:
            raise BadRequest("cutStreamsOnExpiry: off, close or drop")
        h.sim.auth.cut_mode = CUT_MODES[key]
    return h.sim.auth.info()


def _respond(h):
    rules = h.sim.respond
    if _arg(h, "clear") in ("1", "true"):
        return {"cleared": rules.clear()}
    body = _body(h)
    try:
        ids = [rules.add(r) for r in (body if isinstance(body, list) else [body])]
    except ValueError as e:
        raise BadRequest(str(e))
    return {"ids": ids}


GET = {
    "/sim/watches": lambda h: h.sim.records.list_watches(),
    "/sim/exec-runs": lambda h: h.sim.auth.exec_runs(),
    "/sim/respond": lambda h: h.sim.respond.list(),
}
POST = {
    "/sim/clock": _clock,
    "/sim/terminate": _terminate,
    "/sim/crash": _crash,
    "/sim/start": _start,
    "/sim/delete-pod": _delete_pod,
    "/sim/pods": _add_pod,
    "/sim/add-ephemeral": _add_ephemeral,
    "/sim/pod-labels": _pod_labels,
    "/sim/rollout": _rollout,
    "/sim/watch": _watch_settings,
    "/sim/close-watches": lambda h: {"closed": h.sim.close_watches()},
    "/sim/tokens": _tokens,
    "/sim/rotate-token": _rotate,
    "/sim/expire-tokens": _expire,
    "/sim/exec-plugin": lambda h: h.sim.auth.set_exec_config(_body(h)),
    "/sim/auth": _auth_settings,
    "/sim/respond": _respond,
}
