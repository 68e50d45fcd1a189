"""A server clock ahead of or behind the real one: every time stamp it
writes and every sinceSeconds/sinceTime it evaluates use it."""

import calendar
import time
import unittest

from simharness import Sim, seqs, stamp_ns, wait_until

NS = 10**9
SKEW = -3600


def scenario(skew):
    return {"name": "clock", "clockSkewSeconds": skew, "defaults": {"rate": 10, "history": 20},
            "pods": [{"namespace": "default", "name": "p", "ageSeconds": 600, "containers": [{"name": "c"}]}]}


def parse_rfc3339(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ")) * NS


def rfc3339(ns):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ns // NS))


class SkewTest(unittest.TestCase):
    def test_time_stamps_and_since_follow_the_skewed_clock(self):
        with Sim(scenario(SKEW)) as sim:
            info = sim.info()
            self.assertEqual(info["clockSkewNs"], SKEW * NS)
            self.assertEqual(info["startNs"], info["realStartNs"] + SKEW * NS)
            lines = sim.log("p", timestamps=True).lines()
            real = time.time_ns()
            last = stamp_ns(lines[-1])
            self.assertTrue(real + SKEW * NS - NS <= last <= real + SKEW * NS, (real, last))
            # t(seq) = startNs + (seq - 1 - history) * 10**12 // rateMilli
            for l, n in zip(lines, seqs(lines)):
                self.assertEqual(stamp_ns(l), info["startNs"] + (n - 1 - 20) * 10**12 // 10000)
            pod = sim.request("/api/v1/namespaces/default/pods/p").json()
            self.assertEqual(pod["metadata"]["creationTimestamp"], rfc3339(info["startNs"] - 600 * NS))
            started = pod["status"]["containerStatuses"][0]["state"]["running"]["startedAt"]
            self.assertEqual(started, rfc3339(info["startNs"] - 600 * NS))
            # sinceSeconds counts back from the server's clock ...
            n = len(sim.log("p", sinceSeconds=2).lines())
            self.assertTrue(15 <= n <= 30, n)
            # ... while a client that trusts its own clock for sinceTime gets nothing.
            mine = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 2))
            self.assertEqual(sim.log("p", sinceTime=mine).body, b"")

    def test_clock_set_back_and_forward_at_run_time(self):
        with Sim(scenario(0)) as sim:
            wait_until(lambda: sim.container_info("p", "c")["current"]["countNow"] >= 25, what="some lines")
            got = sim.control("/sim/clock", skew="-30")
            self.assertEqual((got["clockSkewNs"], got["containers"]), (-30 * NS, 1))
            wait_until(lambda: sim.container_info("p", "c")["current"]["countNow"] >= 45, what="lines after")
            lines = sim.log("p", timestamps=True).lines()
            self.assertEqual(seqs(lines), list(range(1, len(lines) + 1)))
            stamps = [stamp_ns(l) for l in lines]
            drops = [i for i in range(1, len(stamps)) if stamps[i] < stamps[i - 1]]
            self.assertEqual(len(drops), 1)   # the lines after the change are stamped 30 s earlier
            i = drops[0]
            self.assertTrue(29 * NS < stamps[i - 1] - stamps[i] < 31 * NS)
            segs = sim.container_info("p", "c")["current"]["segments"]
            self.assertEqual(segs[-1]["skewNs"], -30 * NS)
            self.assertEqual(segs[-1]["n0"], i + 1)
            self.assertFalse(sim.container_info("p", "c")["current"]["monotonic"])
            # The kubelet filters line by line: with time stamps out of order, sinceTime
            # keeps every line at or after the second, wherever it is.
            since = stamps[i + 3] // NS * NS
            want = [l for l in lines if stamp_ns(l) >= since]
            self.assertLess(seqs(want)[0], i)
            got = sim.log("p", timestamps=True, sinceTime=rfc3339(since)).lines()
            self.assertEqual(got[:len(want)], want)
            # Forward: a gap in the time stamps, not a burst of lines.
            before = sim.container_info("p", "c")["current"]["countNow"]
            sim.control("/sim/clock", skew="60")
            time.sleep(1.0)
            after = sim.container_info("p", "c")["current"]["countNow"]
            self.assertLess(after - before, 20)
            new = sim.control("/sim/pods", body={"namespace": "default", "name": "late",
                                                 "containers": [{"name": "c"}]})
            self.assertTrue(new)
            created = parse_rfc3339(sim.request("/api/v1/namespaces/default/pods/late").json()["metadata"]
                                    ["creationTimestamp"])
            self.assertTrue(abs(created - (time.time_ns() + 60 * NS)) < 3 * NS)


if __name__ == "__main__":
    unittest.main()
