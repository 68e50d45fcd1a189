"""GET .../pods?watch=true (and namespaces): newline-delimited JSON events
{"type": ADDED|MODIFIED|DELETED|BOOKMARK|ERROR, "object": ...}, one chunk
each, like the API server's watch cache."""

import json
import time

from .cluster import Expired
from .logstream import BadRequest
from .timeline import NS

IDLE_CHECK_S = 5.0
TOO_LARGE_WAIT_S = 3.0


def query_bool(q, name):
    """The API server's query booleans: absent, "0" and "false" (any case)
    are false; anything else, even empty, is true."""
    v = q.get(name)
    if not v:
        return False
    return not (v[0] == "0" or v[0].lower() == "false")


def _status(code, reason, message, details=None):
    st = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure", "message": message,
          "reason": reason}
    if details is not None:
        st["details"] = details
    st["code"] = code
    return st


def _bookmark(kind, rv):
    obj = {"kind": kind, "apiVersion": "v1", "metadata": {"resourceVersion": str(rv), "creationTimestamp": None}}
    if kind == "Pod":
        obj["spec"] = {"containers": None}
        obj["status"] = {}
    return json.dumps({"type": "BOOKMARK", "object": obj}, separators=(",", ":")).encode() + b"\n"


class _Stop(Exception):
    def __init__(self, end):
        self.end = end


def serve(h, kind, objects, match, table):
    """kind: "Pod" or "Namespace"; objects(): the matching objects now
    (lock held); match(obj): whether an object passes the request's
    namespace and selectors; table(obj, first) -> a Table or None."""
    server = h.sim
    cluster = server.cluster
    q = h.query
    rv_param = (q.get("resourceVersion") or [""])[0]
    bookmarks = query_bool(q, "allowWatchBookmarks")
    timeout = None
    if q.get("timeoutSeconds"):
        v = q["timeoutSeconds"][0]
        if not v.lstrip("-").isdigit():
            raise BadRequest('strconv.ParseInt: parsing "%s": invalid syntax' % v)
        timeout = int(v)
    start = None
    if rv_param not in ("", "0"):
        if not rv_param.isdigit():
            raise BadRequest('resourceVersion: Invalid value: "%s": strconv.ParseUint: parsing "%s": invalid syntax'
                             % (rv_param, rv_param))
        start = int(rv_param)
    error = None
    with cluster.lock:
        cluster.advance()
        if start is not None and start > cluster.rv:
            # The watch cache waits a little for a resourceVersion it has not reached.
            deadline = time.monotonic() + TOO_LARGE_WAIT_S
            while start > cluster.rv and time.monotonic() < deadline:
                cluster.changed.wait(deadline - time.monotonic())
            if start > cluster.rv:
                h.send_json(504, _status(504, "Timeout", "Too large resource version: %d, current: %d"
                                         % (start, cluster.rv),
                                         {"causes": [{"reason": "ResourceVersionTooLarge",
                                                      "message": "Too large resource version"}],
                                          "retryAfterSeconds": 1}))
                return
        initial = []
        if start is None:
            initial = list(objects())
            cursor = cluster.rv
        else:
            cursor = start
            try:
                cluster.events_after(start)
            except Expired as e:
                error = _status(410, "Expired", str(e))
    rec = server.records.new_watch({"id": h.request_record["id"], "path": h.path_only, "query": h.query_string,
                                    "startNs": time.time_ns(), "endNs": None, "events": 0, "bookmarks": 0,
                                    "resourceVersion": cursor, "end": "open"})
    conn = h.conn
    h.send_response(200)
    h.send_header("Content-Type", "application/json")
    h.send_header("Transfer-Encoding", "chunked")
    h.send_header("Cache-Control", "no-cache, private")
    h.end_headers()
    h.wfile.flush()
    server.records.request_answered(h.request_record, 200)
    state = {"first": True}
    token = getattr(h, "bearer", None)
    auth = server.auth

    def send(ev_type, obj, raw=None):
        if table is not None and ev_type in ("ADDED", "MODIFIED", "DELETED"):
            obj = table(obj, state["first"])
            state["first"] = False
            raw = None
        if raw is None:
            raw = json.dumps({"type": ev_type, "object": obj}, separators=(",", ":")).encode() + b"\n"
        conn.send_chunk(raw)
        rec["events"] += 1

    end = "timeout"
    try:
        if error is not None:
            send("ERROR", error)
            raise _Stop("expired")
        for obj in initial:
            send("ADDED", obj)
        now = time.monotonic()
        deadline = None if timeout is None or timeout <= 0 else now + timeout
        next_bm = now + cluster.bookmark_seconds if bookmarks else None
        while True:
            if conn.dropping:
                raise _Stop("dropped")
            if rec.get("closeRequested"):
                raise _Stop("closedByControl")
            expires = None
            if token is not None and auth.cut_mode:
                t = auth.check_token(token)
                if t is None:
                    raise _Stop("tokenExpired")
                expires = t["expiresNs"]
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                break
            with cluster.lock:
                try:
                    evs = cluster.events_after(cursor)
                except Expired as e:
                    evs, error = None, _status(410, "Expired", str(e))
                if evs == []:
                    waits = [IDLE_CHECK_S]
                    if deadline is not None:
                        waits.append(deadline - now)
                    if next_bm is not None:
                        waits.append(next_bm - now)
                    if expires is not None:
                        waits.append((expires - time.time_ns()) / NS + 0.001)
                    wait = max(0.0, min(waits))
                    cluster.changed.wait(wait)
                    evs = cluster.events_after(cursor) if cursor >= cluster.compacted_rv else None
                    if evs is None:
                        error = _status(410, "Expired", "too old resource version: %d (%d)"
                                        % (cursor, cluster.compacted_rv))
                bm_rv = cluster.rv
            if evs is None:
                send("ERROR", error)
                raise _Stop("expired")
            for ev in evs:
                cursor = ev.rv
                if match is None:
                    send(ev.type, ev.obj, None if table is not None else ev.encoded())
                    continue
                new = match(ev.obj)
                old = ev.type == "MODIFIED" and ev.prev is not None and match(ev.prev)
                if ev.type == "MODIFIED":
                    kind_out = "MODIFIED" if new and old else "ADDED" if new else "DELETED" if old else None
                else:
                    kind_out = ev.type if new else None
                if kind_out is not None:
                    send(kind_out, ev.obj)
            rec["resourceVersion"] = cursor
            now = time.monotonic()
            if next_bm is not None and now >= next_bm:
                if not evs:
                    cursor = max(cursor, bm_rv)
                conn.send_chunk(_bookmark(kind, cursor))
                rec["bookmarks"] += 1
                next_bm = now + cluster.bookmark_seconds
            if not evs and (deadline is None or time.monotonic() < deadline) and conn.peer_gone():
                raise _Stop("clientGone")
        conn.end_chunks()
    except _Stop as s:
        end = s.end
        if end == "dropped" or (end == "tokenExpired" and auth.cut_mode == "drop"):
            conn.abort()
        elif end != "clientGone":
            conn.end_chunks()
        else:
            conn.abort()
    except OSError:
        end = "dropped" if conn.dropping else "clientGone"
        conn.abort()
    finally:
        rec["end"] = end
        rec["endNs"] = time.time_ns()
        server.records.watch_ended(rec)
