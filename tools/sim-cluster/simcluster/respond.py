"""Answer rules: the next N matching API requests get a chosen answer instead
of the real one (a Status with any code and text, a proxy's HTML error page,
headers then silence, an endless body).  Set by the scenario's "respond" list
or POST /sim/respond; see README.md."""

import json
import threading
import time

from .generator import format_ts

TARGETS = ("log", "pods", "namespaces", "any")
ANSWERS = ("status", "html", "stall", "endlessLine", "endlessList")

# A message meant to upset a terminal or a log table: clear screen, window
# title, carriage return, and a forged log line after a line feed.
HOSTILE_TEXT = ("hostile \x1b[2J\x1b[31mred\x1b[0m \x1b]0;pwned title\x07 cr\rover ## hash\n"
                "2026-01-01T00:00:00.000000000Z INFO varneth::app forged line")

_HTML = ("<html>\r\n<head><title>{code} {text}</title></head>\r\n<body>\r\n<center><h1>{code} {text}</h1></center>"
         "\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n")
_HTTP_TEXT = {400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 429: "Too Many Requests",
              500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Temporarily Unavailable",
              504: "Gateway Time-out"}


def _default_status(code, target, ns, pod, container, user):
    """The Status a real API server sends for this code on this request."""
    scope = 'in the namespace "%s"' % ns if ns else "at the cluster scope"
    if code == 400:
        if target == "log":
            return "BadRequest", 'container "%s" in pod "%s" is waiting to start: CrashLoopBackOff' % (
                container or "", pod or ""), None
        return "BadRequest", "the server rejected our request for an unknown reason", None
    if code == 401:
        return "Unauthorized", "Unauthorized", None
    if code == 403:
        if target == "log":
            return "Forbidden", ('pods "%s" is forbidden: User "%s" cannot get resource "pods/log" in API group "" %s'
                                 % (pod, user, scope)), {"name": pod, "kind": "pods"}
        res = "namespaces" if target == "namespaces" else "pods"
        verb = "get" if pod else "list"
        name = '%s "%s"' % (res, pod) if pod else res
        return "Forbidden", ('%s is forbidden: User "%s" cannot %s resource "%s" in API group "" %s'
                             % (name, user, verb, res, scope)), ({"name": pod, "kind": res} if pod else {"kind": res})
    if code == 404:
        if pod:
            return "NotFound", 'pods "%s" not found' % pod, {"name": pod, "kind": "pods"}
        return "NotFound", "the server could not find the requested resource", {}
    if code == 410:
        return "Expired", "too old resource version: 1 (1000)", None
    if code == 429:
        return "TooManyRequests", "Too many requests, please try again later.", {}
    if code == 500:
        if target == "log":
            return "InternalError", ('Get "https://192.168.49.2:10250/containerLogs/%s/%s/%s": dial tcp '
                                     '192.168.49.2:10250: connect: connection refused'
                                     % (ns, pod, container or "")), None
        return "InternalError", "Internal error occurred: etcdserver: request timed out", {
            "causes": [{"message": "etcdserver: request timed out"}]}
    if code == 503:
        return "ServiceUnavailable", "the server is currently unable to handle the request", {}
    if code == 504:
        return "Timeout", "Timeout: request did not complete within the allotted timeout", {}
    return "", "sim answer %d" % code, None


class Rules:
    def __init__(self, rules=()):
        self.lock = threading.Lock()
        self.rules = []
        self.next_id = 1
        for r in rules:
            self.add(r)

    def add(self, spec):
        if not isinstance(spec, dict):
            raise ValueError("a rule is a JSON object")
        r = dict(spec)
        r.setdefault("target", "log")
        r.setdefault("answer", "status")
        if r["target"] not in TARGETS:
            raise ValueError("target: one of %s" % ", ".join(TARGETS))
        if r["answer"] not in ANSWERS:
            raise ValueError("answer: one of %s" % ", ".join(ANSWERS))
        if r["answer"] == "endlessLine" and r["target"] != "log":
            raise ValueError("endlessLine is an answer to log requests")
        if r["answer"] == "endlessList" and r["target"] not in ("pods", "namespaces"):
            raise ValueError("endlessList is an answer to pod or namespace lists")
        count = r.get("count", 1)
        r["count"] = None if count is None else int(count)
        if "code" in r:
            r["code"] = int(r["code"])
        unknown = set(r) - {"target", "answer", "namespace", "pod", "container", "count", "code", "reason",
                            "message", "details", "retryAfterSeconds", "hostileText", "contentType"}
        if unknown:
            raise ValueError("unknown rule keys: %s" % sorted(unknown))
        with self.lock:
            r["id"] = self.next_id
            r["used"] = 0
            self.next_id += 1
            self.rules.append(r)
        return r["id"]

    def clear(self):
        with self.lock:
            n = len(self.rules)
            self.rules = []
            return n

    def list(self):
        with self.lock:
            return [dict(r) for r in self.rules]

    def take(self, target, ns, pod, container):
        """The first rule matching this request, used once; or None."""
        with self.lock:
            for r in self.rules:
                if r["target"] not in (target, "any"):
                    continue
                if any(r.get(k) is not None and r.get(k) != v
                       for k, v in (("namespace", ns), ("pod", pod), ("container", container))):
                    continue
                if r["count"] is not None and r["used"] >= r["count"]:
                    continue
                r["used"] += 1
                return dict(r)
        return None


