"""The API over HTTPS: authentication, lists, errors and log options."""

import base64
import time
import unittest

from simharness import SEQ_RE, TS_RE, Sim, seqs, stamp_ns

sim = None


def setUpModule():
    global sim
    sim = Sim("basic.json")


def tearDownModule():
    sim.stop()


UNAUTHORIZED = (b'{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",'
                b'"message":"Unauthorized","reason":"Unauthorized","code":401}')


class AuthTest(unittest.TestCase):
    def test_credentials(self):
        basic = "Basic " + base64.b64encode(("%s:%s" % (sim.info_file["username"],
                                                         sim.info_file["password"])).encode()).decode()
        wrong_basic = "Basic " + base64.b64encode(b"sim-admin:nope").decode()
        cases = [("token", "token", False, 200), ("basic", basic, False, 200),
                 ("client certificate", None, True, 200), ("bad token", "Bearer nope", False, 401),
                 ("wrong password", wrong_basic, False, 401), ("none", None, False, 401),
                 ("unknown scheme", "Negotiate abc", True, 401)]
        for name, auth, cert, code in cases:
            with self.subTest(name):
                r = sim.request("/api/v1/namespaces", auth=auth, client_cert=cert)
                self.assertEqual(r.status, code)
                if code == 401:
                    self.assertEqual(r.body, UNAUTHORIZED)

    def test_request_record_keeps_headers_but_not_credentials(self):
        r = sim.request("/api/v1/namespaces/shop/pods", headers={"Impersonate-User": "alice",
                                                                "Impersonate-Group": "devs"})
        self.assertEqual(r.status, 200)
        recs = [x for x in sim.control("/sim/requests", method="GET") if x["path"] == "/api/v1/namespaces/shop/pods"]
        self.assertTrue(recs)
        rec = recs[-1]
        self.assertEqual((rec["headers"]["Impersonate-User"], rec["headers"]["Impersonate-Group"]), ("alice", "devs"))
        self.assertNotIn("Authorization", rec["headers"])
        self.assertNotIn(sim.token, str(rec))
        self.assertEqual((rec["auth"]["method"], rec["status"]), ("token", 200))
        # /sim requests are not API requests
        self.assertFalse(any(x["path"].startswith("/sim") for x in sim.control("/sim/requests", method="GET")))


class ListTest(unittest.TestCase):
    def names(self, path):
        r = sim.request(path)
        self.assertEqual(r.status, 200, r.body)
        body = r.json()
        self.assertEqual(body["apiVersion"], "v1")
        self.assertIn("resourceVersion", body["metadata"])
        return body["kind"], [(i["metadata"].get("namespace"), i["metadata"]["name"]) for i in body["items"]]

    def test_lists(self):
        everything = [("default", "faulty"), ("default", "web-1"), ("shop", "checkout-7d9f"),
                      ("shop", "db-0"), ("shop", "migrate-x2")]
        cases = [("/api/v1/namespaces", "NamespaceList",
                  [(None, "default"), (None, "empty"), (None, "shop")]),
                 ("/api/v1/namespaces/shop/pods", "PodList", everything[2:]),
                 ("/api/v1/namespaces/empty/pods", "PodList", []),
                 ("/api/v1/namespaces/nosuch/pods", "PodList", []),
                 ("/api/v1/pods", "PodList", everything),
                 ("/api/v1/namespaces//pods", "PodList", everything)]
        for path, kind, want in cases:
            with self.subTest(path):
                self.assertEqual(self.names(path), (kind, want))

    def test_pod_object_and_container_states(self):
        r = sim.request("/api/v1/namespaces/shop/pods/checkout-7d9f")
        pod = r.json()
        self.assertEqual((pod["kind"], pod["apiVersion"]), ("Pod", "v1"))
        self.assertEqual([c["name"] for c in pod["spec"]["containers"]], ["api", "proxy"])
        st = {s["name"]: s for s in pod["status"]["containerStatuses"]}
        self.assertIn("running", st["api"]["state"])
        self.assertEqual(st["api"]["restartCount"], 1)
        self.assertEqual(st["api"]["lastState"]["terminated"]["exitCode"], 137)
        states = {}
        for name in ("db-0", "migrate-x2"):
            p = sim.request("/api/v1/namespaces/shop/pods/" + name).json()
            states[name] = (p["status"]["phase"], p["status"]["containerStatuses"][-1]["state"])
        self.assertEqual(states["db-0"], ("Pending", {"waiting": {"reason": "ContainerCreating"}}))
        self.assertEqual(states["migrate-x2"][0], "Failed")
        self.assertEqual(states["migrate-x2"][1]["terminated"]["exitCode"], 1)

    def test_discovery(self):
        res = {r["name"]: r for r in sim.request("/api/v1").json()["resources"]}
        self.assertEqual((res["pods"]["kind"], res["pods"]["namespaced"], res["pods"]["shortNames"]),
                         ("Pod", True, ["po"]))
        self.assertEqual((res["namespaces"]["namespaced"], res["namespaces"]["shortNames"]), (False, ["ns"]))
        self.assertIn("list", res["pods"]["verbs"])
        self.assertEqual(sim.request("/api").json()["versions"], ["v1"])
        self.assertEqual(sim.request("/apis").json()["kind"], "APIGroupList")
        self.assertEqual(sim.request("/version").json()["major"], "1")

    def test_not_found(self):
        cases = [("/api/v1/namespaces/shop/pods/nope", 'pods "nope" not found'),
                 ("/api/v1/namespaces/nope", 'namespaces "nope" not found'),
                 ("/api/v1/namespaces/shop/pods/nope/log", 'pods "nope" not found'),
                 ("/api/v1/nodes", "the server could not find the requested resource")]
        for path, msg in cases:
            with self.subTest(path):
                r = sim.request(path)
                body = r.json()
                self.assertEqual((r.status, body["kind"], body["reason"], body["code"], body["message"]),
                                 (404, "Status", "NotFound", 404, msg))


