"""Line content and the time line of a container's log, without a server."""

import json
import unittest

import simharness  # noqa: F401  (puts the sim-cluster package on the path)
from simcluster.generator import INVALID_UTF8, LineGenerator, LongLine, format_ts
from simcluster.timeline import NS, Timeline

START = 1_800_000_000 * NS


class GeneratorTest(unittest.TestCase):
    def gen(self, **kw):
        args = dict(scenario="s", namespace="ns", pod="p", container="c")
        args.update(kw)
        return LineGenerator(**args)

    def test_content_is_a_function_of_identity_and_seq(self):
        a, b = self.gen(), self.gen()
        self.assertEqual([a.payload(n) for n in range(1, 200)], [b.payload(n) for n in range(1, 200)])
        other = self.gen(container="d")
        self.assertNotEqual([a.text(n)[30:] for n in range(1, 50)], [other.text(n)[30:] for n in range(1, 50)])

    def test_every_line_carries_pod_container_and_seq(self):
        for fmt, instance, tag in (("text", "current", b"p/c seq="), ("json", "current", b"p/c seq="),
                                   ("text", "previous", b"p/c prev seq="), ("json", "previous", b"p/c prev seq=")):
            with self.subTest(fmt=fmt, instance=instance):
                g = self.gen(fmt=fmt, instance=instance)
                for n in (1, 42, 999999, 1234567):
                    line = g.payload(n)
                    m = simharness.SEQ_RE.search(line)
                    self.assertEqual((m.group(1), m.group(2), int(m.group(4))), (b"p", b"c", n))
                    self.assertIn(tag + b"%06d" % n, line)
                    self.assertNotIn(b"\n", line)
                    if fmt == "json":
                        self.assertEqual(json.loads(line)["logger"], "c")

    def test_level_mix_follows_weights(self):
        g = self.gen(levels={"INFO": 50, "ERROR": 50})
        levels = [g.level_of(n) for n in range(1, 4001)]
        self.assertEqual(set(levels), {"INFO", "ERROR"})
        self.assertTrue(1800 < levels.count("ERROR") < 2200, levels.count("ERROR"))
        only = self.gen(levels={"WARN": 1})
        self.assertTrue(all(only.text(n).startswith("WARN ") for n in range(1, 100)))

    def test_content_faults_hit_exactly_their_lines(self):
        g = self.gen(faults={"invalidUtf8Every": 3, "noTimestampEvery": 4,
                             "longLines": {"every": 5, "bytes": 2_500_000}})
        for n in range(1, 21):
            p = g.payload(n)
            if n % 5 == 0:
                self.assertIsInstance(p, LongLine)
                data = b"".join(p.chunks())
                self.assertEqual(len(data), 2_500_000)
                self.assertEqual(data.count(b"\n"), 0)
                self.assertTrue(data.startswith(g.text(n).encode()))
                continue
            bad = n % 3 == 0
            self.assertEqual(INVALID_UTF8 in p, bad, n)
            if bad:
                with self.assertRaises(UnicodeDecodeError):
                    p.decode("utf-8")
            self.assertEqual(g.has_timestamp(n), n % 4 != 0)

    def test_time_stamp_format(self):
        for ns, text in ((START, "2027-01-15T08:00:00.000000000Z"),
                         (START + 123456789, "2027-01-15T08:00:00.123456789Z"),
                         (START + 59 * NS + 1, "2027-01-15T08:00:59.000000001Z")):
            self.assertEqual(format_ts(ns), text)


class TimelineTest(unittest.TestCase):
    def test_history_exists_before_start_and_lines_follow_the_rate(self):
        tl = Timeline(START, rate=4, history=100)
        self.assertEqual(tl.count_at(START - 1), 100)
        self.assertEqual(tl.time_of(100), START - NS // 4)
        self.assertEqual(tl.time_of(101), START)
        self.assertEqual(tl.count_at(START + 10 * NS), 141)
        self.assertEqual(tl.times(99, 102), [START - NS // 2, START - NS // 4, START, START + NS // 4])
        # sinceSeconds=5 at START+10s: lines whose time >= START+5s
        first = tl.first_at_or_after(START + 5 * NS, 141)
        self.assertEqual((first, tl.time_of(first)), (121, START + 5 * NS))

    def test_changes_keep_past_lines_and_sequence(self):
        cases = [
            # 1000 lines 1 ns apart, then the regular lines resume at once
            ("burst", 1000, lambda tl, t: (tl.count_at(t + 999), 5 + 1000)),
            ("silence", 3, lambda tl, t: (tl.count_at(t + 3 * NS - 1), 5)),
            ("rate", 0, lambda tl, t: (tl.count_at(t + 60 * NS), 5)),
        ]
        for kind, value, check in cases:
            with self.subTest(kind=kind):
                tl = Timeline(START, rate=1, history=0)
                t = START + 4 * NS
                before = tl.times(1, 5)
                tl.change(t, kind, value)
                self.assertEqual(tl.times(1, 5), before)
                got, want = check(tl, t)
                self.assertEqual(got, want)
                n = tl.count_at(t + 100 * NS)
                ts = tl.times(1, n)
                self.assertEqual(ts, sorted(ts))

    def test_planned_silence_then_resume(self):
        tl = Timeline(START, rate=10, history=0, planned=[(START + NS, "silence", 2.0)])
        self.assertEqual(tl.count_at(START + NS), 11)
        self.assertEqual(tl.count_at(START + 3 * NS - 1), 11)
        self.assertEqual(tl.time_of(12), START + 3 * NS)
        self.assertEqual(tl.next_wake(12), START + 3 * NS)

    def test_finite_log_and_idle_container(self):
        tl = Timeline(START, rate=5, history=20, finite=True)
        self.assertEqual(tl.count_at(START + 3600 * NS), 20)
        self.assertIsNone(tl.time_of(21))
        idle = Timeline(START, rate=0, history=3)
        self.assertEqual(idle.times(1, 3), [START - 3 * NS, START - 2 * NS, START - NS])
        self.assertEqual(idle.count_at(START + 3600 * NS), 3)
        self.assertIsNone(idle.next_wake(4))


if __name__ == "__main__":
    unittest.main()
