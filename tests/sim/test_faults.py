"""Faults from the scenario and from the run-time controls."""

import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from simharness import SIM, SCENARIOS, TS_RE, Sim, seqs, wait_until

SCENARIO = {
    "name": "faults",
    "defaults": {"rate": 20, "history": 10},
    "pods": [{"namespace": "f", "name": "p", "containers": [
        {"name": "closer", "log": {"faults": {"closeAfter": 15}}},
        {"name": "dropper", "log": {"faults": {"dropAfter": 12}}},
        {"name": "mixed", "log": {"faults": {"invalidUtf8Every": 3, "noTimestampEvery": 4,
                                             "longLines": {"every": 25, "bytes": 5_000_000}}}},
        {"name": "slow", "log": {"rate": 2, "history": 2}},
        {"name": "planned", "log": {"rate": 1, "history": 0, "faults": {"bursts": [{"at": 0.5, "lines": 300}]}}},
        {"name": "steady", "log": {"rate": 20, "history": 0}},
        {"name": "spare", "log": {"rate": 10, "history": 0}},
        {"name": "hangup", "log": {"rate": 20, "history": 10}},
    ]}],
}

sim = None


def setUpModule():
    global sim
    sim = Sim(SCENARIO)


def tearDownModule():
    sim.stop()


def log(container, **kw):
    return sim.log("p", namespace="f", container=container, **kw)


def sent(container):
    time.sleep(0.2)
    return sim.control("/sim/sent", method="GET", container=container)[-1]


def in_thread(fn):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", fn()))
    t.start()
    return t, out


class ScenarioFaultTest(unittest.TestCase):
    def test_close_after_ends_the_body_cleanly(self):
        r = log("closer", follow=True, timestamps=True, duration=5)
        self.assertTrue(r.complete)
        self.assertEqual(seqs(r.lines()), list(range(1, 16)))
        rec = sent("closer")
        self.assertEqual((rec["end"], rec["lines"], rec["lastSeq"]), ("closeAfter", 15, 15))

    def test_drop_after_cuts_the_connection_inside_a_line(self):
        t0 = time.monotonic()
        r = log("dropper", follow=True, timestamps=True, duration=5)
        self.assertLess(time.monotonic() - t0, 3)
        self.assertFalse(r.complete)
        full, partial = r.body.rsplit(b"\n", 1)
        self.assertEqual(seqs(full.split(b"\n")), list(range(1, 13)))
        self.assertTrue(partial and not partial.endswith(b"\n"))
        self.assertTrue(TS_RE.match(partial))
        rec = sent("dropper")
        self.assertEqual((rec["end"], rec["lines"], rec["partialSeq"]), ("dropAfter", 12, 13))

    def test_invalid_utf8_missing_stamps_and_long_lines(self):
        r = log("mixed", timestamps=True)
        lines = r.lines()
        self.assertEqual(seqs(lines), list(range(1, len(lines) + 1)))
        for n, line in enumerate(lines, 1):
            self.assertEqual(b"\xff\xfe\xc3\x28" in line, n % 3 == 0, n)
            self.assertEqual(bool(TS_RE.match(line)), n % 4 != 0, n)
            if n % 25 == 0:
                self.assertEqual(len(line) - (31 if n % 4 else 0), 5_000_000)
            else:
                self.assertLess(len(line), 300)
        self.assertTrue(any(n % 25 == 0 for n in range(1, len(lines) + 1)))

    def test_planned_burst(self):
        info = [c for c in sim.control("/sim/info", method="GET")["containers"] if c["container"] == "planned"][0]
        wait = (info["current"]["segments"][0]["t"] + 600_000_000 - time.time_ns()) / 1e9
        time.sleep(max(0, wait))
        got = seqs(log("planned").lines())
        self.assertGreaterEqual(len(got), 301)
        self.assertEqual(got, list(range(1, len(got) + 1)))


