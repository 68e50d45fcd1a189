"""Credentials that end: issued tokens with a lifetime, the rotating token
file, the exec credential plugin, and follows that outlive (or not) their
token."""

import json
import os
import subprocess
import sys
import time
import unittest

from simharness import Sim, stamp_ns, wait_until

NS = 10**9
UNAUTHORIZED = (b'{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",'
                b'"message":"Unauthorized","reason":"Unauthorized","code":401}')
SCENARIO = {"name": "auth", "defaults": {"rate": 20, "history": 2},
            "pods": [{"namespace": "default", "name": "p", "containers": [{"name": "c"}]}],
            "auth": {"exec": {"lifetimeSeconds": 300}}}

sim = None


def setUpModule():
    global sim
    sim = Sim(SCENARIO)


def tearDownModule():
    sim.stop()


def status_with(token):
    return sim.request("/api/v1/namespaces", auth="Bearer " + token)


def run_plugin(api_version="client.authentication.k8s.io/v1", extra=()):
    env = dict(os.environ, KUBERNETES_EXEC_INFO=json.dumps(
        {"kind": "ExecCredential", "apiVersion": api_version, "spec": {"interactive": False}}))
    return subprocess.run([sys.executable, sim.info_file["execPlugin"], "--state-dir", sim.dir, *extra], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)


