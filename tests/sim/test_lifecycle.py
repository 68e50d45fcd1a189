"""Containers that exit, crash and restart; init and ephemeral containers;
pods that are deleted; deployments that roll out."""

import threading
import time
import unittest

from simharness import RUN_SEQ_RE, Sim, seqs, stamp_ns, wait_until

NS = 10**9
SCENARIO = {
    "name": "life",
    "defaults": {"rate": 10, "history": 5},
    "pods": [
        {"namespace": "j", "name": "job", "containers": [{"name": "main", "log": {"exitAfterSeconds": 1.5}}]},
        {"namespace": "j", "name": "crasher",
         "containers": [{"name": "app", "log": {"crashEverySeconds": 1.2, "crashExitCode": 137}}]},
        {"namespace": "j", "name": "manual", "containers": [{"name": "a"}, {"name": "b"}]},
        {"namespace": "j", "name": "boot",
         "initContainers": [{"name": "setup", "state": "running", "log": {"exitAfterSeconds": 1}}],
         "containers": [{"name": "app", "state": "waiting", "reason": "PodInitializing"},
                        {"name": "sidecar", "state": "waiting", "reason": "PodInitializing"}],
         "ephemeralContainers": [{"name": "debug", "targetContainerName": "app"}]},
        {"namespace": "j", "name": "doomed", "containers": [{"name": "c"}]},
        {"namespace": "j", "name": "slowdoom", "containers": [{"name": "c"}]},
        {"namespace": "j", "name": "host", "containers": [{"name": "c"}]},
    ],
    "deployments": [{"namespace": "d", "name": "web", "replicas": 2, "startupSeconds": 0.3,
                     "terminationGraceSeconds": 0.5, "containers": [{"name": "nginx"}]},
                    {"namespace": "t", "name": "tick", "copies": 2, "replicas": 1, "rolloutEverySeconds": 1.6,
                     "startupSeconds": 0.2, "terminationGraceSeconds": 0.2, "containers": [{"name": "c"}]}],
}

sim = None


def setUpModule():
    global sim
    sim = Sim(SCENARIO)


def tearDownModule():
    sim.stop()


def pod(name, namespace="j"):
    r = sim.request("/api/v1/namespaces/%s/pods/%s" % (namespace, name))
    return r.json() if r.status == 200 else None


def status_of(p, container):
    for key in ("initContainerStatuses", "containerStatuses", "ephemeralContainerStatuses"):
        for s in p["status"].get(key, ()):
            if s["name"] == container:
                return s
    raise AssertionError("no status for %s" % container)


def runs(lines):
    """(run, seq) of each line; run 0 for the first instance."""
    out = []
    for l in lines:
        m = RUN_SEQ_RE.search(l)
        out.append((int(m.group(5) or 0), int(m.group(4))))
    return out


def in_thread(fn):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", fn()))
    t.start()
    return t, out


