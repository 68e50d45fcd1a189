"""Kubernetes API routes: discovery, namespaces, pods, pod logs."""

from urllib.parse import unquote

from . import logstream, respond, watch
from .model import ns_cells, pod_cells
from .selectors import NAMESPACE_FIELDS, POD_FIELDS, FieldSelector, LabelSelector, SelectorError

VERSION = {"major": "1", "minor": "32", "gitVersion": "v1.32.0-sim", "gitCommit": "0" * 40,
           "gitTreeState": "clean", "buildDate": "2026-01-01T00:00:00Z", "goVersion": "go1.23.4",
           "compiler": "gc", "platform": "linux/amd64"}

_RESOURCES = [
    {"name": "namespaces", "singularName": "namespace", "namespaced": False, "kind": "Namespace",
     "verbs": ["create", "delete", "get", "list", "patch", "update", "watch"], "shortNames": ["ns"],
     "storageVersionHash": "Q3oi5N2YM8M="},
    {"name": "namespaces/status", "singularName": "", "namespaced": False, "kind": "Namespace",
     "verbs": ["get", "patch", "update"]},
    {"name": "pods", "singularName": "pod", "namespaced": True, "kind": "Pod",
     "verbs": ["create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"],
     "shortNames": ["po"], "categories": ["all"], "storageVersionHash": "xPOwRZ+Yhw8="},
    {"name": "pods/log", "singularName": "", "namespaced": True, "kind": "Pod", "verbs": ["get"]},
    {"name": "pods/status", "singularName": "", "namespaced": True, "kind": "Pod",
     "verbs": ["get", "patch", "update"]},
]

_NAME_DESC = ("Name must be unique within a namespace. Is required when creating resources, although some "
              "resources may allow a client to request the generation of an appropriate name automatically. "
              "Name is primarily intended for creation idempotence and configuration definition. Cannot be "
              "updated. More info: https://kubernetes.io/docs/concepts/overview/working-with-objects/names#names")
_AGE_DESC = ("CreationTimestamp is a timestamp representing the server time when this object was created.")


def _col(name, desc, priority=0, fmt=""):
    return {"name": name, "type": "string", "format": fmt, "description": desc, "priority": priority}


POD_COLUMNS = [_col("Name", _NAME_DESC, 0, "name"),
               _col("Ready", "The aggregate readiness state of this pod for accepting traffic."),
               _col("Status", "The aggregate status of the containers in this pod."),
               _col("Restarts", "The number of times the containers in this pod have been restarted and when "
                                "the last container in this pod has restarted."),
               _col("Age", _AGE_DESC),
               _col("IP", "The IP address assigned to the pod.", 1),
               _col("Node", "The name of the node the pod is scheduled on.", 1),
               _col("Nominated Node", "The name of the node nominated by the scheduler.", 1),
               _col("Readiness Gates", "The readiness gates of the pod.", 1)]
NS_COLUMNS = [_col("Name", _NAME_DESC, 0, "name"),
              _col("Status", "The status of the namespace"),
              _col("Age", _AGE_DESC)]



def _wants_table(h):
    return "as=Table" in h.headers.get("Accept", "")


