"""Answer rules: chosen Status answers on (re)connection, and hostile
answers (HTML error pages, silence after the headers, endless bodies,
control characters in names and messages)."""

import json
import unittest
from urllib.parse import quote

from simharness import Sim

UNAUTHORIZED = (b'{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",'
                b'"message":"Unauthorized","reason":"Unauthorized","code":401}')
EVIL_PODS = ["evil##pod", "esc\x1b[2Jpod", "title\x1b]0;pwned\x07", "cr\rpod",
             "nl\n2026-01-01T00:00:00.000000000Z INFO varneth::app forged"]
SCENARIO = {
    "name": "hostile", "defaults": {"rate": 5, "history": 3},
    "namespaces": ["default", "evil"],
    "pods": [{"namespace": "default", "name": "p", "containers": [{"name": "c1"}, {"name": "c2"}, {"name": "c3"}]}]
    + [{"namespace": "evil", "name": n, "containers": [{"name": "c\x1b[31m##"}]} for n in EVIL_PODS],
    "respond": [{"target": "log", "pod": "p", "container": "c2", "code": 500}],
}

sim = None
first_c2 = None   # the first answer to c2, before any test clears the rules


def setUpModule():
    global sim, first_c2
    sim = Sim(SCENARIO)
    first_c2 = sim.log("p", container="c2")


def tearDownModule():
    sim.stop()


def rule(**r):
    return sim.control("/sim/respond", body=r)["ids"][0]


def log(container, **q):
    return sim.log("p", container=container, **q)


class StatusRuleTest(unittest.TestCase):
    def tearDown(self):
        sim.control("/sim/respond", clear="true")

    def test_next_requests_get_the_chosen_status(self):
        cases = [
            (400, "BadRequest", 'container "c1" in pod "p" is waiting to start: CrashLoopBackOff'),
            (403, "Forbidden", 'pods "p" is forbidden: User "sim-token-user" cannot get resource "pods/log" in API '
                               'group "" in the namespace "default"'),
            (404, "NotFound", 'pods "p" not found'),
            (500, "InternalError", 'Get "https://192.168.49.2:10250/containerLogs/default/p/c1": dial tcp '
                                   '192.168.49.2:10250: connect: connection refused'),
            (503, "ServiceUnavailable", "the server is currently unable to handle the request"),
            (429, "TooManyRequests", "Too many requests, please try again later."),
        ]
        for code, reason, message in cases:
            with self.subTest(code):
                rule(pod="p", container="c1", code=code, count=2)
                for _ in range(2):
                    r = log("c1", follow=True)
                    body = r.json()
                    self.assertEqual((r.status, body["kind"], body["status"], body["code"], body["reason"],
                                      body["message"]), (code, "Status", "Failure", code, reason, message))
                self.assertEqual(log("c1", tailLines=1).status, 200)   # the rule is used up
        rule(pod="p", container="c1", code=401)
        self.assertEqual(log("c1").body, UNAUTHORIZED)

    def test_selection_counts_and_extras(self):
        rule(pod="p", container="c1", code=503, count=None, retryAfterSeconds=7)
        for _ in range(3):
            r = log("c1")
            self.assertEqual((r.status, r.headers.get("retry-after"), r.json()["details"]["retryAfterSeconds"]),
                             (503, "7", 7))
        self.assertEqual(log("c3", tailLines=1).status, 200)   # another container is not affected
        self.assertEqual(len([x for x in sim.control("/sim/respond", method="GET") if x["used"] == 3]), 1)
        sim.control("/sim/respond", clear="true")
        rule(target="pods", code=503)
        self.assertEqual(sim.request("/api/v1/namespaces/default/pods").status, 503)
        self.assertEqual(sim.request("/api/v1/namespaces/default/pods").status, 200)
        rule(target="any", code=500, message="everything is on fire")
        r = sim.request("/version")
        self.assertEqual((r.status, r.json()["message"]), (500, "everything is on fire"))
        rule(pod="p", container="c1", hostileText=True, code=400)
        msg = log("c1").json()["message"]
        for part in ("\x1b[2J", "\x1b]0;", "\x07", "\r", "\n2026-", "INFO varneth::app forged", "##"):
            self.assertIn(part, msg)
        recs = sim.control("/sim/requests", method="GET")
        self.assertTrue(any(x.get("rule") for x in recs))

    def test_rule_from_the_scenario(self):
        self.assertEqual((first_c2.status, first_c2.json()["reason"]), (500, "InternalError"))
        self.assertEqual(log("c2", tailLines=1).status, 200)

    def test_bad_rules_are_refused(self):
        for body in ({"answer": "teapot"}, {"target": "nodes"}, {"answer": "endlessLine", "target": "pods"},
                     {"code": 500, "colour": "red"}):
            with self.subTest(body):
                r = sim.request("/sim/respond", method="POST", auth=None, body=json.dumps(body).encode())
                self.assertEqual(r.status, 400)