class ExitTest(unittest.TestCase):
    def test_exit_after_seconds_ends_the_log_at_the_planned_time(self):
        c = wait_until(lambda: (lambda c: c if c["state"] == "terminated" else None)(
            sim.container_info("job", "main")), what="job to end")
        inst = c["current"]
        self.assertEqual(inst["endNs"], sim.info()["startNs"] + 1_500_000_000)
        r = sim.log("job", namespace="j", follow=True, timestamps=True, duration=8)
        self.assertTrue(r.complete)  # a new follow of an ended container ends at once
        got = seqs(r.lines())
        self.assertEqual(got, list(range(1, inst["countNow"] + 1)))
        self.assertEqual(len(got), 5 + 15 + 1)  # history, 1.5 s at 10/s, the line at start-up
        self.assertLessEqual(stamp_ns(r.lines()[-1]), inst["endNs"])
        st = status_of(pod("job"), "main")
        term = st["state"]["terminated"]
        self.assertEqual((term["exitCode"], term["reason"]), (0, "Completed"))
        self.assertEqual(term["finishedAt"], time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(inst["endNs"] // NS)))
        self.assertIn("startedAt", term)
        self.assertEqual(pod("job")["status"]["phase"], "Succeeded")
        self.assertEqual(pod("job")["spec"]["restartPolicy"], "Never")

    def test_terminate_control_ends_an_open_follow_after_its_last_line(self):
        t, out = in_thread(lambda: sim.log("manual", namespace="j", container="a", follow=True, duration=10))
        wait_until(lambda: [s for s in sim.control("/sim/sent", method="GET", pod="manual", container="a")
                            if s["end"] == "open" and s["lines"] > 0], what="follow to start")
        sim.control("/sim/terminate", namespace="j", pod="manual", container="a", exitCode="3")
        t.join()
        r = out["r"]
        self.assertTrue(r.complete)
        got = seqs(r.lines())
        c = sim.container_info("manual", "a")
        self.assertEqual(got, list(range(1, c["current"]["countNow"] + 1)))
        rec = sim.control("/sim/sent", method="GET", pod="manual", container="a")[-1]
        self.assertEqual((rec["end"], rec["lastSeq"], rec["instance"]), ("complete", got[-1], 0))
        p = pod("manual")
        term = status_of(p, "a")["state"]["terminated"]
        self.assertEqual((term["exitCode"], term["reason"]), (3, "Error"))
        self.assertEqual(p["status"]["phase"], "Running")  # b still runs


class CrashTest(unittest.TestCase):
    def test_crash_loop_keeps_every_instance_numbered_and_readable(self):
        wait_until(lambda: sim.container_info("crasher", "app")["restartCount"] >= 2, what="two restarts")
        # A follow of the running instance ends with its last line when it crashes.
        r = sim.log("crasher", namespace="j", follow=True, timestamps=True, duration=8)
        self.assertTrue(r.complete)
        got = runs(r.lines())
        k = got[0][0]   # the instance that was running (the tag says which)
        self.assertGreaterEqual(k, 2)
        self.assertEqual(got, [(k, n) for n in range(1, len(got) + 1)])
        inst = [i for i in sim.container_info("crasher", "app")["instances"] if i["instance"] == k][0]
        self.assertEqual(len(got), inst["countNow"])
        self.assertTrue(inst["finite"])
        self.assertLessEqual(stamp_ns(r.lines()[-1]), inst["endNs"])
        # The previous instance is complete and honours sinceTime (it is that one,
        # unless the next one crashed meanwhile too).
        wait_until(lambda: status_of(pod("crasher"), "app")["restartCount"] >= k + 1, what="restart")
        prev = sim.log("crasher", namespace="j", previous=True, timestamps=True)
        p = runs(prev.lines())[0][0]
        self.assertGreaterEqual(p, k)
        self.assertEqual(prev.body, sim.control("/sim/expected", method="GET", pod="crasher", container="app",
                                                instance=str(p), to="100000"))
        if p == k:
            self.assertEqual(runs(prev.lines()), got)
        second = stamp_ns(prev.lines()[-3]) // NS
        since = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(second))
        tail = sim.log("crasher", namespace="j", previous=True, timestamps=True, sinceTime=since).lines()
        self.assertEqual(tail, [l for l in prev.lines() if stamp_ns(l) >= second * NS])
        st = status_of(pod("crasher"), "app")
        last = st["lastState"]["terminated"]
        self.assertEqual((last["exitCode"], last["reason"]), (137, "OOMKilled"))
        self.assertIn("running", st["state"])
        self.assertGreaterEqual(st["restartCount"], k + 1)
        recs = sim.control("/sim/sent", method="GET", pod="crasher", instance=str(k))
        self.assertTrue(recs and all(x["instance"] == k for x in recs))

    def test_crash_with_back_off_waits_and_serves_the_crashed_instance(self):
        sim.control("/sim/crash", namespace="j", pod="manual", container="b", exitCode="137",
                    backoffSeconds="1.5")
        st = status_of(pod("manual"), "b")
        self.assertEqual(st["state"]["waiting"]["reason"], "CrashLoopBackOff")
        self.assertEqual(st["lastState"]["terminated"]["exitCode"], 137)
        # Like the kubelet: in back-off the log is that of the last terminated instance.
        cur = sim.log("manual", namespace="j", container="b", follow=True, duration=5)
        self.assertTrue(cur.complete)
        self.assertEqual({r for r, _ in runs(cur.lines())}, {0})
        self.assertEqual(sim.log("manual", namespace="j", container="b", previous=True).body, cur.body)
        wait_until(lambda: "running" in status_of(pod("manual"), "b")["state"], what="restart after back-off")
        st = status_of(pod("manual"), "b")
        self.assertEqual(st["restartCount"], 1)
        first = sim.log("manual", namespace="j", container="b", tailLines="1000").lines()
        self.assertEqual(runs(first)[0], (1, 1))  # a new instance has no history


class InitAndEphemeralTest(unittest.TestCase):
    def test_init_container_runs_first_then_the_containers(self):
        p = wait_until(lambda: (lambda p: p if "running" in status_of(p, "app")["state"] else None)(pod("boot")),
                       what="app to start after setup")
        self.assertEqual([c["name"] for c in p["spec"]["initContainers"]], ["setup"])
        self.assertEqual(p["spec"]["ephemeralContainers"][0]["targetContainerName"], "app")
        init = status_of(p, "setup")
        self.assertEqual(init["state"]["terminated"]["reason"], "Completed")
        self.assertIn("running", p["status"]["ephemeralContainerStatuses"][0]["state"])
        self.assertEqual(p["status"]["phase"], "Running")
        setup_end = sim.container_info("boot", "setup")["current"]["endNs"]
        app_start = sim.container_info("boot", "app")["current"]["startedNs"]
        self.assertEqual(app_start, setup_end)
        logs = sim.log("boot", namespace="j", container="setup", follow=True, duration=5)
        self.assertTrue(logs.complete)
        self.assertGreater(len(logs.lines()), 5)
        self.assertEqual(sim.log("boot", namespace="j", container="debug", tailLines=1).status, 200)
        r = sim.log("boot", namespace="j")
        self.assertEqual(r.json()["message"],
                         "a container name must be specified for pod boot, choose one of: [setup app sidecar debug]")

    def test_ephemeral_container_added_at_run_time(self):
        rv = int(pod("host")["metadata"]["resourceVersion"])
        sim.control("/sim/add-ephemeral", namespace="j", pod="host",
                    body={"name": "dbg", "targetContainerName": "c", "log": {"history": 2}})
        p = pod("host")
        self.assertGreater(int(p["metadata"]["resourceVersion"]), rv)
        self.assertEqual([c["name"] for c in p["status"]["ephemeralContainerStatuses"]], ["dbg"])
        self.assertEqual(p["spec"]["ephemeralContainers"][0]["targetContainerName"], "c")
        self.assertEqual(seqs(sim.log("host", namespace="j", container="dbg").lines())[:2], [1, 2])


class DeleteTest(unittest.TestCase):
    def test_delete_at_once_and_with_grace(self):
        t, out = in_thread(lambda: sim.log("doomed", namespace="j", container="c", follow=True, duration=10))
        wait_until(lambda: [s for s in sim.control("/sim/sent", method="GET", pod="doomed")
                            if s["end"] == "open"], what="follow to start")
        sim.control("/sim/delete-pod", namespace="j", pod="doomed")
        t.join()
        self.assertTrue(out["r"].complete)
        for path in ("/api/v1/namespaces/j/pods/doomed", "/api/v1/namespaces/j/pods/doomed/log"):
            r = sim.request(path)
            self.assertEqual((r.status, r.json()["message"], r.json()["reason"]),
                             (404, 'pods "doomed" not found', "NotFound"))
        names = [i["metadata"]["name"] for i in sim.request("/api/v1/namespaces/j/pods").json()["items"]]
        self.assertNotIn("doomed", names)
        self.assertTrue(sim.control("/sim/expected", method="GET", pod="doomed", container="c", to="3"))

        sim.control("/sim/delete-pod", namespace="j", pod="slowdoom", graceSeconds="1")
        p = pod("slowdoom")
        self.assertIn("deletionTimestamp", p["metadata"])
        table = sim.request("/api/v1/namespaces/j/pods/slowdoom",
                            headers={"Accept": "application/json;as=Table;v=v1;g=meta.k8s.io"}).json()
        self.assertEqual(table["rows"][0]["cells"][2], "Terminating")
        wait_until(lambda: pod("slowdoom") is None, what="slowdoom to go")


class RolloutTest(unittest.TestCase):
    def test_rollout_replaces_pods(self):
        def dep():
            return [d for d in sim.info()["deployments"] if d["name"] == "web"][0]
        before = dep()
        old = before["pods"]
        self.assertEqual(len(old), 2)
        self.assertTrue(all(n.startswith(before["replicaSet"] + "-") for n in old))
        got = sim.control("/sim/rollout", namespace="d", deployment="web")
        new = got["pods"]
        self.assertEqual(len(new), 2)
        self.assertNotEqual(got["replicaSet"], before["replicaSet"])
        p = pod(new[0], "d")
        self.assertEqual(p["metadata"]["labels"]["pod-template-hash"], got["replicaSet"][len("web-"):])
        self.assertEqual(p["metadata"]["labels"]["app"], "web")
        self.assertEqual(p["metadata"]["ownerReferences"][0]["name"], got["replicaSet"])
        self.assertEqual(status_of(p, "nginx")["state"]["waiting"]["reason"], "ContainerCreating")
        wait_until(lambda: all(pod(n, "d") is None for n in old), what="old pods to go")
        p = pod(new[0], "d")
        self.assertIn("running", status_of(p, "nginx")["state"])
        lines = sim.log(new[0], namespace="d").lines()
        self.assertEqual(seqs(lines)[:1], [1])
        self.assertLess(len(lines), 30)   # a new container has no history
        ended = sim.control("/sim/expected", method="GET", namespace="d", pod=old[0], to="100000")
        self.assertGreater(len(ended.split(b"\n")), 5)

    def test_timed_rollouts_of_copies(self):
        def ticks():
            return {d["name"]: d for d in sim.info()["deployments"] if d["namespace"] == "t"}
        self.assertEqual(sorted(ticks()), ["tick-00", "tick-01"])
        first = ticks()
        got = wait_until(lambda: (lambda t: t if all(d["revision"] >= first[n]["revision"] + 2
                                                     for n, d in t.items()) else None)(ticks()),
                         what="two timed rollouts of each copy")
        for name, d in got.items():
            newest = [p for p in d["pods"] if p.startswith(d["replicaSet"] + "-")]
            self.assertEqual(len(newest), 1)   # an old pod may still be terminating beside it
            self.assertNotIn(newest[0], first[name]["pods"])


if __name__ == "__main__":
    unittest.main()
