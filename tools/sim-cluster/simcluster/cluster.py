"""The cluster's state: namespaces, pods, deployments, the global
resourceVersion, the window of watch events and the schedule of timed
changes (exits, crashes, restarts, rollouts, deletions).

All state changes happen under `lock`.  A scheduler thread applies timed
changes when they fall due, and every API request first applies those
already due (`advance`), so an answer always reflects the schedule exactly."""

import bisect
import hashlib
import heapq
import json
import threading
import traceback
from collections import OrderedDict

from .model import Namespace, Pod, uid
from .timeline import NS

_NAME_ALPHABET = "bcdfghjklmnpqrstvwxz2456789"   # the alphabet of generated names
_GRAVEYARD = 5000


def _safe(seed, n):
    h = int(hashlib.sha256(seed.encode()).hexdigest(), 16)
    out = []
    for _ in range(n):
        h, r = divmod(h, len(_NAME_ALPHABET))
        out.append(_NAME_ALPHABET[r])
    return "".join(out)


class Expired(Exception):
    pass


class Event:
    __slots__ = ("rv", "type", "obj", "prev", "raw")

    def __init__(self, rv, kind, obj, prev):
        self.rv, self.type, self.obj, self.prev, self.raw = rv, kind, obj, prev, None

    def encoded(self):
        if self.raw is None:
            self.raw = json.dumps({"type": self.type, "object": self.obj}, separators=(",", ":")).encode() + b"\n"
        return self.raw


class Deployment:
    def __init__(self, cluster, spec):
        self.cluster = cluster
        self.namespace = spec.get("namespace", "default")
        self.name = spec["name"]
        self.replicas = int(spec.get("replicas", 1))
        self.labels = dict(spec.get("labels") or {"app": self.name})
        every = spec.get("rolloutEverySeconds")
        self.every = None if every is None else float(every)
        first = spec.get("firstRolloutSeconds")
        self.first = self.every if first is None else float(first)
        self.startup = float(spec.get("startupSeconds", 1))
        self.grace = float(spec.get("terminationGraceSeconds", 1))
        self.age = float(spec.get("ageSeconds", 3600))
        self.template = {k: spec[k] for k in ("containers", "initContainers", "ephemeralContainers", "nodeName")
                         if k in spec}
        if not self.template.get("containers"):
            raise ValueError("deployment %s has no containers" % self.name)
        if self.every is not None and self.every <= 0:
            raise ValueError("deployment %s: rolloutEverySeconds must be > 0" % self.name)
        self.revision = 1
        self.pods = []

    def rs_name(self, revision):
        return "%s-%s" % (self.name, _safe("%s/%s/%s/%d" % (self.cluster.scenario.name, self.namespace, self.name,
                                                            revision), 10))

    def _pod_spec(self, revision, i):
        rs = self.rs_name(revision)
        h = rs[len(self.name) + 1:]
        spec = dict(self.template)
        spec.update({"namespace": self.namespace, "name": "%s-%s" % (rs, _safe("%s/%d" % (rs, i), 5)),
                     "generateName": rs + "-", "labels": dict(self.labels, **{"pod-template-hash": h}),
                     "terminationGracePeriodSeconds": int(self.grace)})
        return spec, ("ReplicaSet", rs, uid("rs", self.namespace, rs))

    def boot(self, start_real, start_stamp):
        created = start_stamp - int(self.age * NS)
        for i in range(self.replicas):
            spec, owner = self._pod_spec(1, i)
            pod = Pod(self.cluster, spec, created, owner)
            pod.boot(start_real, start_stamp, self.age)
            self.cluster.add_pod(pod)
            self.pods.append(pod)
        if self.every is not None:
            self.cluster.schedule(start_real + int(self.first * NS), self._timed_rollout)

    def _timed_rollout(self, t):
        self.rollout(t)
        self.cluster.schedule(t + int(self.every * NS), self._timed_rollout)

    def rollout(self, t):
        """New pods (new hash) now; they run after startupSeconds, when the
        old pods start terminating; the old pods are gone after the grace."""
        c = self.cluster
        self.revision += 1
        old = [p for p in self.pods if not p.deleting and not p.deleted]
        new = []
        for i in range(self.replicas):
            spec, owner = self._pod_spec(self.revision, i)
            if (self.namespace, spec["name"]) in c.pods:
                continue
            pod = Pod(c, spec, c.clock.stamp(t), owner, uid_salt="rev%d" % self.revision)
            pod.created_at_runtime()
            c.add_pod(pod)
            new.append(pod)
        self.pods = [p for p in self.pods if not p.deleted] + new
        switch = t + int(self.startup * NS)
        for pod in new:
            c.schedule(switch, lambda t2, p=pod: p.progress(t2))
        for pod in old:
            c.schedule(switch, lambda t2, p=pod: c.delete_pod(p, t2, self.grace))
        return [p.name for p in new]


