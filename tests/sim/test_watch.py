"""Label and field selectors on lists, and watches: events, resourceVersions,
selector transitions, bookmarks, time-outs and expired resourceVersions."""

import unittest

from simharness import Sim

SCENARIO = {
    "name": "watch",
    "defaults": {"rate": 0, "history": 1},
    "namespaces": [{"name": "a", "labels": {"team": "x"}}, "b", "c"],
    "watch": {"window": 20, "bookmarkSeconds": 0.4},
    "pods": [
        {"namespace": "a", "name": "web-1", "labels": {"app": "web", "tier": "front", "v": "1"},
         "containers": [{"name": "c"}]},
        {"namespace": "a", "name": "web-2", "labels": {"app": "web", "tier": "front", "v": "2"},
         "containers": [{"name": "c"}]},
        {"namespace": "a", "name": "api-1", "labels": {"app": "api", "tier": "back", "v": "10"},
         "containers": [{"name": "c"}]},
        {"namespace": "b", "name": "db-0", "labels": {"app": "db"}, "containers": [{"name": "c"}]},
        {"namespace": "b", "name": "lonely", "labels": {}, "containers": [{"name": "c"}]},
    ],
}
TABLE = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json"

sim = None


def setUpModule():
    global sim
    sim = Sim(SCENARIO)


def tearDownModule():
    sim.stop()


def names(path, **q):
    r = sim.request(path, q or None)
    assert r.status == 200, r.body
    return [i["metadata"]["name"] for i in r.json()["items"]]


def relabel(ns, pod, labels):
    sim.control("/sim/pod-labels", namespace=ns, pod=pod, body={"labels": labels})


class SelectorTest(unittest.TestCase):
    def test_label_selectors(self):
        # Lists come sorted by namespace, then name: a/api-1 a/web-1 a/web-2 b/db-0 b/lonely.
        cases = [("", ["api-1", "web-1", "web-2", "db-0", "lonely"]),
                 ("app=web", ["web-1", "web-2"]), ("app==web", ["web-1", "web-2"]),
                 ("app!=web", ["api-1", "db-0", "lonely"]),
                 ("app in (web,db)", ["web-1", "web-2", "db-0"]),
                 ("app notin (web)", ["api-1", "db-0", "lonely"]),
                 ("tier", ["api-1", "web-1", "web-2"]), ("!tier", ["db-0", "lonely"]),
                 ("app=web,v=2", ["web-2"]), ("tier, app notin (api)", ["web-1", "web-2"]),
                 ("v>1", ["api-1", "web-2"]), ("v<2", ["web-1"]), ("app in (web),app=db", [])]
        for sel, want in cases:
            with self.subTest(sel):
                self.assertEqual(names("/api/v1/pods", labelSelector=sel), want)

    def test_field_selectors_and_namespaces(self):
        cases = [("metadata.name=web-1", ["web-1"]), ("metadata.namespace=b", ["db-0", "lonely"]),
                 ("metadata.name!=web-1,metadata.namespace=a", ["api-1", "web-2"]),
                 ("metadata.name==db-0", ["db-0"]),
                 ("status.phase=Running", ["api-1", "web-1", "web-2", "db-0", "lonely"])]
        for sel, want in cases:
            with self.subTest(sel):
                self.assertEqual(names("/api/v1/pods", fieldSelector=sel), want)
        self.assertEqual(names("/api/v1/namespaces/a/pods", labelSelector="app=web",
                               fieldSelector="metadata.name=web-2"), ["web-2"])
        self.assertEqual(names("/api/v1/namespaces", labelSelector="team=x"), ["a"])
        self.assertEqual(names("/api/v1/namespaces", labelSelector="kubernetes.io/metadata.name in (b,c)"),
                         ["b", "c"])

    def test_bad_selectors_are_refused_with_the_servers_text(self):
        cases = [("labelSelector", "app in web", "unable to parse requirement: found 'web' expected: '('"),
                 ("labelSelector", "app=web x", "found 'x', expected: ',' or 'end of string'"),
                 ("labelSelector", "app=", None),
                 ("labelSelector", "=web", "found '=', expected: !, identifier, or 'end of string'"),
                 ("labelSelector", "app,", "found '', expected: identifier after ','"),
                 ("labelSelector", "a@b=c", 'unable to parse requirement: <nil>: Invalid value: "a@b": name part '
                                            "must consist of alphanumeric characters, '-', '_' or '.', and must "
                                            "start and end with an alphanumeric character (e.g. 'MyName',  or "
                                            "'my.name',  or '123-abc', regex used for validation is "
                                            "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')"),
                 ("fieldSelector", "spec.foo=bar", "field label not supported: spec.foo"),
                 ("fieldSelector", "name", "invalid selector: 'name'; can't understand 'name'")]
        for param, sel, msg in cases:
            with self.subTest(sel):
                r = sim.request("/api/v1/pods", {param: sel})
                if msg is None:   # "app=" selects an empty value: valid
                    self.assertEqual(r.status, 200)
                    continue
                body = r.json()
                self.assertEqual((r.status, body["reason"], body["message"]), (400, "BadRequest", msg))


