"""Scenario file: namespaces, pods, containers and their logs; and the
Kubernetes JSON objects built from them."""

import hashlib
import json
import time

from .generator import LineGenerator
from .timeline import NS, Timeline


class ScenarioError(Exception):
    pass


def rfc3339(ns):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ns // NS))


def _uid(*parts):
    h = hashlib.sha1("/".join(parts).encode()).hexdigest()
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:32])


def human_age(seconds):
    """kubectl's short age form (5s, 3m10s, 2h, 4d)."""
    s = int(seconds)
    if s < 0:
        return "0s"
    if s < 120:
        return "%ds" % s
    m = s // 60
    if m < 10:
        return "%dm%ds" % (m, s % 60) if s % 60 else "%dm" % m
    if m < 180:
        return "%dm" % m
    h = m // 60
    if h < 8:
        return "%dh%dm" % (h, m % 60) if m % 60 else "%dh" % h
    if h < 48:
        return "%dh" % h
    return "%dd" % (h // 24)


class Instance:
    """One run of a container: its line generator and its timeline."""

    def __init__(self, gen, timeline):
        self.gen, self.timeline = gen, timeline


class Container:
    def __init__(self, scen, pod, spec, start_ns):
        self.pod = pod
        self.name = spec["name"]
        self.image = spec.get("image", "registry.example/%s:1.0" % self.name)
        self.state = spec.get("state", "running")
        if self.state not in ("running", "waiting", "terminated"):
            raise ScenarioError("container %s/%s: unknown state %r" % (pod.name, self.name, self.state))
        self.reason = spec.get("reason", {"waiting": "ContainerCreating", "terminated": "Completed"}.get(self.state))
        self.exit_code = int(spec.get("exitCode", 0))
        log = dict(scen.defaults)
        log.update(spec.get("log") or {})
        self.log = log
        self.faults = dict(log.get("faults") or {})
        prev = spec.get("previous")
        self.restart_count = int(spec.get("restartCount", 1 if prev else 0))
        self.started_ns = start_ns - int(float(spec.get("startedSecondsAgo", pod.age_seconds)) * NS)
        planned = []
        for b in self.faults.get("bursts", ()):
            planned.append((start_ns + int(float(b["at"]) * NS), "burst", int(b["lines"])))
        for s in self.faults.get("silences", ()):
            planned.append((start_ns + int(float(s["at"]) * NS), "silence", float(s["seconds"])))
        self.current = None
        if self.state != "waiting":
            gen = LineGenerator(scen.name, pod.namespace, pod.name, self.name, "current",
                                log.get("format", "text"), log.get("levels"), log.get("logger"), self.faults)
            tl = Timeline(start_ns, log.get("rate", 1), log.get("history", 0),
                          finite=self.state == "terminated", planned=planned)
            self.current = Instance(gen, tl)
        self.previous = None
        self.prev_spec = prev
        if prev:
            plog = dict(log)
            plog.update(prev.get("log") or {})
            gen = LineGenerator(scen.name, pod.namespace, pod.name, self.name, "previous",
                                plog.get("format", "text"), plog.get("levels"), plog.get("logger"),
                                plog.get("faults"))
            lines = int(prev.get("lines", 50))
            rate = float(plog.get("rate", 1)) or 1.0
            end = self.started_ns - NS
            if self.current is not None:
                # The previous run ended before the current one's history begins.
                end = min(end, self.current.timeline.segs[0].t - NS)
            tl = Timeline(end, rate, lines, finite=True)
            self.previous = Instance(gen, tl)
            self.prev_finished_ns = end
            self.prev_started_ns = tl.segs[0].t

    def key(self):
        return (self.pod.namespace, self.pod.name, self.name)

    def status(self):
        st = {"name": self.name, "image": self.image, "imageID": "", "restartCount": self.restart_count,
              "ready": self.state == "running", "started": self.state == "running"}
        cid = "containerd://" + hashlib.sha256("/".join(self.key()).encode()).hexdigest()
        if self.state == "running":
            st["state"] = {"running": {"startedAt": rfc3339(self.started_ns)}}
            st["containerID"] = cid
        elif self.state == "waiting":
            st["state"] = {"waiting": {"reason": self.reason}}
        else:
            st["state"] = {"terminated": {"exitCode": self.exit_code, "reason": self.reason,
                                          "startedAt": rfc3339(self.started_ns),
                                          "finishedAt": rfc3339(self.started_ns + NS), "containerID": cid}}
            st["containerID"] = cid
        if self.previous is not None:
            p = self.prev_spec
            st["lastState"] = {"terminated": {
                "exitCode": int(p.get("exitCode", 1)), "reason": p.get("reason", "Error"),
                "startedAt": rfc3339(self.prev_started_ns), "finishedAt": rfc3339(self.prev_finished_ns),
                "containerID": cid[:-8] + "00000000"}}
        else:
            st["lastState"] = {}
        return st


class Pod:
    def __init__(self, scen, spec, start_ns):
        try:
            self.name = spec["name"]
            self.namespace = spec.get("namespace", "default")
        except KeyError:
            raise ScenarioError("pod without name: %r" % (spec,))
        self.age_seconds = float(spec.get("ageSeconds", 3600))
        self.created_ns = start_ns - int(self.age_seconds * NS)
        self.labels = spec.get("labels") or {"app": self.name.rsplit("-", 1)[0]}
        self.node = spec.get("nodeName", "sim-node-1")
        self.ip = spec.get("podIP", "10.244.0.%d" % (int(hashlib.md5(self.name.encode()).hexdigest(), 16) % 250 + 2))
        self.phase_override = spec.get("phase")
        specs = spec.get("containers") or []
        if not specs:
            raise ScenarioError("pod %s has no containers" % self.name)
        self.containers = [Container(scen, self, c, start_ns) for c in specs]

    def container(self, name):
        for c in self.containers:
            if c.name == name:
                return c
        return None

    def phase(self):
        if self.phase_override:
            return self.phase_override
        states = [c.state for c in self.containers]
        if all(s == "terminated" for s in states):
            return "Succeeded" if all(c.exit_code == 0 for c in self.containers) else "Failed"
        if "running" in states:
            return "Running"
        return "Pending"

    def status_text(self):
        """The STATUS column kubectl shows."""
        for c in self.containers:
            if c.state == "waiting":
                return c.reason
        for c in self.containers:
            if c.state == "terminated" and c.exit_code != 0:
                return c.reason or "Error"
        if all(c.state == "terminated" for c in self.containers):
            return self.containers[0].reason or "Completed"
        return self.phase()

    def metadata(self):
        return {"name": self.name, "namespace": self.namespace, "uid": _uid("pod", self.namespace, self.name),
                "resourceVersion": "1001", "creationTimestamp": rfc3339(self.created_ns), "labels": self.labels}

    def to_json(self):
        statuses = [c.status() for c in self.containers]
        ready = all(s["ready"] for s in statuses)
        return {
            "kind": "Pod", "apiVersion": "v1",
            "metadata": self.metadata(),
            "spec": {"containers": [{"name": c.name, "image": c.image, "imagePullPolicy": "IfNotPresent",
                                     "resources": {}} for c in self.containers],
                     "restartPolicy": "Always", "nodeName": self.node, "serviceAccountName": "default"},
            "status": {
                "phase": self.phase(),
                "conditions": [{"type": "Ready", "status": "True" if ready else "False",
                                "lastTransitionTime": rfc3339(self.created_ns)}],
                "hostIP": "192.168.49.2", "podIP": self.ip, "podIPs": [{"ip": self.ip}],
                "startTime": rfc3339(self.created_ns), "containerStatuses": statuses,
                "qosClass": "BestEffort"},
        }

    def table_cells(self, now_ns):
        ready = sum(1 for c in self.containers if c.state == "running")
        restarts = sum(c.restart_count for c in self.containers)
        rtext = str(restarts)
        if restarts:
            last = max(c.prev_finished_ns for c in self.containers if c.previous is not None) \
                if any(c.previous is not None for c in self.containers) else self.created_ns
            rtext = "%d (%s ago)" % (restarts, human_age((now_ns - last) / NS))
        return [self.name, "%d/%d" % (ready, len(self.containers)), self.status_text(), rtext,
                human_age((now_ns - self.created_ns) / NS), self.ip, self.node, "<none>", "<none>"]


class Namespace:
    def __init__(self, name, labels, created_ns):
        self.name, self.labels, self.created_ns = name, labels, created_ns

    def to_json(self):
        labels = dict(self.labels)
        labels.setdefault("kubernetes.io/metadata.name", self.name)
        return {"kind": "Namespace", "apiVersion": "v1",
                "metadata": {"name": self.name, "uid": _uid("ns", self.name), "resourceVersion": "101",
                             "creationTimestamp": rfc3339(self.created_ns), "labels": labels},
                "spec": {"finalizers": ["kubernetes"]}, "status": {"phase": "Active"}}


class Scenario:
    def __init__(self, data, start_ns=None):
        if not isinstance(data, dict):
            raise ScenarioError("scenario must be a JSON object")
        self.start_ns = start_ns if start_ns is not None else time.time_ns()
        self.name = data.get("name", "scenario")
        self.context = data.get("context", "sim")
        self.auth = data.get("auth") or {}
        self.defaults = {"rate": 1, "history": 100, "format": "text"}
        self.defaults.update(data.get("defaults") or {})
        created = self.start_ns - 86400 * NS
        self.namespaces = {}
        for n in data.get("namespaces") or []:
            n = {"name": n} if isinstance(n, str) else n
            self.namespaces[n["name"]] = Namespace(n["name"], n.get("labels") or {}, created)
        self.pods = {}
        for p in data.get("pods") or []:
            pod = Pod(self, p, self.start_ns)
            if (pod.namespace, pod.name) in self.pods:
                raise ScenarioError("duplicate pod %s/%s" % (pod.namespace, pod.name))
            self.pods[(pod.namespace, pod.name)] = pod
            if pod.namespace not in self.namespaces:
                self.namespaces[pod.namespace] = Namespace(pod.namespace, {}, created)

    @classmethod
    def load(cls, path, start_ns=None):
        try:
            with open(path, encoding="utf-8") as f:
                return cls(json.load(f), start_ns)
        except (OSError, ValueError, KeyError, TypeError) as e:
            raise ScenarioError("%s: %s" % (path, e))

    def sorted_namespaces(self):
        return [self.namespaces[k] for k in sorted(self.namespaces)]

    def sorted_pods(self, namespace=None):
        """Pods in the API server's order (by namespace, then name)."""
        return [self.pods[k] for k in sorted(self.pods) if namespace is None or k[0] == namespace]

    def containers(self, namespace=None, pod=None, container=None):
        for p in self.sorted_pods(namespace):
            if pod and p.name != pod:
                continue
            for c in p.containers:
                if not container or c.name == container:
                    yield c