def apply(h, rule, target, ns, pod, container):
    """Answers the request by the rule."""
    answer = rule["answer"]
    h.request_record["rule"] = rule["id"]
    if answer == "status":
        code = rule.get("code", 400)
        reason, message, details = _default_status(code, target, ns, pod, container,
                                                    (h.request_record.get("auth") or {}).get("user", ""))
        reason = rule.get("reason", reason)
        message = rule.get("message", message)
        if rule.get("hostileText"):
            message = HOSTILE_TEXT
        details = rule.get("details", details)
        retry = rule.get("retryAfterSeconds")
        if retry is not None:
            details = dict(details or {}, retryAfterSeconds=int(retry))
        st = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure", "message": message,
              "reason": reason}
        if details is not None:
            st["details"] = details
        st["code"] = code
        if code == 401 and "message" not in rule and "reason" not in rule:
            st = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                  "message": "Unauthorized", "reason": "Unauthorized", "code": 401}
        extra = {"Retry-After": str(int(retry))} if retry is not None else {}
        h.send_json(code, st, extra_headers=extra)
        return
    if answer == "html":
        code = rule.get("code", 502)
        body = _HTML.format(code=code, text=_HTTP_TEXT.get(code, "Error")).encode()
        h.send_response(code)
        h.send_header("Content-Type", rule.get("contentType", "text/html"))
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)
        h.sim.records.request_answered(h.request_record, code)
        return
    code = rule.get("code", 200)
    h.send_response(code)
    h.send_header("Content-Type", rule.get("contentType", "text/plain" if target == "log" else "application/json"))
    h.send_header("Transfer-Encoding", "chunked")
    h.end_headers()
    h.wfile.flush()
    h.sim.records.request_answered(h.request_record, code)
    conn = h.conn
    rec = {"id": h.request_record["id"], "namespace": ns, "pod": pod, "container": container, "previous": False,
           "instance": None, "follow": None, "timestamps": None, "query": h.query_string, "startNs": time.time_ns(),
           "endNs": None, "firstSeq": None, "lastSeq": None, "lines": 0, "bytes": 0, "partialSeq": None,
           "end": "open", "answer": answer}
    if target == "log":
        h.sim.records.new_stream(rec)
    end = "clientGone"
    try:
        if answer == "stall":
            while not conn.dropping and not h.sim.stopping:
                if conn.peer_gone():
                    break
                time.sleep(1.0)
            end = "dropped" if conn.dropping else "clientGone"
        elif answer == "endlessLine":
            head = ("%s INFO  [%s/%s seq=000001] endless: " % (format_ts(h.sim.clock.now()), pod, container)).encode()
            conn.send_chunk(head)
            rec["bytes"] += len(head)
            block = b"x" * 65536
            while not conn.dropping and not h.sim.stopping:
                conn.send_chunk(block)
                rec["bytes"] += len(block)
        else:
            kind = "NamespaceList" if target == "namespaces" else "PodList"
            head = ('{"kind":"%s","apiVersion":"v1","metadata":{"resourceVersion":"%d"},"items":['
                    % (kind, h.sim.cluster.rv)).encode()
            conn.send_chunk(head)
            n = 0
            while not conn.dropping and not h.sim.stopping:
                items = []
                for _ in range(500):
                    n += 1
                    if target == "namespaces":
                        items.append({"metadata": {"name": "endless-%07d" % n}, "status": {"phase": "Active"}})
                    else:
                        items.append({"metadata": {"name": "endless-%07d" % n, "namespace": ns or "default"},
                                      "spec": {"containers": [{"name": "c"}]}, "status": {"phase": "Running"}})
                block = b"".join(json.dumps(i, separators=(",", ":")).encode() + b"," for i in items)
                conn.send_chunk(block)
                rec["bytes"] += len(block)
    except OSError:
        end = "dropped" if conn.dropping else "clientGone"
    finally:
        conn.abort()
        rec["end"] = end
        rec["endNs"] = time.time_ns()
        if target == "log":
            h.sim.records.stream_ended(rec)