class LogOptionTest(unittest.TestCase):
    def test_bad_requests(self):
        cases = [
            ("checkout-7d9f", "shop", {}, 400,
             "a container name must be specified for pod checkout-7d9f, choose one of: [api proxy]"),
            ("checkout-7d9f", "shop", {"container": "zz"}, 400, "container zz is not valid for pod checkout-7d9f"),
            ("db-0", "shop", {"container": "postgres"}, 400,
             'container "postgres" in pod "db-0" is waiting to start: ContainerCreating'),
            ("db-0", "shop", {}, 400, 'container "postgres" in pod "db-0" is waiting to start: ContainerCreating'),
            ("web-1", "default", {"previous": "true"}, 400,
             'previous terminated container "app" in pod "web-1" not found'),
            ("web-1", "default", {"follow": "yes"}, 400, 'strconv.ParseBool: parsing "yes": invalid syntax'),
            ("web-1", "default", {"tailLines": "x"}, 400, 'strconv.ParseInt: parsing "x": invalid syntax'),
            ("web-1", "default", {"sinceSeconds": "0"}, 422,
             'PodLogOptions "web-1" is invalid: sinceSeconds: Invalid value: 0: must be greater than 0'),
        ]
        for pod, ns, q, code, msg in cases:
            with self.subTest(pod=pod, q=q):
                r = sim.log(pod, namespace=ns, **q)
                body = r.json()
                self.assertEqual((r.status, body["code"], body["status"], body["message"]),
                                 (code, code, "Failure", msg))

    def test_booleans_parse_like_go(self):
        for value, on in (("1", True), ("t", True), ("T", True), ("TRUE", True), ("true", True), ("True", True),
                          ("0", False), ("f", False), ("F", False), ("FALSE", False), ("false", False),
                          ("False", False)):
            with self.subTest(value):
                r = sim.log("web-1", timestamps=value, tailLines=1)
                self.assertEqual(r.status, 200)
                self.assertEqual(bool(TS_RE.match(r.body)), on, r.body[:80])

    def test_history_since_and_tail(self):
        start_ns = sim.control("/sim/info", method="GET")["startNs"]
        r = sim.log("web-1", timestamps=True)
        lines = r.lines()
        got = seqs(lines)
        self.assertEqual(got, list(range(1, len(got) + 1)))
        # history (200 lines at 10/s) lies before start-up
        self.assertGreaterEqual(len(got), 200)
        stamps = [TS_RE.match(l).group(1) for l in lines]
        self.assertEqual(stamps, sorted(stamps))
        expected = sim.control("/sim/expected", method="GET", pod="web-1", to=str(len(got)))
        self.assertEqual(expected, r.body)
        self.assertTrue(lines[199].startswith(
            time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime((start_ns - 100_000_000) // 10**9)).encode()))

        tail = sim.log("web-1", tailLines=7).lines()
        t = seqs(tail)
        self.assertEqual(len(t), 7)
        self.assertEqual(t, list(range(t[0], t[0] + 7)))
        self.assertEqual(sim.log("web-1", tailLines=0).body, b"")

        now = time.time()
        since = sim.log("web-1", sinceSeconds=3, timestamps=True).lines()
        s = seqs(since)
        self.assertEqual(s, list(range(s[0], s[0] + len(s))))
        self.assertTrue(25 <= len(s) <= 35, len(s))  # 10 lines/s

        r = sim.log("web-1", limitBytes=1000)
        self.assertEqual(len(r.body), 1000)
        self.assertTrue(r.complete)

    def test_since_time_keeps_every_line_of_its_whole_second(self):
        # The API server hands sinceTime on to the kubelet in whole seconds, and the
        # kubelet keeps the lines stamped at or after that second.
        lines = sim.log("web-1", timestamps=True, tailLines=50).lines()
        mid = next(l for l in lines[15:] if stamp_ns(l) % 10**9 >= 300_000_000)
        text = TS_RE.match(mid).group(1).decode()
        second = stamp_ns(mid) // 10**9 * 10**9
        want = [l for l in lines if stamp_ns(l) >= second]
        self.assertLess(len(want), len(lines))
        self.assertNotEqual(want[0], mid)   # lines earlier in the same second are kept
        for since in (text, text[:19] + "Z", text[:19] + ".999999999Z",
                      time.strftime("%Y-%m-%dT%H:%M:%S+01:00", time.gmtime(second // 10**9 + 3600))):
            with self.subTest(since):
                got = sim.log("web-1", timestamps=True, sinceTime=since).lines()
                self.assertEqual(got[:len(want)], want)
        both = sim.log("web-1", sinceTime=text, sinceSeconds=5)
        self.assertEqual(both.status, 422)

    def test_previous_instance(self):
        r = sim.log("checkout-7d9f", namespace="shop", container="api", previous=True, tailLines=50000,
                    timestamps=True)
        lines = r.lines()
        self.assertEqual(seqs(lines), list(range(1, 81)))
        self.assertTrue(all(SEQ_RE.search(l).group(3) == b" prev" for l in lines))
        current = sim.log("checkout-7d9f", namespace="shop", container="api", timestamps=True, tailLines=100)
        self.assertLess(TS_RE.match(lines[-1]).group(1), TS_RE.match(current.lines()[0]).group(1))
        # a previous instance has ended: follow finishes with the last line
        f = sim.log("checkout-7d9f", namespace="shop", container="api", previous=True, follow=True, duration=5)
        self.assertTrue(f.complete)
        self.assertEqual(len(f.lines()), 80)

    def test_follow_delivers_every_line_once_in_order(self):
        r = sim.log("web-1", follow=True, timestamps=True, sinceSeconds=1, duration=1.6)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers.get("transfer-encoding"), "chunked")
        self.assertFalse(r.complete)
        got = seqs(r.lines())
        self.assertEqual(got, list(range(got[0], got[0] + len(got))))
        self.assertGreaterEqual(len(got), 20)  # 1 s of history and ~1.6 s live at 10/s
        self.assertGreater(len(r.chunks), 3)   # written in several batches, not at the end
        expected = sim.control("/sim/expected", method="GET", pod="web-1", **{"from": str(got[0]),
                                                                                "to": str(got[-1])})
        self.assertEqual(b"".join(l + b"\n" for l in r.lines()), expected)
        time.sleep(0.3)
        recs = [s for s in sim.control("/sim/sent", method="GET", pod="web-1") if s["follow"]]
        rec = recs[-1]
        self.assertEqual((rec["firstSeq"], rec["lines"], rec["end"]), (got[0], rec["lastSeq"] - got[0] + 1,
                                                                        "clientGone"))
        self.assertGreaterEqual(rec["lastSeq"], got[-1])

    def test_terminated_container_ends_follow(self):
        r = sim.log("migrate-x2", namespace="shop", follow=True, duration=5)
        self.assertTrue(r.complete)
        self.assertEqual(seqs(r.lines()), list(range(1, 31)))


if __name__ == "__main__":
    unittest.main()
