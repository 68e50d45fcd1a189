"""The HTTPS listener, connections, authentication and the API routes."""

import base64
import errno
import http.server
import json
import select
import socket
import ssl
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

from . import api, control, logstream
from .records import Records

UNAUTHORIZED = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                "message": "Unauthorized", "reason": "Unauthorized", "code": 401}


def status_body(code, reason, message, details=None):
    st = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure", "message": message,
          "reason": reason}
    if details is not None:
        st["details"] = details
    st["code"] = code
    return st


class Conn:
    """One accepted TCP connection (TLS on top once the handshake is done)."""

    def __init__(self, raw, peer):
        self.raw, self.peer = raw, peer
        # wrap_socket() takes the descriptor away from `raw`; `ctl` is a
        # duplicate kept for shutdown, linger and readiness checks, which act
        # on the connection itself whatever descriptor names it.
        self.ctl = raw.dup()
        self.tls = None
        self.dropping = False
        self.lock = threading.Lock()

    def send_chunk(self, data):
        if data:
            self.tls.sendall(b"%x\r\n%s\r\n" % (len(data), data))

    def end_chunks(self):
        try:
            self.tls.sendall(b"0\r\n\r\n")
        except OSError:
            pass

    def abort(self):
        """Closes the connection at once, with no TLS close_notify."""
        with self.lock:
            self.dropping = True
            try:
                self.ctl.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                self.ctl.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def peer_gone(self):
        """While we only write, anything readable means the client closed."""
        try:
            r, _, _ = select.select([self.ctl], [], [], 0)
            if not r:
                return False
            self.tls.settimeout(0.2)
            try:
                return self.tls.recv(1) == b""
            finally:
                self.tls.settimeout(300)
        except ssl.SSLWantReadError:
            return False
        except (OSError, ValueError):
            return True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sim-apiserver"
    sys_version = ""

    def __init__(self, conn, sim):
        self.conn, self.sim = conn, sim
        super().__init__(conn.tls, conn.peer, sim)

    def log_message(self, fmt, *args):
        if self.sim.verbose:
            sys.stderr.write("sim-cluster: %s\n" % (fmt % args))

    def send_json(self, code, obj, content_type="application/json", extra_headers=None):
        body = json.dumps(obj, separators=(",", ":")).encode()
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-cache, private")
        for k, v in (extra_headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
        if getattr(self, "request_record", None) is not None:
            self.sim.records.request_answered(self.request_record, code)

    def send_status(self, code, reason, message, details=None):
        self.send_json(code, status_body(code, reason, message, details))

    def authenticate(self):
        """Returns {"method", "user"} (and "tokenKind" for tokens) or None."""
        auth = self.sim.auth
        h = self.headers.get("Authorization", "")
        if h.startswith("Bearer "):
            tok = h[7:].strip()
            rec = auth.check_token(tok)
            if rec is None:
                return None
            self.bearer = tok
            return {"method": "token", "user": "sim-token-user", "tokenKind": rec["kind"]}
        if h.startswith("Basic "):
            try:
                user, _, pw = base64.b64decode(h[6:].strip()).decode().partition(":")
            except ValueError:
                return None
            if user == auth.username and pw == auth.password:
                return {"method": "basic", "user": user}
            return None
        if h:
            return None
        cert = self.conn.tls.getpeercert()
        if cert:
            cn = [v for rdn in cert.get("subject", ()) for k, v in rdn if k == "commonName"]
            return {"method": "clientCertificate", "user": cn[0] if cn else ""}
        return None

    def dispatch(self):
        self.request_record = None
        self.bearer = None
        parts = urlsplit(self.path)
        self.path_only, self.query_string = parts.path, parts.query
        self.query = parse_qs(parts.query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(length) if length else b""
        if self.path_only == "/sim" or self.path_only.startswith("/sim/"):
            control.handle(self)
            return
        auth = self.authenticate()
        self.request_record = self.sim.records.new_request(
            self.command, self.path_only, self.query_string, self.headers.items(), auth, self.conn.peer[1])
        if auth is None:
            self.send_json(401, UNAUTHORIZED)
            return
        if self.sim.api_hang.is_set():
            # Read the request, never answer; ends when the connection is dropped.
            while self.sim.api_hang.is_set() and not self.conn.dropping and not self.sim.stopping:
                time.sleep(0.2)
            self.close_connection = True
            return
        try:
            api.route(self)
        except logstream.BadRequest as e:
            self.send_status(e.code, e.reason, str(e))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = dispatch


class SimServer:
    def __init__(self, scenario, cluster, auth, rules, state_dir, ssl_ctx, host="127.0.0.1", port=0,
                 flush_interval=0.05, verbose=False):
        self.scenario, self.state_dir, self.ssl_ctx = scenario, state_dir, ssl_ctx
        self.cluster, self.clock, self.auth, self.respond = cluster, cluster.clock, auth, rules
        self.host, self.flush_interval, self.verbose = host, flush_interval, verbose
        self.records = Records(state_dir)
        self.api_hang = threading.Event()
        self.stopping = False
        self.lock = threading.Lock()
        self.conns = set()
        self.streams = set()
        self.held = []           # sockets of the hanging listener
        self.listener = self._bind(port)
        self.port = self.listener.getsockname()[1]
        self.hang_listener = self._bind(0)
        self.hang_port = self.hang_listener.getsockname()[1]
        self.listener_gen = 0

    # ---- listeners ----

    @staticmethod
    def _close_listener(s):
        # shutdown() wakes a thread blocked in accept(); close() alone does not.
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            s.close()
        except OSError:
            pass

    def _bind(self, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, port))
        s.listen(512)
        return s

    def start(self):
        self.cluster.start()
        threading.Thread(target=self._accept_loop, args=(self.listener,), name="accept", daemon=True).start()
        threading.Thread(target=self._hang_loop, name="hang-accept", daemon=True).start()

    def _accept_loop(self, lsock):
        while not self.stopping:
            try:
                raw, peer = lsock.accept()
            except OSError as e:
                if e.errno in (errno.EMFILE, errno.ENFILE):
                    time.sleep(0.1)
                    continue
                return  # listener closed
            threading.Thread(target=self._serve_conn, args=(raw, peer), name="conn", daemon=True).start()

    def _hang_loop(self):
        """Accepts connections and never answers them."""
        while not self.stopping:
            try:
                raw, _ = self.hang_listener.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(raw)

    def _serve_conn(self, raw, peer):
        conn = Conn(raw, peer)
        with self.lock:
            if self.stopping:
                raw.close()
                return
            self.conns.add(conn)
        try:
            raw.settimeout(30)
            conn.tls = self.ssl_ctx.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
            conn.tls.do_handshake()
            conn.tls.settimeout(300)
            Handler(conn, self)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            with self.lock:
                self.conns.discard(conn)
            for s in (conn.tls, raw, conn.ctl):
                try:
                    if s is not None:
                        s.close()
                except OSError:
                    pass

    # ---- streams ----

    def stream_started(self, st):
        with self.lock:
            self.streams.add(st)

    def stream_finished(self, st):
        with self.lock:
            self.streams.discard(st)

    def wake_streams(self, streams):
        for tl in {st.opts.instance.timeline for st in streams}:
            with tl.lock:
                tl.changed.notify_all()

    # ---- controls ----

    def drop_connections(self, exclude=None):
        with self.lock:
            conns = [c for c in self.conns if c is not exclude]
            streams = list(self.streams)
        for c in conns:
            c.abort()
        self.wake_streams(streams)
        with self.cluster.lock:
            self.cluster.changed.notify_all()
        return len(conns)

    def close_streams(self, match):
        with self.lock:
            chosen = [st for st in self.streams if match(st.rec)]
        for st in chosen:
            st.close_requested = True
        self.wake_streams(chosen)
        return len(chosen)

    def close_watches(self):
        recs = self.records.open_watches()
        for r in recs:
            r["closeRequested"] = True
        with self.cluster.lock:
            self.cluster.changed.notify_all()
        return len(recs)

    def restart_listener(self, down_seconds, exclude=None):
        """Closes the listener and every connection, stays away for a while
        (connections are refused), then listens on the same port again."""
        self._close_listener(self.listener)
        self.drop_connections(exclude)
        time.sleep(down_seconds)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.listener = self._bind(self.port)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.listener_gen += 1
        threading.Thread(target=self._accept_loop, args=(self.listener,), name="accept", daemon=True).start()

    def shutdown(self):
        self.stopping = True
        self.cluster.stop()
        for s in (self.listener, self.hang_listener):
            self._close_listener(s)
        self.drop_connections()
        with self.lock:
            for s in self.held:
                try:
                    s.close()
                except OSError:
                    pass
        self.records.close()
