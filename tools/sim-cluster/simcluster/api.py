"""Kubernetes API routes: discovery, namespaces, pods, pod logs."""

import time

from . import logstream
from .scenario import human_age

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

RESOURCE_VERSION = "1001"


def _wants_table(h):
    return "as=Table" in h.headers.get("Accept", "")


def _table(h, columns, objs, cells):
    include = (h.query.get("includeObject") or ["Metadata"])[0]
    rows = []
    for o, c in zip(objs, cells):
        row = {"cells": c}
        if include == "Object":
            row["object"] = o
        elif include != "None":
            row["object"] = {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1",
                             "metadata": o["metadata"]}
        rows.append(row)
    return {"kind": "Table", "apiVersion": "meta.k8s.io/v1", "metadata": {"resourceVersion": RESOURCE_VERSION},
            "columnDefinitions": columns, "rows": rows}


def _answer(h, kind, objs, cells, columns, single=False):
    if _wants_table(h):
        h.send_json(200, _table(h, columns, objs, cells))
    elif single:
        h.send_json(200, objs[0])
    else:
        items = []
        for o in objs:
            o = dict(o)
            o.pop("kind", None)
            o.pop("apiVersion", None)
            items.append(o)
        h.send_json(200, {"kind": kind, "apiVersion": "v1", "metadata": {"resourceVersion": RESOURCE_VERSION},
                          "items": items})


def _pods(h, pods):
    now = time.time_ns()
    _answer(h, "PodList", [p.to_json() for p in pods], [p.table_cells(now) for p in pods], POD_COLUMNS,
            single=False)


def _ns_cells(ns, now):
    return [ns.name, "Active", human_age((now - ns.created_ns) / 1e9)]


def _not_found(h, kind, name):
    h.send_status(404, "NotFound", '%s "%s" not found' % (kind, name), {"name": name, "kind": kind})


def route(h):
    scen = h.sim.scenario
    p = h.path_only.rstrip("/") if h.path_only != "/" else "/"
    parts = p.split("/")[1:]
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
    now = time.time_ns()
    if parts[:2] == ["api", "v1"]:
        rest = parts[2:]
        if rest == ["namespaces"]:
            nss = scen.sorted_namespaces()
            return _answer(h, "NamespaceList", [n.to_json() for n in nss], [_ns_cells(n, now) for n in nss],
                           NS_COLUMNS)
        if rest == ["pods"]:
            return _pods(h, scen.sorted_pods())
        if len(rest) >= 2 and rest[0] == "namespaces":
            ns = rest[1]
            if len(rest) == 2:
                n = scen.namespaces.get(ns)
                if n is None:
                    return _not_found(h, "namespaces", ns)
                return _answer(h, "", [n.to_json()], [_ns_cells(n, now)], NS_COLUMNS, single=True)
            if rest[2] == "pods":
                if len(rest) == 3:
                    # An empty namespace segment lists the pods of every namespace.
                    return _pods(h, scen.sorted_pods(ns or None))
                pod = scen.pods.get((ns, rest[3]))
                if len(rest) == 4:
                    if pod is None:
                        return _not_found(h, "pods", rest[3])
                    return _answer(h, "", [pod.to_json()], [pod.table_cells(now)], POD_COLUMNS, single=True)
                if len(rest) == 5 and rest[4] == "log":
                    if pod is None:
                        return _not_found(h, "pods", rest[3])
                    return logstream.serve(h, pod, h.query, h.sim.flush_interval)
    h.send_status(404, "NotFound", "the server could not find the requested resource", {})