class TokenTest(unittest.TestCase):
    def test_issued_token_is_refused_once_expired(self):
        got = sim.control("/sim/tokens", lifetime="2")
        tok, exp = got["token"], got["expiresNs"]
        self.assertEqual(status_with(tok).status, 200)
        rec = [r for r in sim.control("/sim/requests", method="GET") if r["path"] == "/api/v1/namespaces"][-1]
        self.assertEqual(rec["auth"]["tokenKind"], "issued")
        r = wait_until(lambda: (lambda r: r if r.status == 401 else None)(status_with(tok)), what="expiry")
        self.assertGreaterEqual(time.time_ns(), exp)
        self.assertEqual(r.body, UNAUTHORIZED)
        forever = sim.control("/sim/tokens")
        self.assertIsNone(forever["expiresNs"])
        self.assertEqual(status_with(forever["token"]).status, 200)

    def test_main_token_lifetime_from_the_scenario(self):
        with Sim(dict(SCENARIO, auth={"tokenLifetimeSeconds": 3})) as s:
            self.assertEqual(s.request("/api/v1/namespaces").status, 200)
            wait_until(lambda: s.request("/api/v1/namespaces").status == 401, what="main token expiry")
            self.assertIsNotNone(s.info()["auth"]["mainTokenExpiresNs"])

    def test_follow_outlives_its_token_unless_told_to_cut(self):
        cases = [("off", False, "clientGone"), ("close", True, "tokenExpired"), ("drop", False, "tokenExpired")]
        try:
            for mode, complete, end in cases:
                with self.subTest(mode):
                    sim.control("/sim/auth", cutStreamsOnExpiry=mode)
                    tok = sim.control("/sim/tokens", lifetime="1")
                    t0 = time.monotonic()
                    r = sim.request("/api/v1/namespaces/default/pods/p/log",
                                    {"follow": "true", "timestamps": "true", "tailLines": "0"},
                                    auth="Bearer " + tok["token"], duration=2.5)
                    self.assertEqual(r.complete, complete)
                    if mode == "off":   # lines kept coming after the token expired
                        self.assertGreater(stamp_ns(r.lines()[-1]), tok["expiresNs"] + NS // 2)
                    else:
                        self.assertLess(time.monotonic() - t0, 2.4)
                        self.assertLessEqual(stamp_ns(r.lines()[-1]), tok["expiresNs"] + NS // 5)
                    rec = wait_until(lambda: [x for x in sim.control("/sim/sent", method="GET", pod="p")
                                              if x["end"] != "open"][-1:], what="stream record")[0]
                    self.assertEqual(rec["end"], end)
            sim.control("/sim/auth", cutStreamsOnExpiry="close")
            tok = sim.control("/sim/tokens", lifetime="1")
            w = sim.stream("/api/v1/pods", {"watch": "1"}, auth="Bearer " + tok["token"])
            w.events(timeout=5)
            self.assertTrue(w.complete)    # a watch is cut as well
            w.close()
        finally:
            sim.control("/sim/auth", cutStreamsOnExpiry="off")

    def test_token_file_rotates_by_itself(self):
        with Sim(dict(SCENARIO, auth={"tokenFile": {"rotateEverySeconds": 0.5, "graceSeconds": 0.3}})) as s:
            path = s.ready["token_file"]
            seen = {open(path).read()}
            wait_until(lambda: seen.add(open(path).read()) or len(seen) >= 3, what="two rotations")
            self.assertGreaterEqual(s.info()["auth"]["tokenFileRotations"], 2)
            self.assertEqual(s.request("/api/v1/namespaces", auth="Bearer " + open(path).read().strip()).status,
                             200)

    def test_token_file_rotation(self):
        path = sim.ready["token_file"]
        first = open(path).read()
        self.assertTrue(first.endswith("\n"))
        self.assertEqual(status_with(first.strip()).status, 200)
        got = sim.control("/sim/rotate-token", grace="0")
        second = open(path).read().strip()
        self.assertEqual(got["token"], second)
        self.assertNotEqual(second, first.strip())
        self.assertEqual(status_with(first.strip()).status, 401)
        self.assertEqual(status_with(second).status, 200)
        sim.control("/sim/rotate-token", grace="1")
        third = open(path).read().strip()
        self.assertEqual(status_with(second).status, 200)   # within its grace period
        self.assertEqual(status_with(third).status, 200)
        wait_until(lambda: status_with(second).status == 401, what="grace to end")
        self.assertEqual(sim.info()["auth"]["tokenFileRotations"], 2)
        kc = json.load(open(sim.kubeconfig("token-file")))
        self.assertEqual(kc["users"][0]["user"], {"tokenFile": path})


class ExecPluginTest(unittest.TestCase):
    def setUp(self):
        sim.control("/sim/exec-plugin", body={"lifetimeSeconds": 300, "delaySeconds": 0, "mode": "ok"})

    def test_credential_is_accepted_until_its_expiration_time_stamp(self):
        sim.control("/sim/exec-plugin", body={"lifetimeSeconds": 2})
        before = len(sim.control("/sim/exec-runs", method="GET"))
        r = run_plugin()
        self.assertEqual(r.returncode, 0, r.stderr)
        cred = json.loads(r.stdout)
        self.assertEqual((cred["apiVersion"], cred["kind"]), ("client.authentication.k8s.io/v1", "ExecCredential"))
        exp = cred["status"]["expirationTimestamp"]
        self.assertRegex(exp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        tok = cred["status"]["token"]
        self.assertEqual(status_with(tok).status, 200)
        wait_until(lambda: status_with(tok).status == 401, what="exec token expiry")
        self.assertGreaterEqual(time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), exp)
        self.assertEqual(status_with(tok[:-1] + ("0" if tok[-1] != "0" else "1")).status, 401)  # forged
        runs = sim.control("/sim/exec-runs", method="GET")[before:]
        self.assertEqual([x["event"] for x in runs], ["start", "answer"])
        self.assertEqual(runs[0]["execInfo"]["apiVersion"], "client.authentication.k8s.io/v1")
        self.assertEqual(runs[0]["args"], ["--state-dir", sim.dir])
        self.assertEqual(runs[0]["pid"], runs[1]["pid"])
        self.assertNotIn(tok, json.dumps(runs))

    def test_versions_delay_failure_garbage_and_revocation(self):
        r = run_plugin("client.authentication.k8s.io/v1beta1")
        self.assertEqual(json.loads(r.stdout)["apiVersion"], "client.authentication.k8s.io/v1beta1")
        sim.control("/sim/exec-plugin", body={"delaySeconds": 0.6})
        t0 = time.monotonic()
        self.assertEqual(run_plugin().returncode, 0)
        self.assertGreaterEqual(time.monotonic() - t0, 0.6)
        sim.control("/sim/exec-plugin", body={"delaySeconds": 0, "mode": "fail"})
        r = run_plugin()
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertIn(b"refusing", r.stderr)
        sim.control("/sim/exec-plugin", body={"mode": "garbage"})
        r = run_plugin()
        self.assertEqual(r.returncode, 0)
        with self.assertRaises(ValueError):
            json.loads(r.stdout)
        sim.control("/sim/exec-plugin", body={"mode": "ok"})
        tok = json.loads(run_plugin().stdout)["status"]["token"]
        self.assertEqual(status_with(tok).status, 200)
        sim.control("/sim/expire-tokens", kind="exec")
        self.assertEqual(status_with(tok).status, 401)
        fresh = json.loads(run_plugin().stdout)["status"]["token"]
        self.assertEqual(status_with(fresh).status, 200)
        bad = sim.request("/sim/exec-plugin", method="POST", auth=None, body=b'{"mode": "sometimes"}')
        self.assertEqual(bad.status, 400)


if __name__ == "__main__":
    unittest.main()
