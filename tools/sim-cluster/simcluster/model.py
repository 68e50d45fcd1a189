"""Pods, containers and container instances, and the Kubernetes JSON built
from them.

Every change of state happens under the cluster's lock at a real time `t`
(nanoseconds); object time stamps are read on the server clock (which may be
skewed).  A container's instance ends exactly at its planned time: the end is
planned on the instance's time line in advance, so the lines a follow stream
sends and the status the API shows agree to the nanosecond."""

import calendar
import hashlib
import time

from .generator import LineGenerator
from .timeline import NS, Timeline


class BadLogRequest(Exception):
    pass


def rfc3339(ns):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ns // NS))


def uid(*parts):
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


def _parse_stamp(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ")) * NS


class Instance:
    """One run of a container: its line generator, its time line and how it
    ended.  `number` is -1 for a scenario's previous instance, 0 for the
    first instance of this run, K for the K-th restart during the run."""

    def __init__(self, number, gen, timeline, started_ns, container_id):
        self.number, self.gen, self.timeline = number, gen, timeline
        self.started_ns = started_ns      # server clock
        self.finished_ns = None           # server clock
        self.exit_code = None
        self.reason = None
        self.container_id = container_id

    def terminated_json(self):
        return {"exitCode": self.exit_code, "reason": self.reason, "startedAt": rfc3339(self.started_ns),
                "finishedAt": rfc3339(self.finished_ns), "containerID": self.container_id}


KINDS = ("init", "container", "ephemeral")


class Container:
    def __init__(self, cluster, pod, spec, kind="container"):
        self.cluster, self.pod, self.kind = cluster, pod, kind
        if not isinstance(spec, dict) or not spec.get("name"):
            raise ValueError("container without name in pod %s" % pod.name)
        self.name = spec["name"]
        self.image = spec.get("image", "registry.example/%s:1.0" % self.name)
        self.target = spec.get("targetContainerName")
        self.state = spec.get("state", "terminated" if kind == "init" else "running")
        if self.state not in ("running", "waiting", "terminated"):
            raise ValueError("container %s/%s: unknown state %r" % (pod.name, self.name, self.state))
        self.reason = spec.get("reason", {"waiting": "ContainerCreating", "terminated": "Completed"}.get(self.state))
        self.spec_exit_code = int(spec.get("exitCode", 0))
        self.started_ago = spec.get("startedSecondsAgo")
        log = dict(cluster.scenario.defaults)
        log.update(spec.get("log") or {})
        self.log = log
        self.faults = dict(log.get("faults") or {})
        self.prev_spec = spec.get("previous")
        self.restart_count = int(spec.get("restartCount", 1 if self.prev_spec else 0))
        self.instances = []
        self.current = None     # the instance in state running / terminated
        self.last = None        # lastState.terminated
        self.auto_start = False  # a waiting container the pod starts by itself
        self.backoff_until = None
        exit_after = log.get("exitAfterSeconds")
        if exit_after is None and kind == "init":
            exit_after = 1.0
        self.exit_after = None if exit_after is None else float(exit_after)
        self.exit_code = int(log.get("exitCode", 0))
        self.exit_reason = log.get("exitReason") or ("Completed" if self.exit_code == 0 else "Error")
        crash = log.get("crashEverySeconds")
        self.crash_every = None if crash is None else float(crash)
        self.crash_code = int(log.get("crashExitCode", 1))
        self.crash_reason = log.get("crashReason") or ("OOMKilled" if self.crash_code == 137 else "Error")
        self.crash_backoff = float(log.get("crashBackoffSeconds", 0))
        for k, v in (("exitAfterSeconds", self.exit_after), ("crashEverySeconds", self.crash_every)):
            if v is not None and v <= 0:
                raise ValueError("container %s/%s: %s must be > 0" % (pod.name, self.name, k))

    # ---- identity ----

    def key(self):
        return (self.pod.namespace, self.pod.name, self.name)

    def _cid(self, number):
        base = hashlib.sha256("/".join(self.key()).encode()).hexdigest()
        if number == 0:
            return "containerd://" + base
        if number < 0:
            return "containerd://" + base[:-8] + "00000000"
        return "containerd://" + hashlib.sha256(("%s/%d" % ("/".join(self.key()), number)).encode()).hexdigest()

    def _gen(self, number, log):
        inst = "previous" if number < 0 else "current" if number == 0 else "run%d" % number
        faults = log.get("faults") if number < 0 else self.faults
        return LineGenerator(self.cluster.scenario.name, self.pod.namespace, self.pod.name, self.name, inst,
                             log.get("format", "text"), log.get("levels"), log.get("logger"), faults)

    def instance(self, number):
        for i in self.instances:
            if i.number == number:
                return i
        return None

    # ---- start-up from the scenario ----

    def boot(self, start_real, start_stamp, age_seconds):
        """The container as the scenario describes it at server start-up."""
        clock = self.cluster.clock
        skew = clock.skew_ns
        ago = age_seconds if self.started_ago is None else self.started_ago
        started_ns = start_stamp - int(float(ago) * NS)
        if self.state != "waiting":
            planned = []
            for b in self.faults.get("bursts", ()):
                planned.append((start_real + int(float(b["at"]) * NS), "burst", int(b["lines"])))
            for s in self.faults.get("silences", ()):
                planned.append((start_real + int(float(s["at"]) * NS), "silence", float(s["seconds"])))
            tl = Timeline(start_real, self.log.get("rate", 1), self.log.get("history", 0),
                          finite=self.state == "terminated", planned=planned, off=skew)
            cur = Instance(0, self._gen(0, self.log), tl, started_ns, self._cid(0))
            if self.state == "terminated":
                cur.finished_ns, cur.exit_code, cur.reason = started_ns + NS, self.spec_exit_code, self.reason
            self.instances.append(cur)
            self.current = cur
        elif self.reason in ("PodInitializing", "ContainerCreating") and self.kind != "ephemeral":
            self.auto_start = self.reason == "PodInitializing"
        if self.prev_spec:
            p = self.prev_spec
            plog = dict(self.log)
            plog.update(p.get("log") or {})
            lines = int(p.get("lines", 50))
            rate = float(plog.get("rate", 1)) or 1.0
            end = started_ns - skew - NS    # real time
            if self.current is not None:
                # The previous run ended before the current one's history begins.
                end = min(end, self.current.timeline.segs[0].t - NS)
            tl = Timeline(end, rate, lines, finite=True, off=skew)
            prev = Instance(-1, self._gen(-1, plog), tl, tl.segs[0].t + skew, self._cid(-1))
            prev.finished_ns, prev.exit_code, prev.reason = end + skew, int(p.get("exitCode", 1)), p.get(
                "reason", "Error")
            self.instances.insert(0, prev)
            self.last = prev
        if self.state == "running":
            self._plan_end(self.current, start_real)

    # ---- transitions (cluster lock held) ----

    def _plan_end(self, inst, t0):
        """Plans the exit or crash of a running instance, counted from t0."""
        if self.exit_after is not None:
            t = t0 + int(self.exit_after * NS)
            inst.timeline.plan(t, "end")
            self.cluster.schedule(t, lambda t, i=inst: self.exit(t, self.exit_code, self.exit_reason, i))
        elif self.crash_every is not None:
            t = t0 + int(self.crash_every * NS)
            inst.timeline.plan(t, "end")
            self.cluster.schedule(t, lambda t, i=inst: self.crash(t, self.crash_code, self.crash_reason,
                                                                  self.crash_backoff, i))

    def start(self, t):
        """A waiting container starts a new instance at real time t; a
        fresh container has no history."""
        if self.state == "running" or self.pod.deleted:
            return False
        last = max([i.number for i in self.instances] or [-1])
        number = last + 1
        skew = self.cluster.clock.skew_ns
        tl = Timeline(t, self.log.get("rate", 1), 0, off=skew)
        inst = Instance(number, self._gen(number, self.log), tl, t + skew, self._cid(number))
        if self.current is not None and self.current.finished_ns is not None:
            self.last = self.current
        if self.instances:
            self.restart_count += 1
        self.instances.append(inst)
        self.current = inst
        self.state, self.reason, self.auto_start, self.backoff_until = "running", None, False, None
        self._plan_end(inst, t)
        return True

    def _finish(self, inst, t, code, reason):
        inst.timeline.change(t, "end")
        end = inst.timeline.end_ns if inst.timeline.end_ns is not None else t
        inst.finished_ns = end + self.cluster.clock.skew_ns
        inst.exit_code, inst.reason = code, reason

    def exit(self, t, code, reason, inst=None):
        """The running instance ends for good (a Job's container)."""
        if self.state != "running" or (inst is not None and inst is not self.current):
            return False
        self._finish(self.current, t, code, reason)
        self.state, self.reason = "terminated", reason
        self.cluster.pod_changed(self.pod)
        self.pod.progress(t)
        return True

    def crash(self, t, code, reason, backoff, inst=None):
        """The running instance ends and the container restarts, at once or
        after a back-off in state waiting CrashLoopBackOff."""
        if self.state != "running" or (inst is not None and inst is not self.current):
            return False
        if self.pod.deleting:
            # A pod on its way out is not restarted.
            return self.exit(t, code, reason, inst)
        cur = self.current
        self._finish(cur, t, code, reason)
        self.last, self.current = cur, None
        self.state, self.reason = "waiting", "CrashLoopBackOff"
        if backoff > 0:
            self.backoff_until = t + int(backoff * NS)
            self.cluster.pod_changed(self.pod)
            self.cluster.schedule(self.backoff_until, lambda t2, c=cur: self._restart_after_backoff(t2, c))
        else:
            self.start(t)
            self.cluster.pod_changed(self.pod)
        return True

    def _restart_after_backoff(self, t, crashed):
        if self.state == "waiting" and self.last is crashed and not self.pod.deleting:
            self.start(t)
            self.cluster.pod_changed(self.pod)

    # ---- logs ----

    def log_instance(self, previous):
        """The instance a log request reads, chosen like the kubelet does."""
        pod = self.pod.name
        if previous:
            if self.last is None:
                raise BadLogRequest('previous terminated container "%s" in pod "%s" not found' % (self.name, pod))
            return self.last
        if self.current is not None:
            return self.current
        if self.last is not None:
            return self.last
        raise BadLogRequest('container "%s" in pod "%s" is waiting to start: %s' % (self.name, pod, self.reason))

    # ---- JSON ----

    def spec_json(self):
        d = {"name": self.name, "image": self.image, "imagePullPolicy": "IfNotPresent", "resources": {},
             "terminationMessagePath": "/dev/termination-log", "terminationMessagePolicy": "File"}
        if self.kind == "ephemeral" and self.target:
            d["targetContainerName"] = self.target
        return d

    def status(self):
        running = self.state == "running"
        st = {"name": self.name, "image": self.image, "imageID": "", "restartCount": self.restart_count,
              "ready": running and self.kind != "ephemeral", "started": running}
        if self.kind == "init":
            st["ready"] = self.state == "terminated" and self.current is not None and self.current.exit_code == 0
        cur = self.current
        if running:
            st["state"] = {"running": {"startedAt": rfc3339(cur.started_ns)}}
            st["containerID"] = cur.container_id
        elif self.state == "waiting":
            w = {"reason": self.reason}
            if self.reason == "CrashLoopBackOff":
                w["message"] = "back-off %ds restarting failed container=%s pod=%s_%s(%s)" % (
                    max(1, round(self.crash_backoff)), self.name, self.pod.name, self.pod.namespace, self.pod.uid)
            st["state"] = {"waiting": w}
            if self.last is not None:
                st["containerID"] = self.last.container_id
        else:
            st["state"] = {"terminated": cur.terminated_json()}
            st["containerID"] = cur.container_id
        st["lastState"] = {"terminated": self.last.terminated_json()} if self.last is not None else {}
        return st


class Pod:
    def __init__(self, cluster, spec, created_ns, owner=None, uid_salt=""):
        if not isinstance(spec, dict) or not spec.get("name"):
            raise ValueError("pod without name: %r" % (spec,))
        self.cluster = cluster
        self.name = spec["name"]
        self.namespace = spec.get("namespace", "default")
        self.uid = uid("pod", self.namespace, self.name, *([uid_salt] if uid_salt else []))
        self.created_ns = created_ns
        labels = spec.get("labels")
        self.labels = dict(labels if labels is not None else {"app": self.name.rsplit("-", 1)[0]})
        self.node = spec.get("nodeName", "sim-node-1")
        self.ip = spec.get("podIP", "10.244.0.%d" % (int(hashlib.md5(self.name.encode()).hexdigest(), 16) % 250 + 2))
        self.phase_override = spec.get("phase")
        self.owner = owner                  # (kind, name, uid) of a ReplicaSet
        self.generate_name = spec.get("generateName")
        self.grace = int(spec.get("terminationGracePeriodSeconds", 30))
        self.rv = 0
        self.deleting = False               # deletionTimestamp set
        self.deletion_ns = None
        self.deleted = False                # gone from the API
        self.deletion_grace = 0
        self.last_obj = None                # the object of the last watch event
        specs = spec.get("containers") or []
        if not specs:
            raise ValueError("pod %s has no containers" % self.name)
        self.init_containers = [Container(cluster, self, c, "init") for c in spec.get("initContainers") or []]
        self.containers = [Container(cluster, self, c) for c in specs]
        self.ephemeral_containers = [Container(cluster, self, c, "ephemeral")
                                     for c in spec.get("ephemeralContainers") or []]
        names = [c.name for c in self.all_containers()]
        if len(set(names)) != len(names):
            raise ValueError("pod %s: container names repeat: %s" % (self.name, names))
        self.restart_policy = spec.get("restartPolicy") or (
            "Never" if any(c.exit_after is not None for c in self.containers)
            and not any(c.crash_every is not None for c in self.containers) else "Always")

    def all_containers(self):
        """Init containers, containers, ephemeral containers (the API server's order)."""
        return self.init_containers + self.containers + self.ephemeral_containers

    def container(self, name):
        for c in self.all_containers():
            if c.name == name:
                return c
        return None

    def boot(self, start_real, start_stamp, age_seconds):
        for c in self.all_containers():
            c.boot(start_real, start_stamp, age_seconds)
        init_done = all(c.state == "terminated" and c.current is not None and c.current.exit_code == 0
                        for c in self.init_containers)
        if not init_done:
            for c in self.containers:
                if c.state == "waiting" and c.reason == "PodInitializing":
                    c.auto_start = True
        self.progress(start_real)

    def created_at_runtime(self):
        """A new pod: every container waits to be created."""
        for c in self.all_containers():
            c.state, c.reason, c.auto_start = "waiting", "ContainerCreating", True
            if c.kind == "container" and self.init_containers:
                c.reason = "PodInitializing"
            if c.kind == "init" and c is not self.init_containers[0]:
                c.reason = "PodInitializing"

    def progress(self, t):
        """Starts what may start now: the next init container, then the
        containers once every init container has completed."""
        if self.deleting:
            return
        for ic in self.init_containers:
            if ic.state == "terminated" and ic.current is not None and ic.current.exit_code == 0:
                continue
            if ic.state == "waiting" and ic.auto_start:
                if ic.start(t):
                    self.cluster.pod_changed(self)
            return
        changed = False
        for c in self.containers + self.ephemeral_containers:
            if c.state == "waiting" and c.auto_start:
                changed |= c.start(t)
        if changed:
            self.cluster.pod_changed(self)

    # ---- JSON ----

    def phase(self):
        if self.phase_override:
            return self.phase_override
        for ic in self.init_containers:
            done = ic.state == "terminated" and ic.current is not None and ic.current.exit_code == 0
            if not done:
                if ic.state == "terminated" and self.restart_policy == "Never":
                    return "Failed"
                return "Pending"
        states = [c.state for c in self.containers]
        if all(s == "terminated" for s in states):
            return "Succeeded" if all(c.current.exit_code == 0 for c in self.containers) else "Failed"
        if any(s == "running" or (s == "waiting" and c.last is not None) for s, c in zip(states, self.containers)):
            return "Running"
        return "Pending"

    def metadata(self):
        m = {"name": self.name, "namespace": self.namespace, "uid": self.uid,
             "resourceVersion": str(self.rv), "creationTimestamp": rfc3339(self.created_ns), "labels": self.labels}
        if self.generate_name:
            m["generateName"] = self.generate_name
        if self.owner:
            kind, name, ouid = self.owner
            m["ownerReferences"] = [{"apiVersion": "apps/v1", "kind": kind, "name": name, "uid": ouid,
                                     "controller": True, "blockOwnerDeletion": True}]
        if self.deleting:
            m["deletionTimestamp"] = rfc3339(self.deletion_ns)
            m["deletionGracePeriodSeconds"] = self.deletion_grace
        return m

    def to_json(self):
        init_st = [c.status() for c in self.init_containers]
        statuses = [c.status() for c in self.containers]
        init_done = all(s["ready"] for s in init_st)
        ready = init_done and all(s["ready"] for s in statuses) and not self.deleting
        created = rfc3339(self.created_ns)

        def cond(kind, ok):
            return {"type": kind, "status": "True" if ok else "False", "lastProbeTime": None,
                    "lastTransitionTime": created}
        spec = {"containers": [c.spec_json() for c in self.containers], "restartPolicy": self.restart_policy,
                "terminationGracePeriodSeconds": self.grace, "dnsPolicy": "ClusterFirst", "nodeName": self.node,
                "serviceAccountName": "default", "schedulerName": "default-scheduler"}
        if self.init_containers:
            spec["initContainers"] = [c.spec_json() for c in self.init_containers]
        if self.ephemeral_containers:
            spec["ephemeralContainers"] = [c.spec_json() for c in self.ephemeral_containers]
        status = {
            "phase": self.phase(),
            "conditions": [cond("Initialized", init_done), cond("Ready", ready), cond("ContainersReady", ready),
                           cond("PodScheduled", True)],
            "hostIP": "192.168.49.2", "podIP": self.ip, "podIPs": [{"ip": self.ip}],
            "startTime": created}
        if init_st:
            status["initContainerStatuses"] = init_st
        status["containerStatuses"] = statuses
        if self.ephemeral_containers:
            status["ephemeralContainerStatuses"] = [c.status() for c in self.ephemeral_containers]
        status["qosClass"] = "BestEffort"
        return {"kind": "Pod", "apiVersion": "v1", "metadata": self.metadata(), "spec": spec, "status": status}


def pod_cells(pod, now_ns):
    """kubectl's columns for a Pod (JSON), computed as its server-side printer does."""
    spec, st = pod.get("spec", {}), pod.get("status", {})
    restarts, ready_n = 0, 0
    total = len(spec.get("containers") or [])
    last_restart = 0
    phase = st.get("phase", "")
    reason = st.get("reason") or phase

    def note_restart(cs):
        nonlocal last_restart
        t = ((cs.get("lastState") or {}).get("terminated") or {}).get("finishedAt")
        if t:
            last_restart = max(last_restart, _parse_stamp(t))
    initializing = False
    inits = st.get("initContainerStatuses") or []
    n_init = len(spec.get("initContainers") or [])
    for i, cs in enumerate(inits):
        restarts += cs.get("restartCount", 0)
        note_restart(cs)
        state = cs.get("state") or {}
        term, wait = state.get("terminated"), state.get("waiting")
        if term is not None and term.get("exitCode") == 0:
            continue
        if term is not None:
            reason = "Init:" + term["reason"] if term.get("reason") else "Init:ExitCode:%d" % term.get("exitCode", 0)
        elif wait is not None and wait.get("reason") and wait["reason"] != "PodInitializing":
            reason = "Init:" + wait["reason"]
        else:
            reason = "Init:%d/%d" % (i, n_init)
        initializing = True
        break
    if not initializing:
        restarts, last_restart = 0, 0
        has_running = False
        for cs in reversed(st.get("containerStatuses") or []):
            restarts += cs.get("restartCount", 0)
            note_restart(cs)
            state = cs.get("state") or {}
            wait, term = state.get("waiting"), state.get("terminated")
            if wait is not None and wait.get("reason"):
                reason = wait["reason"]
            elif term is not None and term.get("reason"):
                reason = term["reason"]
            elif term is not None:
                reason = "ExitCode:%d" % term.get("exitCode", 0)
            elif cs.get("ready") and state.get("running") is not None:
                has_running = True
                ready_n += 1
        if reason == "Completed" and has_running:
            ready_cond = any(c.get("type") == "Ready" and c.get("status") == "True" for c in st.get("conditions", ()))
            reason = "Running" if ready_cond else "NotReady"
    if pod["metadata"].get("deletionTimestamp") and phase not in ("Succeeded", "Failed"):
        reason = "Terminating"
    rtext = str(restarts)
    if restarts and last_restart:
        rtext = "%d (%s ago)" % (restarts, human_age((now_ns - last_restart) / NS))
    age = human_age((now_ns - _parse_stamp(pod["metadata"]["creationTimestamp"])) / NS)
    return [pod["metadata"]["name"], "%d/%d" % (ready_n, total), reason, rtext, age,
            st.get("podIP") or "<none>", spec.get("nodeName") or "<none>", "<none>", "<none>"]


class Namespace:
    def __init__(self, name, labels, created_ns, rv):
        self.name, self.labels, self.created_ns, self.rv = name, labels, created_ns, rv

    def to_json(self):
        labels = dict(self.labels)
        labels.setdefault("kubernetes.io/metadata.name", self.name)
        return {"kind": "Namespace", "apiVersion": "v1",
                "metadata": {"name": self.name, "uid": uid("ns", self.name), "resourceVersion": str(self.rv),
                             "creationTimestamp": rfc3339(self.created_ns), "labels": labels},
                "spec": {"finalizers": ["kubernetes"]}, "status": {"phase": "Active"}}


def ns_cells(ns_json, now_ns):
    m = ns_json["metadata"]
    return [m["name"], ns_json["status"]["phase"], human_age((now_ns - _parse_stamp(m["creationTimestamp"])) / NS)]
