"""GET /api/v1/namespaces/{ns}/pods/{pod}/log"""

import datetime
import time

from .generator import LongLine, format_ts
from .model import BadLogRequest
from .timeline import NS

BATCH_BYTES = 256 * 1024
IDLE_CHECK_S = 5.0

_TRUE = ("1", "t", "T", "TRUE", "true", "True")
_FALSE = ("0", "f", "F", "FALSE", "false", "False")


class BadRequest(Exception):
    def __init__(self, message, code=400, reason="BadRequest"):
        super().__init__(message)
        self.code, self.reason = code, reason


def parse_bool(value):
    """Go's strconv.ParseBool."""
    if value in _TRUE:
        return True
    if value in _FALSE:
        return False
    raise BadRequest('strconv.ParseBool: parsing "%s": invalid syntax' % value)


def parse_int(value):
    try:
        if value.strip() != value or not value.lstrip("+-").isdigit():
            raise ValueError
        return int(value)
    except ValueError:
        raise BadRequest('strconv.ParseInt: parsing "%s": invalid syntax' % value)


def parse_time(value):
    """sinceTime: RFC 3339; the API server passes it on to the kubelet in
    whole seconds, so a fraction is dropped (the second is kept)."""
    try:
        v = value.replace("z", "Z")
        if v.endswith("Z"):
            v = v[:-1] + "+00:00"
        # Fractions of any length: keep at most microseconds for fromisoformat.
        if "." in v:
            head, rest = v.split(".", 1)
            digits = len(rest) - len(rest.lstrip("0123456789"))
            frac, tz = rest[:digits], rest[digits:]
            ns_frac = int((frac + "000000000")[:9])
            v = head + tz
        else:
            ns_frac = 0
        dt = datetime.datetime.fromisoformat(v)
        if dt.tzinfo is None:
            raise ValueError
        del ns_frac
        return int(dt.timestamp()) * NS
    except ValueError:
        raise BadRequest('parsing time "%s" as "2006-01-02T15:04:05Z07:00": cannot parse' % value)


class LogOptions:
    def __init__(self, pod, q):
        first = {k: v[0] for k, v in q.items()}
        self.follow = parse_bool(first.get("follow", "false"))
        self.previous = parse_bool(first.get("previous", "false"))
        self.timestamps = parse_bool(first.get("timestamps", "false"))
        self.since_seconds = parse_int(first["sinceSeconds"]) if "sinceSeconds" in first else None
        self.since_time = parse_time(first["sinceTime"]) if "sinceTime" in first else None
        self.tail = parse_int(first["tailLines"]) if "tailLines" in first else None
        self.limit = parse_int(first["limitBytes"]) if "limitBytes" in first else None
        errs = []
        if self.since_seconds is not None and self.since_time is not None:
            errs.append("[]: Forbidden: at most one of `sinceTime` or `sinceSeconds` may be specified")
        if self.since_seconds is not None and self.since_seconds < 1:
            errs.append("sinceSeconds: Invalid value: %d: must be greater than 0" % self.since_seconds)
        if self.tail is not None and self.tail < 0:
            errs.append("tailLines: Invalid value: %d: must be greater than or equal to 0" % self.tail)
        if self.limit is not None and self.limit < 1:
            errs.append("limitBytes: Invalid value: %d: must be greater than 0" % self.limit)
        if errs:
            raise BadRequest('PodLogOptions "%s" is invalid: %s' % (pod.name, ", ".join(errs)), 422, "Invalid")
        name = first.get("container", "")
        if not name:
            if len(pod.containers) != 1:
                raise BadRequest("a container name must be specified for pod %s, choose one of: [%s]"
                                 % (pod.name, " ".join(c.name for c in pod.all_containers())))
            name = pod.containers[0].name
        c = pod.container(name)
        if c is None:
            raise BadRequest("container %s is not valid for pod %s" % (name, pod.name))
        try:
            self.instance = c.log_instance(self.previous)
        except BadLogRequest as e:
            raise BadRequest(str(e))
        self.container = c


class _Stop(Exception):
    def __init__(self, end):
        self.end = end