class ControlTest(unittest.TestCase):
    def test_burst_rate_and_silence_mid_stream(self):
        t, out = in_thread(lambda: log("slow", follow=True, duration=2.5))
        time.sleep(0.6)
        sim.control("/sim/burst", pod="p", container="slow", lines="2000")
        t.join()
        got = seqs(out["r"].lines())
        self.assertEqual(got, list(range(1, len(got) + 1)))
        self.assertGreaterEqual(len(got), 2002)

        sim.control("/sim/silence", pod="p", container="steady", seconds="1.5")
        quiet = log("steady", follow=True, duration=1.2, tailLines=0)
        self.assertEqual(quiet.body, b"")
        sim.control("/sim/rate", pod="p", container="steady", rate="0")
        time.sleep(0.6)  # past the silence, now idle
        self.assertEqual(log("steady", follow=True, duration=1.0, tailLines=0).body, b"")

    def test_close_streams_and_drop(self):
        for path, complete, end in (("/sim/close-streams", True, "closedByControl"), ("/sim/drop", False, "dropped")):
            with self.subTest(path):
                t, out = in_thread(lambda: log("spare", follow=True, duration=8))
                time.sleep(0.8)
                t0 = time.monotonic()
                sim.control(path, container="spare") if path == "/sim/close-streams" else sim.control(path)
                t.join()
                self.assertLess(time.monotonic() - t0, 3)
                r = out["r"]
                self.assertEqual(r.complete, complete)
                self.assertGreater(len(r.lines()), 3)
                self.assertEqual(sent("spare")["end"], end)

    def test_a_client_that_hangs_up_at_once_ends_its_record(self):
        # Reset right after the request: the answer's head meets a closed connection more often
        # than not. Every such response must still end, not stay "open" in /sim/sent.
        for _ in range(100):
            s = sim.connect()
            s.sendall(("GET /api/v1/namespaces/f/pods/p/log?container=hangup&follow=true HTTP/1.1\r\n"
                       "Host: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n" % sim.token).encode())
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        time.sleep(1)
        self.assertTrue(sim.control("/sim/sent", method="GET", container="hangup"), "no request was read")
        wait_until(lambda: not [r for r in sim.control("/sim/sent", method="GET", container="hangup")
                                if r["end"] == "open"], timeout=15, what="every hung-up response ended")

    def test_run_time_connection_faults(self):
        sim.control("/sim/faults", body={"closeAfter": 4}, container="spare")
        try:
            r = log("spare", follow=True, duration=5)
            self.assertTrue(r.complete)
            self.assertEqual(len(r.lines()), 4)
        finally:
            sim.control("/sim/faults", body={"closeAfter": None}, container="spare")
        bad = sim.request("/sim/faults", method="POST", auth=None, body=b'{"invalidUtf8Every": 2}')
        self.assertEqual(bad.status, 400)

    def test_controls_need_post(self):
        self.assertEqual(sim.request("/sim/drop", auth=None).status, 405)
        self.assertEqual(sim.request("/sim/nope", auth=None).status, 404)

    def test_hanging_api_and_hanging_listener(self):
        sim.control("/sim/hang", on="true")
        try:
            with self.assertRaises(TimeoutError):  # the status line never comes
                sim.request("/api/v1/namespaces", duration=1)
            self.assertEqual(sim.control("/sim/info", method="GET")["apiHang"], True)
        finally:
            sim.control("/sim/hang", on="false")
        self.assertEqual(sim.request("/api/v1/namespaces").status, 200)

        raw = socket.create_connection(("127.0.0.1", int(sim.ready["hang_port"])), timeout=1)
        try:
            with self.assertRaises((socket.timeout, TimeoutError)):
                sim.ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        finally:
            raw.close()

    def test_restart_listener(self):
        sim.control("/sim/restart-listener", downSeconds="1.5")
        time.sleep(0.4)
        with self.assertRaises(ConnectionRefusedError):
            sim.request("/api/v1/namespaces")
        deadline = time.monotonic() + 5
        while True:
            try:
                self.assertEqual(sim.request("/api/v1/namespaces").status, 200)
                break
            except ConnectionRefusedError:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.2)


class ProcessTest(unittest.TestCase):
    def test_exits_on_sigterm_and_on_stdin_eof(self):
        for how in ("sigterm", "stdin"):
            with self.subTest(how):
                s = Sim("basic.json")
                try:
                    if how == "sigterm":
                        s.proc.send_signal(signal.SIGTERM)
                    else:
                        s.proc.stdin.close()
                    self.assertEqual(s.proc.wait(5), 0)
                finally:
                    s.stop()

    def test_bad_scenario_is_refused(self):
        r = subprocess.run([sys.executable, SIM, "--scenario", os.path.join(SCENARIOS, "nope.json"),
                            "--state-dir", sim.dir + "/x"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=10)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"bad scenario", r.stderr)


if __name__ == "__main__":
    unittest.main()
