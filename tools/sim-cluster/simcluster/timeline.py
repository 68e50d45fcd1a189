"""When each log line of a container exists.

A container's log is a sequence of lines numbered 1, 2, 3, ... (the "seq").
The time stamp of every line is a pure function of a list of segments, each
saying "from time T, starting at seq N0, emit lines at R lines per second, at
most L of them".  Rate changes, bursts, silent spells, clock changes and the
end of the container only append segments, so the time of a line never
changes once it exists and a test can compute which lines existed at any
moment.

Segment times are real (schedule) times; each segment also carries the skew
of the server clock that stamps its lines, so a line's time stamp is its real
due time plus its segment's skew.  Times are integer nanoseconds since the
Unix epoch; rates are integer milli-lines per second, so all arithmetic is
exact.
"""

import bisect
import threading

NS = 1_000_000_000
# Interval arithmetic: offset(k) = k * 10**12 // rate_milli nanoseconds.
_SCALE = 1000 * NS
# Burst lines follow each other 1 ns apart.
BURST_RATE_MILLI = _SCALE


def rate_to_milli(rate):
    return max(0, int(round(float(rate) * 1000)))


class Segment:
    __slots__ = ("t", "n0", "rate_milli", "limit", "off")

    def __init__(self, t, n0, rate_milli, limit=None, off=0):
        self.t, self.n0, self.rate_milli, self.limit, self.off = t, n0, rate_milli, limit, off

    def emitted_at(self, t):
        """Number of lines of this segment with time <= t."""
        if t < self.t or self.rate_milli <= 0:
            return 0
        k = (t - self.t) * self.rate_milli // _SCALE + 1
        return k if self.limit is None else min(k, self.limit)

    def time_of(self, n):
        """Real due time of line n."""
        return self.t + (n - self.n0) * _SCALE // self.rate_milli

    def as_dict(self):
        # t on the server clock, so that line n0 + k is stamped t + k * 10**12 // rateMilli.
        return {"t": self.t + self.off, "n0": self.n0, "rateMilli": self.rate_milli, "limit": self.limit,
                "skewNs": self.off}