def _row(h, obj, cells):
    include = (h.query.get("includeObject") or ["Metadata"])[0]
    row = {"cells": cells}
    if include == "Object":
        row["object"] = obj
    elif include != "None":
        row["object"] = {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1", "metadata": obj["metadata"]}
    return row


def _table(h, columns, objs, cells, rv):
    return {"kind": "Table", "apiVersion": "meta.k8s.io/v1", "metadata": {"resourceVersion": str(rv)},
            "columnDefinitions": columns, "rows": [_row(h, o, c) for o, c in zip(objs, cells)]}


def _answer(h, kind, objs, cells, columns, rv, single=False):
    if _wants_table(h):
        h.send_json(200, _table(h, columns, objs, cells, rv))
    elif single:
        h.send_json(200, objs[0])
    else:
        items = []
        for o in objs:
            o = dict(o)
            o.pop("kind", None)
            o.pop("apiVersion", None)
            items.append(o)
        h.send_json(200, {"kind": kind, "apiVersion": "v1", "metadata": {"resourceVersion": str(rv)},
                          "items": items})


def _not_found(h, kind, name):
    h.send_status(404, "NotFound", '%s "%s" not found' % (kind, name), {"name": name, "kind": kind})


def _selectors(h, fields):
    q = h.query
    try:
        lsel = LabelSelector((q.get("labelSelector") or [""])[0])
        fsel = FieldSelector((q.get("fieldSelector") or [""])[0], fields)
    except SelectorError as e:
        raise logstream.BadRequest(str(e))
    return lsel, fsel


def _intercepted(h, target, ns=None, pod=None, container=None):
    rule = h.sim.respond.take(target, ns, pod, container)
    if rule is None:
        return False
    respond.apply(h, rule, target, ns, pod, container)
    return True


def _collection(h, kind, namespace):
    """A list or a watch of pods ("Pod") or namespaces ("Namespace")."""
    cluster = h.sim.cluster
    fields, columns, cells_of = ((POD_FIELDS, POD_COLUMNS, pod_cells) if kind == "Pod"
                                 else (NAMESPACE_FIELDS, NS_COLUMNS, ns_cells))
    lsel, fsel = _selectors(h, fields)

    def match(obj):
        if namespace is not None and obj["metadata"].get("namespace") != namespace:
            return False
        return lsel.matches(obj["metadata"].get("labels")) and fsel.matches(obj)

    def objects():
        src = cluster.sorted_pods(namespace) if kind == "Pod" else cluster.sorted_namespaces()
        return [o for o in (x.to_json() for x in src) if lsel.matches(o["metadata"].get("labels"))
                and fsel.matches(o)]

    if watch.query_bool(h.query, "watch"):
        table = None
        if _wants_table(h):
            def table(obj, first):
                t = _table(h, columns, [obj], [cells_of(obj, h.sim.clock.now())], obj["metadata"]["resourceVersion"])
                if not first:
                    t["columnDefinitions"] = None
                return t
        filtered = namespace is not None or lsel.reqs or fsel.terms
        return watch.serve(h, kind, objects, match if filtered else None, table)
    with cluster.lock:
        objs = objects()
        rv = cluster.rv
    now = h.sim.clock.now()
    _answer(h, kind + "List", objs, [cells_of(o, now) for o in objs], columns, rv)


def route(h):
    cluster = h.sim.cluster
    cluster.advance()
    p = h.path_only.rstrip("/") if h.path_only != "/" else "/"
    parts = [unquote(x) for x in p.split("/")[1:]]
    if _intercepted(h, "any"):
        return
    if h.command != "GET":
        h.send_status(405, "MethodNotAllowed", "the server does not allow this method on the requested resource")
        return
    if p == "/version":
        return h.send_json(200, VERSION)
    if p == "/api":
        return h.send_json(200, {"kind": "APIVersions", "versions": ["v1"], "serverAddressByClientCIDRs": [
            {"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1:%d" % h.sim.port}]})
    if p == "/apis":
        return h.send_json(200, {"kind": "APIGroupList", "apiVersion": "v1", "groups": []})
    if p == "/api/v1":
        return h.send_json(200, {"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": "v1",
                                 "resources": _RESOURCES})
    if parts[:2] == ["api", "v1"]:
        rest = parts[2:]
        if rest == ["namespaces"]:
            if _intercepted(h, "namespaces"):
                return
            return _collection(h, "Namespace", None)
        if rest == ["pods"]:
            if _intercepted(h, "pods"):
                return
            return _collection(h, "Pod", None)
        if len(rest) >= 2 and rest[0] == "namespaces":
            ns = rest[1]
            if len(rest) == 2:
                if _intercepted(h, "namespaces", ns):
                    return
                with cluster.lock:
                    n = cluster.namespaces.get(ns)
                    obj = n.to_json() if n is not None else None
                if obj is None:
                    return _not_found(h, "namespaces", ns)
                return _answer(h, "", [obj], [ns_cells(obj, h.sim.clock.now())], NS_COLUMNS,
                               obj["metadata"]["resourceVersion"], single=True)
            if rest[2] == "pods":
                if len(rest) == 3:
                    if _intercepted(h, "pods", ns or None):
                        return
                    # An empty namespace segment lists the pods of every namespace.
                    return _collection(h, "Pod", ns or None)
                name = rest[3]
                if len(rest) == 5 and rest[4] == "log":
                    with cluster.lock:
                        pod = cluster.pods.get((ns, name))
                        cname = (h.query.get("container") or [""])[0]
                        if not cname and pod is not None and len(pod.containers) == 1:
                            cname = pod.containers[0].name
                    if _intercepted(h, "log", ns, name, cname or None):
                        return
                    if pod is None:
                        return _not_found(h, "pods", name)
                    return logstream.serve(h, pod, h.query, h.sim.flush_interval)
                if len(rest) == 4:
                    if _intercepted(h, "pods", ns, name):
                        return
                    with cluster.lock:
                        pod = cluster.pods.get((ns, name))
                        obj = pod.to_json() if pod is not None else None
                    if obj is None:
                        return _not_found(h, "pods", name)
                    return _answer(h, "", [obj], [pod_cells(obj, h.sim.clock.now())], POD_COLUMNS,
                                   obj["metadata"]["resourceVersion"], single=True)
    h.send_status(404, "NotFound", "the server could not find the requested resource", {})
