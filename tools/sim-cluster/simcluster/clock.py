"""The server's clock: the real clock plus a skew that a test can set, as on a
node whose clock is wrong.

Schedules (when a line is due, when a container exits, when a token expires)
run on the real clock; every time stamp the server writes, and every time it
compares with a client's time (sinceSeconds, sinceTime), is on the skewed one."""

import threading
import time

NS = 1_000_000_000


class Clock:
    def __init__(self, skew_seconds=0.0):
        self.lock = threading.Lock()
        self.skew_ns = int(round(float(skew_seconds) * NS))

    @staticmethod
    def real():
        return time.time_ns()

    def now(self):
        return time.time_ns() + self.skew_ns

    def stamp(self, real_ns):
        """The server-clock reading at real time real_ns (with today's skew)."""
        return real_ns + self.skew_ns
