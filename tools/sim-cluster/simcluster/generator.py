"""Deterministic log line content.

The text of a line depends only on (scenario name, namespace, pod, container,
instance, seq) and the container's log settings, so a test can rebuild any line
the server sends.  Every line carries "<pod>/<container> seq=NNNNNN"
("<pod>/<container> prev seq=NNNNNN" for a scenario's previous instance,
"<pod>/<container> seq=NNNNNN run=K" for the K-th restart during the run).
"""

import time
import zlib

_M64 = 0xFFFFFFFFFFFFFFFF
LEVEL_ORDER = ("ERROR", "WARN", "INFO", "DEBUG")
DEFAULT_LEVELS = {"INFO": 70, "DEBUG": 15, "WARN": 10, "ERROR": 5}
INVALID_UTF8 = b"\xff\xfe\xc3\x28"
_FILLER = b"abcdefghijklmnopqrstuvwxyz0123456789-" * 28341  # ~1 MiB
LONG_CHUNK = len(_FILLER)

_WORDS = ("order", "cart", "invoice", "user", "session", "report", "shipment", "token",
          "payment", "profile", "catalog", "coupon", "refund", "export", "upload", "ticket")
_PATHS = ("/api/orders", "/api/cart", "/healthz", "/api/users/me", "/metrics", "/api/search",
          "/api/invoices", "/login", "/api/products", "/static/app.js")
_METHODS = ("GET", "GET", "GET", "POST", "PUT", "DELETE")

_TEMPLATES = {
    "INFO": (
        "{m} {p} {st} {ms}ms",
        "Processed {w} {id} in {ms} ms",
        "Connected to database replica-{r} (pool size {k})",
        "Job {w}-sync finished: {k} items, {ms} ms",
        "Cache refreshed: {k} entries for {w}",
        "User {id} signed in from 10.{r}.{oct}.{r2}",
    ),
    "DEBUG": (
        "Acquired lock {w}:{id} after {ms}us",
        "Query plan for {w} uses index idx_{w}_id",
        "Retry budget {k}/{r2} for {w} client",
        "Headers parsed for {m} {p}",
    ),
    "WARN": (
        "Slow request {m} {p} took {ms2} ms",
        "Retrying {w} {id} after timeout (attempt {r})",
        "Connection pool for replica-{r} at {pct}% capacity",
        "Deprecated field '{w}_id' used by client {id}",
    ),
    "ERROR": (
        "Failed to process {w} {id}: connection reset by peer",
        "Unhandled exception in {w} handler: NullPointerException",
        "{m} {p} 500 Internal Server Error ({ms} ms)",
        "Timeout after {ms2} ms waiting for {w} service",
    ),
}


def _mix(x):
    x &= _M64
    x ^= x >> 33
    x = (x * 0xFF51AFD7ED558CCD) & _M64
    x ^= x >> 33
    x = (x * 0xC4CEB9FE1A85EC53) & _M64
    x ^= x >> 33
    return x


_ts_cache = (None, "")


def format_ts(ns):
    """RFC 3339 UTC with nine fraction digits, as the kubelet writes it."""
    global _ts_cache
    sec, frac = divmod(ns, 1_000_000_000)
    cached = _ts_cache
    if cached[0] != sec:
        cached = (sec, time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(sec)))
        _ts_cache = cached
    return "%s.%09dZ" % (cached[1], frac)


def _json_str(s):
    return s.replace("\\", "\\\\").replace('"', '\\"')


class LongLine:
    """A line too long to build in memory at once: head text, then filler
    bytes up to `size` bytes in total (without the line feed)."""

    __slots__ = ("head", "size")

    def __init__(self, head, size):
        self.head, self.size = head, max(size, len(head))

    def chunks(self):
        yield self.head
        left = self.size - len(self.head)
        while left > 0:
            n = min(left, LONG_CHUNK)
            yield _FILLER[:n]
            left -= n


class LineGenerator:
    """Builds the lines of one container instance."""

    def __init__(self, scenario, namespace, pod, container, instance="current",
                 fmt="text", levels=None, logger=None, faults=None):
        self.pod, self.container = pod, container
        self.fmt = fmt
        self.logger = logger or container
        self.tag = "%s/%s %sseq=" % (pod, container, "prev " if instance == "previous" else "")
        # Instances started by restarts during the run: "run1", "run2", ...
        self.suffix = " run=%s" % instance[3:] if instance.startswith("run") else ""
        self.salt = zlib.crc32(("%s/%s/%s/%s/%s" % (scenario, namespace, pod, container, instance)).encode())
        levels = levels or DEFAULT_LEVELS
        total = sum(int(levels.get(k, 0)) for k in LEVEL_ORDER) or 1
        acc, self.cuts = 0, []
        for k in LEVEL_ORDER:
            acc += int(levels.get(k, 0))
            self.cuts.append((acc * 1000 // total, k))
        faults = faults or {}
        self.invalid_every = int(faults.get("invalidUtf8Every", 0))
        self.no_ts_every = int(faults.get("noTimestampEvery", 0))
        long = faults.get("longLines") or {}
        self.long_every = int(long.get("every", 0))
        self.long_bytes = int(long.get("bytes", 0))

    def level_of(self, seq):
        x = _mix(seq * 0x9E3779B97F4A7C15 + self.salt) % 1000
        for cut, level in self.cuts:
            if x < cut:
                return level
        return self.cuts[-1][1]

    def message(self, seq, level):
        h = _mix(seq * 0x9E3779B97F4A7C15 + self.salt + 0x51ED27)
        tpls = _TEMPLATES[level]
        return tpls[h % len(tpls)].format(
            m=_METHODS[(h >> 8) % len(_METHODS)], p=_PATHS[(h >> 12) % len(_PATHS)],
            st=(200, 200, 200, 201, 204, 304, 404)[(h >> 16) % 7], ms=(h >> 20) % 250 + 1,
            ms2=(h >> 28) % 9000 + 1000, w=_WORDS[(h >> 36) % len(_WORDS)], id=(h >> 40) % 90000 + 10000,
            r=(h >> 44) % 4 + 1, r2=(h >> 48) % 9 + 1, k=(h >> 52) % 500 + 2, pct=(h >> 56) % 20 + 80,
            oct=(h >> 52) % 254 + 1)

    def has_timestamp(self, seq):
        return not (self.no_ts_every and seq % self.no_ts_every == 0)

    def text(self, seq):
        """The line's text (without time stamp and line feed) as a str."""
        level = self.level_of(seq)
        msg = self.message(seq, level)
        if self.fmt == "json":
            return '{"level":"%s","logger":"%s","src":"%s%06d%s","msg":"%s"}' % (
                level.lower(), self.logger, self.tag, seq, self.suffix, _json_str(msg))
        return "%-5s [%s%06d%s] %s: %s" % (level, self.tag, seq, self.suffix, self.logger, msg)

    def payload(self, seq):
        """The line's bytes without time stamp and line feed: bytes, or a
        LongLine for the very long lines of the longLines fault."""
        b = self.text(seq).encode()
        if self.invalid_every and seq % self.invalid_every == 0:
            b += b" bad-utf8=" + INVALID_UTF8
        if self.long_every and seq % self.long_every == 0 and self.long_bytes > len(b):
            return LongLine(b + b" filler=", self.long_bytes)
        return b