class WatchTest(unittest.TestCase):
    def test_changes_from_a_lists_resource_version(self):
        listed = sim.request("/api/v1/namespaces/c/pods").json()
        rv = int(listed["metadata"]["resourceVersion"])
        w = sim.stream("/api/v1/namespaces/c/pods", {"watch": "1", "resourceVersion": str(rv)})
        try:
            self.assertEqual((w.status, w.headers["transfer-encoding"]), (200, "chunked"))
            sim.control("/sim/pods", body={"namespace": "c", "name": "new", "labels": {"app": "new"},
                                           "containers": [{"name": "c"}]})
            relabel("c", "new", {"app": "renamed"})
            sim.control("/sim/delete-pod", namespace="c", pod="new")
            evs = w.events(until=lambda e: e["type"] == "DELETED")
        finally:
            w.close()
        self.assertEqual([e["type"] for e in evs], ["ADDED", "MODIFIED", "DELETED"])
        rvs = [int(e["object"]["metadata"]["resourceVersion"]) for e in evs]
        self.assertEqual(rvs, sorted(set(rvs)))
        self.assertGreater(rvs[0], rv)
        self.assertTrue(all(e["object"]["kind"] == "Pod" and e["object"]["metadata"]["name"] == "new" for e in evs))
        self.assertEqual(evs[1]["object"]["metadata"]["labels"], {"app": "renamed"})
        after = int(sim.request("/api/v1/pods").json()["metadata"]["resourceVersion"])
        self.assertEqual(after, rvs[-1])

    def test_label_selector_watch_sees_pods_enter_and_leave(self):
        w = sim.stream("/api/v1/namespaces/a/pods", {"watch": "true", "labelSelector": "app=web",
                                                     "resourceVersion": str(sim.info()["resourceVersion"])})
        try:
            relabel("a", "api-1", {"app": "api", "touched": "1"})       # never matches: no event
            relabel("a", "web-1", {"app": "other"})                     # leaves
            relabel("a", "web-1", {"app": "web", "tier": "front", "v": "1"})   # comes back
            relabel("a", "web-2", {"app": "web", "v": "3"})             # stays
            evs = w.events(3, timeout=10)
        finally:
            w.close()
        # A change to api-1 would have come first.
        self.assertEqual([(e["type"], e["object"]["metadata"]["name"]) for e in evs],
                         [("DELETED", "web-1"), ("ADDED", "web-1"), ("MODIFIED", "web-2")])

    def test_initial_state_bookmarks_and_time_out(self):
        w = sim.stream("/api/v1/namespaces/b/pods", {"watch": "1", "allowWatchBookmarks": "true",
                                                     "timeoutSeconds": "2"})
        try:
            evs = w.events(timeout=10)
        finally:
            w.close()
        self.assertTrue(w.complete)    # the time-out ends the body cleanly
        adds = [e for e in evs if e["type"] == "ADDED"]
        self.assertEqual([e["object"]["metadata"]["name"] for e in adds], ["db-0", "lonely"])
        marks = [e for e in evs if e["type"] == "BOOKMARK"]
        self.assertGreaterEqual(len(marks), 2)
        self.assertEqual(marks[0]["object"]["kind"], "Pod")
        self.assertGreaterEqual(int(marks[0]["object"]["metadata"]["resourceVersion"]),
                                max(int(e["object"]["metadata"]["resourceVersion"]) for e in adds))

    def test_too_old_resource_version_gets_410_gone(self):
        rv = sim.info()["resourceVersion"]
        for i in range(25):   # more changes than the window keeps
            relabel("b", "lonely", {"n": str(i)})
        w = sim.stream("/api/v1/pods", {"watch": "1", "resourceVersion": str(rv)})
        try:
            evs = w.events(timeout=10)
        finally:
            w.close()
        self.assertEqual(w.status, 200)
        self.assertTrue(w.complete)
        self.assertEqual(len(evs), 1)
        self.assertEqual(evs[0]["type"], "ERROR")
        st = evs[0]["object"]
        self.assertEqual((st["kind"], st["code"], st["reason"], st["status"]), ("Status", 410, "Expired", "Failure"))
        self.assertRegex(st["message"], r"^too old resource version: %d \(\d+\)$" % rv)
        info = sim.control("/sim/watch", window="5")
        self.assertGreaterEqual(info["compactedResourceVersion"], rv)
        # One from the future: the watch cache waits a little, then gives up.
        future = sim.info()["resourceVersion"] + 100
        r = sim.request("/api/v1/pods", {"watch": "1", "resourceVersion": str(future)}, timeout=10)
        self.assertEqual((r.status, r.json()["reason"], r.json()["details"]["retryAfterSeconds"]),
                         (504, "Timeout", 1))
        self.assertTrue(r.json()["message"].startswith("Too large resource version: %d, current: " % future))
        self.assertEqual(sim.request("/api/v1/pods", {"watch": "1", "resourceVersion": "abc"}).status, 400)

    def test_table_watch_sends_column_definitions_once(self):
        w = sim.stream("/api/v1/namespaces/b/pods", {"watch": "1"}, headers={"Accept": TABLE})
        try:
            evs = w.events(2, timeout=10)
        finally:
            w.close()
        self.assertEqual([e["object"]["kind"] for e in evs], ["Table", "Table"])
        self.assertEqual(evs[0]["object"]["columnDefinitions"][0]["name"], "Name")
        self.assertIsNone(evs[1]["object"]["columnDefinitions"])
        self.assertEqual([e["object"]["rows"][0]["cells"][0] for e in evs], ["db-0", "lonely"])


if __name__ == "__main__":
    unittest.main()
