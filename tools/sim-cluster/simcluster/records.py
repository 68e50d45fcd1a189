"""What the server did: every API request and every log stream it served.

Kept in memory for the /sim endpoints and appended, one JSON object a line,
to requests.jsonl and sent.jsonl in the state directory."""

import json
import os
import threading
import time

_SECRET_HEADERS = {"authorization", "proxy-authorization", "cookie"}
_MAX_KEPT = 20000


class Records:
    def __init__(self, state_dir):
        self.lock = threading.Lock()
        self.requests = []
        self.streams = {}       # id -> record, open and finished
        self.watches = {}       # id -> record, open and finished
        self.next_id = 1
        self.req_file = open(os.path.join(state_dir, "requests.jsonl"), "a", encoding="utf-8")
        self.sent_file = open(os.path.join(state_dir, "sent.jsonl"), "a", encoding="utf-8")

    def new_request(self, method, path, query, header_pairs, auth, peer_port):
        """header_pairs: [(name, value)] in the order received; a repeated
        header appears once in "headers" with its values joined by ", "."""
        pairs = [[k, v] for k, v in header_pairs if k.lower() not in _SECRET_HEADERS]
        headers = {}
        for k, v in pairs:
            headers[k] = headers[k] + ", " + v if k in headers else v
        with self.lock:
            rec = {"id": self.next_id, "timeNs": time.time_ns(), "method": method, "path": path,
                   "query": query, "headers": headers, "headerList": pairs,
                   "auth": auth, "peerPort": peer_port, "status": None}
            self.next_id += 1
            self.requests.append(rec)
            if len(self.requests) > _MAX_KEPT:
                del self.requests[: len(self.requests) - _MAX_KEPT]
            return rec

    def request_answered(self, rec, status):
        rec["status"] = status
        line = json.dumps(rec) + "\n"
        with self.lock:
            self.req_file.write(line)
            self.req_file.flush()

    def new_stream(self, rec):
        with self.lock:
            self.streams[rec["id"]] = rec

    def stream_ended(self, rec):
        line = json.dumps(rec) + "\n"
        with self.lock:
            self.sent_file.write(line)
            self.sent_file.flush()
            if len(self.streams) > _MAX_KEPT:
                for k in list(self.streams)[: len(self.streams) - _MAX_KEPT]:
                    del self.streams[k]

    def new_watch(self, rec):
        with self.lock:
            self.watches[rec["id"]] = rec
            if len(self.watches) > _MAX_KEPT:
                for k in list(self.watches)[: len(self.watches) - _MAX_KEPT]:
                    del self.watches[k]
        return rec

    def watch_ended(self, rec):
        pass  # kept in memory only; /sim/watches shows it

    def list_watches(self):
        with self.lock:
            return [{k: v for k, v in r.items() if k != "closeRequested"} for r in self.watches.values()]

    def open_watches(self):
        with self.lock:
            return [r for r in self.watches.values() if r["end"] == "open"]

    def list_requests(self, since=0):
        with self.lock:
            return [r for r in self.requests if r["id"] > since]

    def list_streams(self, match):
        with self.lock:
            return [dict(r) for r in self.streams.values() if match(r)]

    def clear(self):
        with self.lock:
            self.requests.clear()
            self.streams = {k: v for k, v in self.streams.items() if v["end"] == "open"}
            self.watches = {k: v for k, v in self.watches.items() if v["end"] == "open"}

    def close(self):
        with self.lock:
            self.req_file.close()
            self.sent_file.close()