class StreamState:
    """One log response in progress; its record is what /sim/sent shows."""

    def __init__(self, conn, opts, record, flush_interval, since=None):
        self.conn, self.opts, self.rec = conn, opts, record
        self.flush_interval = flush_interval
        self.since = since
        self.bytes_left = opts.limit
        faults = opts.container.faults
        self.close_after = int(faults.get("closeAfter", 0)) or None
        self.drop_after = int(faults.get("dropAfter", 0)) or None
        self.close_requested = False

    def _chunk(self, data):
        self.conn.send_chunk(data)
        self.rec["bytes"] += len(data)

    def _count(self, seq):
        r = self.rec
        if r["firstSeq"] is None:
            r["firstSeq"] = seq
        r["lastSeq"] = seq
        r["lines"] += 1

    def send_lines(self, a, b, times):
        """Sends lines a..b, batching them into chunks."""
        gen, opts, rec = self.opts.instance.gen, self.opts, self.rec
        buf, size = [], 0
        since = self.since
        for seq, ts in zip(range(a, b + 1), times):
            if since is not None and ts < since:
                continue  # the clock was set back: the kubelet filters line by line
            if self.close_after is not None and rec["lines"] >= self.close_after:
                self._flush(buf)
                raise _Stop("closeAfter")
            payload = gen.payload(seq)
            prefix = (format_ts(ts) + " ").encode() if opts.timestamps and gen.has_timestamp(seq) else b""
            if self.drop_after is not None and rec["lines"] >= self.drop_after:
                self._flush(buf)
                whole = prefix + (payload.head if isinstance(payload, LongLine) else payload)
                self._chunk(whole[: max(1, len(whole) // 2)])
                rec["partialSeq"] = seq
                raise _Stop("dropAfter")
            if isinstance(payload, LongLine):
                self._flush(buf)
                buf, size = [], 0
                self._send_long(seq, prefix, payload)
                continue
            line = prefix + payload + b"\n"
            if self.bytes_left is not None:
                if len(line) > self.bytes_left:
                    buf.append(line[: self.bytes_left])
                    rec["partialSeq"] = seq
                    self._flush(buf)
                    raise _Stop("limitBytes")
                self.bytes_left -= len(line)
            buf.append(line)
            self._count(seq)
            size += len(line)
            if size >= BATCH_BYTES:
                self._flush(buf)
                buf, size = [], 0
        self._flush(buf)

    def _flush(self, buf):
        if buf:
            self._chunk(b"".join(buf))

    def _send_long(self, seq, prefix, payload):
        for piece in _each_piece(prefix, payload):
            if self.bytes_left is not None:
                if len(piece) > self.bytes_left:
                    if self.bytes_left:
                        self._chunk(piece[: self.bytes_left])
                    self.rec["partialSeq"] = seq
                    raise _Stop("limitBytes")
                self.bytes_left -= len(piece)
            self._chunk(piece)
        self._count(seq)


def _each_piece(prefix, payload):
    first = True
    for c in payload.chunks():
        yield (prefix + c) if first else c
        first = False
    yield b"\n"


def serve(handler, pod, query, flush_interval):
    """Answers a log request; returns the HTTP status sent."""
    server = handler.sim
    with server.cluster.lock:
        opts = LogOptions(pod, query)  # raises BadRequest
    inst, conn = opts.instance, handler.conn
    tl = inst.timeline
    c = opts.container
    clock = server.clock
    with tl.lock:
        now = time.time_ns()
        stamp_now = clock.stamp(now)
        avail = tl.count_at(now)
        first = 1
        since = None
        if opts.since_seconds is not None:
            since = stamp_now - opts.since_seconds * NS
        elif opts.since_time is not None:
            since = opts.since_time
        if since is not None and tl.monotonic:
            first = tl.first_at_or_after(since, avail)
        if opts.tail is not None:
            first = max(first, avail - opts.tail + 1)
        # A request that does not follow answers with the log as it stood when it came: lines
        # written while it is being answered are not part of it (tailLines=0 stays empty).
        until = None if opts.follow else avail
    rec = {"id": handler.request_record["id"], "namespace": pod.namespace, "pod": pod.name,
           "container": c.name, "previous": opts.previous, "instance": inst.number, "follow": opts.follow,
           "timestamps": opts.timestamps, "query": handler.query_string, "startNs": now,
           "endNs": None, "firstSeq": None, "lastSeq": None, "lines": 0, "bytes": 0,
           "partialSeq": None, "end": "open"}
    server.records.new_stream(rec)
    st = StreamState(conn, opts, rec, flush_interval, since)
    server.stream_started(st)
    nxt = first
    end = "complete"
    last_write = 0.0
    token = getattr(handler, "bearer", None)
    auth = server.auth
    try:
        # Inside the try: a client that hangs up before the head is out still ends the record
        # (as "clientGone"), instead of leaving it open for ever.
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.send_header("Cache-Control", "no-cache, private")
        handler.end_headers()
        handler.wfile.flush()
        server.records.request_answered(handler.request_record, 200)
        while True:
            if conn.dropping:
                raise _Stop("dropped")
            if st.close_requested:
                raise _Stop("closedByControl")
            expires = None
            if token is not None and auth.cut_mode and opts.follow:
                rec_tok = auth.check_token(token)
                if rec_tok is None:
                    raise _Stop("tokenExpired")
                expires = rec_tok["expiresNs"]
            with tl.lock:
                now = time.time_ns()
                avail = tl.count_at(now) if until is None else until
                pause = last_write + flush_interval - time.monotonic() if opts.follow else 0.0
                if avail >= nxt and pause <= 0:
                    times = tl.times(nxt, avail)
                    wait = None
                elif avail < nxt and (not opts.follow or tl.finite):
                    break
                else:
                    # Sleep until the next line is due (or a control wakes us),
                    # but no longer than the idle check and no sooner than the
                    # flush interval allows.
                    wake = tl.next_wake(nxt) if avail < nxt else now
                    wait = IDLE_CHECK_S if wake is None else min(IDLE_CHECK_S, (wake - now) / NS)
                    if expires is not None:
                        wait = min(wait, (expires - now) / NS + 0.001)
                    wait = max(wait, pause, 0.0)
                    tl.changed.wait(wait)
            if wait is not None:
                if wait >= IDLE_CHECK_S and conn.peer_gone():
                    raise _Stop("clientGone")
                continue
            st.send_lines(nxt, avail, times)
            last_write = time.monotonic()
            nxt = avail + 1
            if not opts.follow:
                break
        conn.end_chunks()
    except _Stop as s:
        end = s.end
        if end in ("closeAfter", "closedByControl", "limitBytes") or (end == "tokenExpired"
                                                                     and auth.cut_mode != "drop"):
            conn.end_chunks()
        else:
            conn.abort()
    except OSError:
        end = "dropped" if conn.dropping else "clientGone"
        conn.abort()
    finally:
        server.stream_finished(st)
        rec["end"] = end
        rec["endNs"] = time.time_ns()
        server.records.stream_ended(rec)
    return 200