class Timeline:
    """Segments of one container's log plus planned events (bursts, silences)
    that are folded in lazily, in time order, the first time any query
    reaches their moment."""

    def __init__(self, start_ns, rate, history, finite=False, planned=(), off=0):
        """start_ns: real time of line history + 1; off: skew of the clock
        that stamps the lines."""
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        rate_milli = rate_to_milli(rate)
        history = int(history)
        hist_rate = rate_milli if rate_milli > 0 else 1000
        epoch = start_ns - history * _SCALE // hist_rate
        if finite:
            self.segs = [Segment(epoch, 1, hist_rate, history, off)]
        elif rate_milli > 0:
            self.segs = [Segment(epoch, 1, rate_milli, None, off)]
        else:
            self.segs = [Segment(epoch, 1, hist_rate, history, off), Segment(start_ns, history + 1, 0, None, off)]
        self.finite = finite
        self.end_ns = None      # real time of an "end" change
        self.rate_milli = rate_milli
        self.off = off
        # False once the clock was set back: time stamps then no longer grow with seq.
        self.monotonic = True
        # (time, kind, value) sorted by time
        self.planned = sorted(planned, key=lambda e: e[0])

    # ---- queries (callers hold self.lock) ----

    def _fold(self, now):
        while self.planned and self.planned[0][0] <= now:
            t, kind, value = self.planned.pop(0)
            self._apply(t, kind, value)

    def count_at(self, t):
        """Number of lines whose time stamp is <= t."""
        self._fold(t)
        return self.count_at_segs(t)

    def due_of(self, n):
        """Real due time of line n, or None when it is not scheduled yet."""
        s = self.segs[bisect.bisect_right([s.n0 for s in self.segs], n) - 1]
        if s.rate_milli <= 0 or (s.limit is not None and n - s.n0 >= s.limit):
            return None
        return s.time_of(n)

    def time_of(self, n):
        """Time stamp of line n, or None when it is not scheduled yet."""
        s = self.segs[bisect.bisect_right([s.n0 for s in self.segs], n) - 1]
        if s.rate_milli <= 0 or (s.limit is not None and n - s.n0 >= s.limit):
            return None
        return s.time_of(n) + s.off

    def times(self, a, b):
        """Time stamps of the existing lines a..b (inclusive)."""
        out = []
        n = a
        n0s = [s.n0 for s in self.segs]
        i = bisect.bisect_right(n0s, n) - 1
        while n <= b:
            s = self.segs[i]
            end = b if i + 1 == len(self.segs) else min(b, self.segs[i + 1].n0 - 1)
            t0, r, n0 = s.t + s.off, s.rate_milli, s.n0
            out.extend(t0 + (k - n0) * _SCALE // r for k in range(n, end + 1))
            n = end + 1
            i += 1
        return out

    def next_wake(self, n):
        """Earliest real time at which line n may appear or a planned event
        changes the schedule; None when only a control action can change
        anything."""
        t = self.due_of(n)
        if self.planned:
            pt = self.planned[0][0]
            t = pt if t is None else min(t, pt)
        return t

    def first_at_or_after(self, t, upto):
        """Smallest seq in 1..upto+1 whose time stamp is >= t (time stamps
        must grow with seq: see `monotonic`)."""
        lo, hi = 1, upto + 1
        while lo < hi:
            mid = (lo + hi) // 2
            if self.time_of(mid) < t:
                lo = mid + 1
            else:
                hi = mid
        return lo

    # ---- changes ----

    def _apply(self, t, kind, value):
        if self.finite:
            return
        if kind == "end":
            # The container stops at t: no line after it, whatever was planned.
            self.segs = [s for s in self.segs if s.t <= t] or self.segs[:1]
            last = self.segs[-1]
            last.limit = max(0, self.count_at_segs(t) - last.n0 + 1)
            self.finite = True
            self.end_ns = t
            self.planned = []
            return
        t = max(t, self.segs[-1].t)
        c = self.count_at_segs(t)
        last = self.segs[-1]
        last.limit = c - last.n0 + 1
        off = self.off
        if kind == "rate":
            self.rate_milli = rate_to_milli(value)
            self.segs.append(Segment(t, c + 1, self.rate_milli, None, off))
        elif kind == "burst":
            n = int(value)
            self.segs.append(Segment(t, c + 1, BURST_RATE_MILLI, n, off))
            self.segs.append(Segment(t + n, c + 1 + n, self.rate_milli, None, off))
        elif kind == "silence":
            self.segs.append(Segment(t, c + 1, 0, None, off))
            self.segs.append(Segment(t + int(float(value) * NS), c + 1, self.rate_milli, None, off))
        elif kind == "skew":
            # The lines from t on are stamped by a clock that jumped.
            new = int(value)
            if new < off:
                self.monotonic = False
            self.off = new
            self.segs.append(Segment(t, c + 1, self.rate_milli, None, new))
        else:
            raise ValueError("unknown timeline change %r" % kind)

    def count_at_segs(self, t):
        ts = [s.t for s in self.segs]
        i = bisect.bisect_right(ts, t) - 1
        if i < 0:
            return 0
        s = self.segs[i]
        return s.n0 - 1 + s.emitted_at(t)

    def change(self, now, kind, value=None):
        with self.lock:
            self._fold(now)
            self._apply(now, kind, value)
            self.changed.notify_all()

    def plan(self, t, kind, value=None):
        """Adds a change at real time t (not before the last folded one)."""
        with self.lock:
            self.planned.append((t, kind, value))
            self.planned.sort(key=lambda e: e[0])
            self.changed.notify_all()

    def snapshot(self):
        with self.lock:
            return {"segments": [s.as_dict() for s in self.segs],
                    "planned": [{"t": t, "kind": k, "value": v} for t, k, v in self.planned]}