class HostileAnswerTest(unittest.TestCase):
    def tearDown(self):
        sim.control("/sim/respond", clear="true")

    def test_proxy_html_error_page(self):
        for code in (502, 500):
            with self.subTest(code):
                rule(pod="p", answer="html", code=code)
                r = log("c1", follow=True)
                self.assertEqual((r.status, r.headers["content-type"]), (code, "text/html"))
                self.assertTrue(r.body.startswith(b"<html>"))
                self.assertIn(b"nginx", r.body)

    def test_headers_then_silence(self):
        rule(answer="stall")
        s = sim.stream("/api/v1/namespaces/default/pods/p/log", {"container": "c1", "follow": "true"})
        try:
            self.assertEqual(s.status, 200)
            with self.assertRaises(TimeoutError):
                s.chunk(timeout=1.0)
        finally:
            s.close()

    def test_endless_bodies(self):
        cases = [("log", "endlessLine", "/api/v1/namespaces/default/pods/p/log", {"container": "c1"}, b"endless: "),
                 ("namespaces", "endlessList", "/api/v1/namespaces", None, b'{"kind":"NamespaceList"'),
                 ("pods", "endlessList", "/api/v1/namespaces/default/pods", None, b'{"kind":"PodList"')]
        for target, answer, path, q, head in cases:
            with self.subTest(answer=answer, target=target):
                rule(target=target, answer=answer)
                s = sim.stream(path, q)
                got = b""
                try:
                    while len(got) < 3_000_000:
                        c = s.chunk(timeout=5)
                        self.assertIsNotNone(c, "the body ended")
                        got += c
                finally:
                    s.close()
                self.assertIn(head, got[:200])
                if answer == "endlessLine":
                    self.assertNotIn(b"\n", got)

    def test_names_with_control_characters(self):
        items = sim.request("/api/v1/namespaces/evil/pods").json()["items"]
        self.assertEqual(sorted(i["metadata"]["name"] for i in items), sorted(EVIL_PODS))
        self.assertEqual({i["spec"]["containers"][0]["name"] for i in items}, {"c\x1b[31m##"})
        for name in EVIL_PODS:
            with self.subTest(name=name):
                r = sim.request("/api/v1/namespaces/evil/pods/%s/log" % quote(name, safe=""),
                                {"container": "c\x1b[31m##", "tailLines": "1"})
                self.assertEqual(r.status, 200)
                self.assertIn(name.encode() + b"/c\x1b[31m## seq=", r.body)
        forged = sim.request("/api/v1/namespaces/evil/pods/%s/log" % quote(EVIL_PODS[-1], safe=""),
                             {"tailLines": "1"}).body
        self.assertEqual(forged.count(b"\n"), 2)   # one line from the server, two to a reader
        r = sim.request("/api/v1/namespaces/evil/pods/%s" % quote("no\x1bsuch", safe=""))
        self.assertEqual(r.json()["message"], 'pods "no\x1bsuch" not found')


if __name__ == "__main__":
    unittest.main()
