"""Fidelity: the real kubectl, given the generated kubeconfigs, must read the
simulated cluster as it reads a real one."""

import shutil
import time
import unittest

from simharness import SEQ_RE, TS_RE, Sim, kubectl, seqs

sim = None


@unittest.skipUnless(shutil.which("kubectl"), "kubectl not installed")
class KubectlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global sim
        sim = Sim("basic.json")

    @classmethod
    def tearDownClass(cls):
        sim.stop()

    def run_ok(self, *args, variant="token", timeout=20):
        r = kubectl(sim, *args, variant=variant, timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stdout.decode()

    def table(self, out):
        return [l.split() for l in out.strip().splitlines()]

    def test_get_namespaces_with_every_credential_kind(self):
        for variant in ("token", "basic", "cert", "cert-data"):
            with self.subTest(variant):
                rows = self.table(self.run_ok("get", "ns", variant=variant))
                self.assertEqual(rows[0], ["NAME", "STATUS", "AGE"])
                self.assertEqual([r[:2] for r in rows[1:]], [["default", "Active"], ["empty", "Active"],
                                                             ["shop", "Active"]])

    def test_get_pods(self):
        rows = self.table(self.run_ok("get", "pods", "-n", "shop"))
        self.assertEqual(rows[0], ["NAME", "READY", "STATUS", "RESTARTS", "AGE"])
        got = {r[0]: (r[1], r[2], r[3]) for r in rows[1:]}
        self.assertEqual(got["checkout-7d9f"][:3], ("2/2", "Running", "1"))
        self.assertEqual(got["db-0"], ("0/1", "ContainerCreating", "0"))
        self.assertEqual(got["migrate-x2"], ("0/1", "Error", "0"))
        rows = self.table(self.run_ok("get", "pods", "-A"))
        self.assertEqual(rows[0][:2], ["NAMESPACE", "NAME"])
        self.assertEqual([r[:2] for r in rows[1:]], [["default", "faulty"], ["default", "web-1"],
                                                     ["shop", "checkout-7d9f"], ["shop", "db-0"],
                                                     ["shop", "migrate-x2"]])
        out = self.run_ok("get", "pod", "web-1", "-o", "jsonpath={.status.containerStatuses[0].state}")
        self.assertIn("running", out)

    def test_follow_logs_with_time_stamps(self):
        r = kubectl(sim, "logs", "-f", "--timestamps", "--since=2s", "web-1", timeout=3)
        self.assertEqual(r.returncode, 124)  # still following when timeout stopped it
        lines = r.stdout.splitlines()
        got = seqs(lines)
        self.assertEqual(got, list(range(got[0], got[0] + len(got))))
        self.assertGreater(len(got), 30)  # 2 s of history and a few live seconds at 10 lines/s
        self.assertTrue(all(TS_RE.match(l) for l in lines))
        start = lines[0][:30].decode()
        self.assertLessEqual(time.time() - time.mktime(time.strptime(start[:19], "%Y-%m-%dT%H:%M:%S"))
                             + time.timezone, 8)
        req = [x for x in sim.control("/sim/requests", method="GET") if x["path"].endswith("/web-1/log")][-1]
        self.assertIn("follow=true", req["query"])
        self.assertIn("sinceSeconds=2", req["query"])
        self.assertIn("timestamps=true", req["query"])

    def test_previous_logs_with_tail(self):
        out = self.run_ok("logs", "-n", "shop", "checkout-7d9f", "-c", "api", "--previous", "--tail=20")
        lines = out.encode().splitlines()
        self.assertEqual(seqs(lines), list(range(61, 81)))
        self.assertTrue(all(SEQ_RE.search(l).group(3) == b" prev" for l in lines))

    def test_errors_as_kubectl_reports_them(self):
        # kubectl words a 401 on discovery this way for a real API server too
        cases = [(("get", "ns"), "bad-token", "error: You must be logged in to the server"),
                 (("logs", "-n", "shop", "db-0"), "token",
                  'Error from server (BadRequest): container "postgres" in pod "db-0" is waiting to start: '
                  'ContainerCreating'),
                 (("get", "pod", "nope"), "token", 'Error from server (NotFound): pods "nope" not found')]
        for args, variant, msg in cases:
            with self.subTest(args=args):
                r = kubectl(sim, *args, variant=variant)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(msg, r.stderr.decode())

    def test_impersonation_headers_reach_the_server(self):
        self.run_ok("get", "pods", "-n", "default", variant="impersonate")
        req = [x for x in sim.control("/sim/requests", method="GET") if x["path"] == "/api/v1/namespaces/default/pods"][-1]
        self.assertEqual(req["headers"].get("Impersonate-User"), "alice")
        self.assertEqual([v for k, v in req["headerList"] if k == "Impersonate-Group"], ["devs", "ops"])


if __name__ == "__main__":
    unittest.main()