class Cluster:
    def __init__(self, scenario, clock, start_real=None):
        self.scenario, self.clock = scenario, clock
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)      # new watch events
        self.sched_cv = threading.Condition(self.lock)     # new timed changes
        self.start_real = start_real if start_real is not None else clock.real()
        self.start_stamp = self.start_real + clock.skew_ns
        self.rv = 1000
        self.heap, self.seq = [], 0
        self.pods, self.namespaces, self.deployments = {}, {}, {}
        self.graveyard = OrderedDict()
        self.events = []
        self.window = int(scenario.watch.get("window", 1000))
        self.bookmark_seconds = float(scenario.watch.get("bookmarkSeconds", 60))
        self.adding = False
        created = self.start_stamp - 86400 * NS
        with self.lock:
            for n in scenario.namespace_specs:
                self._add_namespace(n["name"], n.get("labels") or {}, created)
            for p in scenario.pod_specs:
                pod = Pod(self, p, self.start_stamp - int(float(p.get("ageSeconds", 3600)) * NS))
                if (pod.namespace, pod.name) in self.pods:
                    raise ValueError("duplicate pod %s/%s" % (pod.namespace, pod.name))
                pod.boot(self.start_real, self.start_stamp, float(p.get("ageSeconds", 3600)))
                self.add_pod(pod)
            for d in scenario.deployment_specs:
                dep = Deployment(self, d)
                if (dep.namespace, dep.name) in self.deployments:
                    raise ValueError("duplicate deployment %s/%s" % (dep.namespace, dep.name))
                self.deployments[(dep.namespace, dep.name)] = dep
                dep.boot(self.start_real, self.start_stamp)
            # History before start-up is not kept: a watch may start from here on.
            self.events = []
            self.compacted_rv = self.rv
        self.stopping = False

    # ---- schedule ----

    def schedule(self, t, fn):
        with self.lock:
            self.seq += 1
            heapq.heappush(self.heap, (t, self.seq, fn))
            self.sched_cv.notify_all()

    def advance(self, now=None):
        """Applies every timed change due by `now` (real time), in order."""
        with self.lock:
            if now is None:
                now = self.clock.real()
            while self.heap and self.heap[0][0] <= now:
                t, _, fn = heapq.heappop(self.heap)
                try:
                    fn(t)
                except Exception:  # a broken change must not stop the schedule
                    traceback.print_exc()

    def run_scheduler(self):
        with self.lock:
            while not self.stopping:
                self.advance()
                wait = 5.0 if not self.heap else max(0.0, (self.heap[0][0] - self.clock.real()) / NS)
                self.sched_cv.wait(min(wait, 5.0))

    def start(self):
        threading.Thread(target=self.run_scheduler, name="scheduler", daemon=True).start()

    def stop(self):
        with self.lock:
            self.stopping = True
            self.sched_cv.notify_all()
            self.changed.notify_all()

    # ---- objects and events ----

    def _add_namespace(self, name, labels, created):
        if name not in self.namespaces:
            self.rv += 1
            self.namespaces[name] = Namespace(name, labels, created, self.rv)

    def _event(self, kind, pod):
        self.rv += 1
        pod.rv = self.rv
        obj = pod.to_json()
        ev = Event(self.rv, kind, obj, pod.last_obj)
        pod.last_obj = obj
        self.events.append(ev)
        if len(self.events) > self.window:
            drop = len(self.events) - self.window
            self.compacted_rv = self.events[drop - 1].rv
            del self.events[:drop]
        elif self.window == 0:
            self.compacted_rv = self.rv
        self.changed.notify_all()

    def add_pod(self, pod):
        with self.lock:
            key = (pod.namespace, pod.name)
            if key in self.pods:
                raise ValueError("pod %s/%s exists" % key)
            self._add_namespace(pod.namespace, {}, self.start_stamp - 86400 * NS)
            self.pods[key] = pod
            self.graveyard.pop(key, None)
            pod.last_obj = None
            self._event("ADDED", pod)

    def pod_changed(self, pod):
        with self.lock:
            if pod.rv and not pod.deleted:
                self._event("MODIFIED", pod)

    def delete_pod(self, pod, t, grace):
        """Deletes a pod: at once (grace 0), or Terminating first, its
        running containers stopping at the end of the grace period."""
        with self.lock:
            if pod.deleted or (pod.deleting and grace > 0):
                return False
            grace_ns = int(float(grace) * NS)
            running = [c for c in pod.all_containers() if c.state == "running"]
            if grace_ns > 0 and running:
                pod.deleting = True
                pod.deletion_ns = self.clock.stamp(t + grace_ns)
                pod.deletion_grace = int(grace)
                for c in running:
                    c.current.timeline.plan(t + grace_ns, "end")
                self._event("MODIFIED", pod)
                self.schedule(t + grace_ns, lambda t2: self._finish_delete(pod, t2))
            else:
                if not pod.deleting:
                    pod.deleting, pod.deletion_ns, pod.deletion_grace = True, self.clock.stamp(t), 0
                self._finish_delete(pod, t, graceful=False)
            return True

    def _finish_delete(self, pod, t, graceful=True):
        if pod.deleted:
            return
        for c in pod.all_containers():
            if c.state == "running":
                c._finish(c.current, t, 0, "Completed")
                c.state, c.reason = "terminated", "Completed"
        if graceful:
            # The kubelet reports the stopped containers, then the object goes.
            self._event("MODIFIED", pod)
        self._event("DELETED", pod)
        pod.deleted = True
        key = (pod.namespace, pod.name)
        self.pods.pop(key, None)
        self.graveyard[key] = pod
        while len(self.graveyard) > _GRAVEYARD:
            self.graveyard.popitem(last=False)

    def set_window(self, n):
        with self.lock:
            self.window = max(0, int(n))
            if len(self.events) > self.window:
                drop = len(self.events) - self.window
                self.compacted_rv = self.events[drop - 1].rv
                del self.events[:drop]
            if self.window == 0:
                self.compacted_rv = self.rv

    def events_after(self, rv):
        """Events with resourceVersion > rv (lock held); Expired when some
        of them are no longer kept."""
        if rv < self.compacted_rv:
            raise Expired("too old resource version: %d (%d)" % (rv, self.compacted_rv))
        return self.events[bisect.bisect_right(self.events, rv, key=lambda e: e.rv):]

    # ---- queries (lock held) ----

    def sorted_pods(self, namespace=None):
        return [self.pods[k] for k in sorted(self.pods) if namespace is None or k[0] == namespace]

    def sorted_namespaces(self):
        return [self.namespaces[k] for k in sorted(self.namespaces)]

    def containers(self, namespace=None, pod=None, container=None, deleted=False):
        pods = self.sorted_pods(namespace)
        if deleted:
            pods += [p for k, p in self.graveyard.items() if namespace is None or k[0] == namespace]
        for p in pods:
            if pod and p.name != pod:
                continue
            for c in p.all_containers():
                if not container or c.name == container:
                    yield c
