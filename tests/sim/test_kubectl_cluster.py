"""Fidelity of the newer behaviour with the real kubectl as the client:
label and field selectors, watches, sinceTime, previous instances after a
restart, the exec credential plugin, the token file, and chosen answers."""

import os
import queue
import shutil
import subprocess
import threading
import time
import unittest

from simharness import RUN_SEQ_RE, Sim, kubectl, stamp_ns, wait_until

SCENARIO = {
    "name": "kctl", "defaults": {"rate": 10, "history": 30},
    "namespaces": ["default", "other"],
    "auth": {"exec": {"provideClusterInfo": True}},
    "pods": [
        {"namespace": "default", "name": "web-1", "labels": {"app": "web", "tier": "front"},
         "containers": [{"name": "c"}]},
        {"namespace": "default", "name": "web-2", "labels": {"app": "web", "tier": "back"},
         "containers": [{"name": "c"}]},
        {"namespace": "default", "name": "db-0", "labels": {"app": "db"}, "containers": [{"name": "c"}]},
        {"namespace": "other", "name": "crasher", "labels": {"app": "crash"},
         "containers": [{"name": "app", "log": {"crashEverySeconds": 1.5}}]},
    ],
}

sim = None


class Background:
    """A kubectl that keeps running (get -w); its output lines arrive on a queue."""

    def __init__(self, *args):
        env = dict(os.environ, KUBECONFIG=sim.kubeconfig(), HOME=sim.dir, NO_PROXY="127.0.0.1")
        for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"):
            env.pop(k, None)
        self.p = subprocess.Popen(["kubectl", *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.q = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.q.put(line.decode().split())

    def lines_until(self, pred, timeout=15):
        out = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                row = self.q.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("kubectl printed %s" % out)
            out.append(row)
            if pred(row):
                return out

    def stop(self):
        self.p.kill()
        self.p.wait()
        self.p.stdout.close()
        self.p.stderr.close()


@unittest.skipUnless(shutil.which("kubectl"), "kubectl not installed")
class KubectlClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global sim
        sim = Sim(SCENARIO)

    @classmethod
    def tearDownClass(cls):
        sim.stop()

    def run_ok(self, *args, variant="token"):
        r = kubectl(sim, *args, variant=variant)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stdout.decode()

    def test_label_and_field_selectors(self):
        cases = [(("-l", "app=web"), ["web-1", "web-2"]), (("-l", "app==web,tier=back"), ["web-2"]),
                 (("-l", "app!=web"), ["db-0"]), (("-l", "app in (db, web)"), ["db-0", "web-1", "web-2"]),
                 (("-l", "app notin (web)"), ["db-0"]), (("-l", "tier"), ["web-1", "web-2"]),
                 (("-l", "!tier"), ["db-0"]), (("--field-selector", "metadata.name=web-2"), ["web-2"]),
                 (("--field-selector", "metadata.namespace!=default", "-A"), ["crasher"])]
        for args, want in cases:
            with self.subTest(args):
                out = self.run_ok("get", "pods", "-o", "name", *args)
                self.assertEqual(out.split(), ["pod/" + n for n in want])
        for args, msg in ((("-l", "app in web"), "unable to parse requirement: found 'web' expected: '('"),
                          (("--field-selector", "spec.foo=x"), "field label not supported: spec.foo")):
            with self.subTest(args):
                r = kubectl(sim, "get", "pods", *args)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("Error from server (BadRequest)", r.stderr.decode())
                self.assertIn(msg, r.stderr.decode())

    def test_get_pods_watch(self):
        w = Background("get", "pods", "-w", "--output-watch-events", "-l", "app=web")
        try:
            head = w.lines_until(lambda r: r[:2] == ["ADDED", "web-2"])
            self.assertEqual(head[0][:3], ["EVENT", "NAME", "READY"])
            sim.control("/sim/pods", body={"namespace": "default", "name": "web-3", "labels": {"app": "web"},
                                           "containers": [{"name": "c"}]})
            sim.control("/sim/pod-labels", namespace="default", pod="web-2", body={"labels": {"app": "gone"}})
            sim.control("/sim/delete-pod", namespace="default", pod="web-3")
            rows = w.lines_until(lambda r: r[:2] == ["DELETED", "web-3"])
        finally:
            w.stop()
        self.assertEqual([r[:2] for r in rows], [["ADDED", "web-3"], ["DELETED", "web-2"], ["DELETED", "web-3"]])
        self.assertEqual(rows[0][2:4], ["1/1", "Running"])
        sim.control("/sim/pod-labels", namespace="default", pod="web-2", body={"labels": {"app": "web",
                                                                                          "tier": "back"}})
        w = Background("get", "pods", "-A", "-w", "--output-watch-events")
        try:
            w.lines_until(lambda r: r[:3] == ["ADDED", "other", "crasher"])
            rows = w.lines_until(lambda r: r[:3] == ["MODIFIED", "other", "crasher"], timeout=10)
        finally:
            w.stop()
        self.assertRegex(rows[-1][5], r"^\d+$")   # RESTARTS grows as the container crashes
        reqs = [x for x in sim.control("/sim/requests", method="GET") if "watch=true" in x["query"]]
        self.assertTrue(any("resourceVersion=" in x["query"] for x in reqs))

    def test_logs_since_time(self):
        lines = sim.log("web-1", timestamps=True).lines()
        mid = next(l for l in lines[12:] if stamp_ns(l) % 10**9 >= 300_000_000)
        text = mid.split(b" ", 1)[0].decode()
        out = self.run_ok("logs", "web-1", "--timestamps", "--since-time=" + text).encode().splitlines()
        second = stamp_ns(mid) // 10**9 * 10**9
        want = [l for l in lines if stamp_ns(l) >= second]
        self.assertEqual(out[:len(want)], want)
        req = [x for x in sim.control("/sim/requests", method="GET") if x["path"].endswith("/web-1/log")][-1]
        self.assertIn("sinceTime=" + text[:19].replace(":", "%3A") + "Z", req["query"])

    def test_logs_previous_and_follow_across_a_crash(self):
        wait_until(lambda: sim.container_info("crasher", "app")["restartCount"] >= 1, what="a restart")
        out = self.run_ok("logs", "-n", "other", "crasher", "--previous", "--timestamps").encode()
        # Which instance it was (it crashes every 1.5 s): the tag says.
        k = int(RUN_SEQ_RE.search(out).group(5) or 0)
        self.assertEqual({int(m.group(5) or 0) for m in RUN_SEQ_RE.finditer(out)}, {k})
        want = sim.control("/sim/expected", method="GET", pod="crasher", instance=str(k), to="100000")
        self.assertEqual(out, want)
        t0 = time.monotonic()
        r = kubectl(sim, "logs", "-n", "other", "crasher", "-f", timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)   # the follow ended with the instance
        self.assertLess(time.monotonic() - t0, 5)
        self.assertTrue(r.stdout.splitlines()[0].find(b"seq=000001") > 0)

    def test_exec_plugin_and_token_file(self):
        before = len(sim.control("/sim/exec-runs", method="GET"))
        for variant in ("exec", "exec-v1beta1"):
            with self.subTest(variant):
                self.run_ok("get", "ns", variant=variant)
        runs = [x for x in sim.control("/sim/exec-runs", method="GET")[before:] if x["event"] == "start"]
        self.assertEqual([x["execInfo"]["apiVersion"] for x in runs],
                         ["client.authentication.k8s.io/v1", "client.authentication.k8s.io/v1beta1"])
        self.assertEqual(runs[0]["execInfo"]["spec"]["cluster"]["server"], "https://127.0.0.1:%d" % sim.port)
        self.assertFalse(runs[0]["execInfo"]["spec"]["interactive"])
        reqs = sim.control("/sim/requests", method="GET")
        self.assertEqual(reqs[-1]["auth"]["tokenKind"], "exec")
        for mode, msg in (("fail", "failed with exit code 1"), ("garbage", "decoding stdout")):
            with self.subTest(mode):
                sim.control("/sim/exec-plugin", body={"mode": mode})
                r = kubectl(sim, "get", "ns", variant="exec")
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(msg, r.stderr.decode())
        sim.control("/sim/exec-plugin", body={"mode": "ok"})
        old = open(sim.ready["token_file"]).read().strip()
        self.run_ok("get", "ns", variant="token-file")
        sim.control("/sim/rotate-token", grace="0")
        self.run_ok("get", "ns", variant="token-file")   # a new kubectl reads the new token
        self.assertEqual(sim.control("/sim/requests", method="GET")[-1]["auth"]["tokenKind"], "file")
        self.assertEqual(sim.request("/api/v1/namespaces", auth="Bearer " + old).status, 401)

    def test_chosen_answers_as_kubectl_reports_them(self):
        cases = [({"pod": "db-0", "code": 400}, ("logs", "db-0"),
                  'Error from server (BadRequest): container "c" in pod "db-0" is waiting to start: CrashLoopBackOff'),
                 ({"pod": "db-0", "code": 403}, ("logs", "db-0"),
                  'Error from server (Forbidden): pods "db-0" is forbidden: User "sim-token-user" cannot get '
                  'resource "pods/log" in API group "" in the namespace "default"'),
                 ({"pod": "db-0", "code": 404}, ("logs", "db-0"),
                  'Error from server (NotFound): pods "db-0" not found'),
                 ({"target": "pods", "code": 503}, ("get", "pods"),
                  "Error from server (ServiceUnavailable): the server is currently unable to handle the request"),
                 ({"pod": "db-0", "answer": "html", "code": 502}, ("logs", "db-0"),
                  'an error on the server ("<html>')]
        try:
            for rule, args, msg in cases:
                with self.subTest(rule):
                    sim.control("/sim/respond", body=dict(rule, count=None))
                    r = kubectl(sim, *args)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(msg, r.stderr.decode())
                    sim.control("/sim/respond", clear="true")
        finally:
            sim.control("/sim/respond", clear="true")


if __name__ == "__main__":
    unittest.main()
