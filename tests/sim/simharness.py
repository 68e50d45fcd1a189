"""Starts the simulated cluster for a test and talks to it over raw HTTPS,
so tests see chunk boundaries, terminators and dropped connections."""

import json
import os
import re
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from urllib.parse import urlencode

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SIM = os.path.join(ROOT, "tools", "sim-cluster", "sim_cluster.py")
SCENARIOS = os.path.join(ROOT, "tools", "sim-cluster", "scenarios")
sys.path.insert(0, os.path.join(ROOT, "tools", "sim-cluster"))

SEQ_RE = re.compile(rb"([^\s/\[\]\"]+)/([^\s/\[\]\"]+)( prev)? seq=(\d+)")
# The same with the instance suffix of a container restarted during the run.
RUN_SEQ_RE = re.compile(rb"([^\s/\[\]\"]+)/([^\s/\[\]\"]+)( prev)? seq=(\d+)(?: run=(\d+))?")
TS_RE = re.compile(rb"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z) ")

# One CA for the whole run: certificate creation is the slowest part of start-up.
_CERT_CACHE = tempfile.mkdtemp(prefix="sim-certs-")


class Response:
    def __init__(self, status, headers, body, chunks, complete):
        self.status, self.headers, self.body = status, headers, body
        self.chunks, self.complete = chunks, complete

    def json(self):
        return json.loads(self.body)

    def lines(self):
        return self.body.split(b"\n")[:-1]


class Sim:
    """A running server; `with Sim(scenario) as sim:`.  `scenario` is a file
    name in tools/sim-cluster/scenarios or a dict."""

    def __init__(self, scenario="basic.json", extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="sim-test-")
        for f in os.listdir(_CERT_CACHE):
            shutil.copy(os.path.join(_CERT_CACHE, f), self.dir)
        if isinstance(scenario, dict):
            path = os.path.join(self.dir, "scenario.json")
            with open(path, "w") as f:
                json.dump(scenario, f)
        else:
            path = os.path.join(SCENARIOS, scenario)
        self.proc = subprocess.Popen([sys.executable, SIM, "--scenario", path, "--state-dir", self.dir,
                                      "--exit-on-stdin-eof", *extra_args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        r, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline().decode() if r else ""
        if not line.startswith("READY "):
            self.proc.kill()
            raise RuntimeError("no READY line: %r %s" % (line, self.proc.stderr.read().decode()[-2000:]))
        self.ready = dict(kv.split("=", 1) for kv in line.split()[1:])
        self.port = int(self.ready["port"])
        self.info_file = json.load(open(os.path.join(self.dir, "info.json")))
        self.token = self.info_file["token"]
        if not os.listdir(_CERT_CACHE):
            for f in ("ca.crt", "ca.key", "server.crt", "server.key", "client.crt", "client.key"):
                shutil.copy(os.path.join(self.dir, f), _CERT_CACHE)
        self.ctx = ssl.create_default_context(cafile=self.ready["ca"])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def kubeconfig(self, variant="token"):
        return self.info_file["kubeconfigs"][variant]

    # ---- HTTP ----

    def connect(self, client_cert=False, port=None):
        ctx = self.ctx
        if client_cert:
            ctx = ssl.create_default_context(cafile=self.ready["ca"])
            ctx.load_cert_chain(os.path.join(self.dir, "client.crt"), os.path.join(self.dir, "client.key"))
        raw = socket.create_connection(("127.0.0.1", port or self.port), timeout=10)
        return ctx.wrap_socket(raw, server_hostname="127.0.0.1")

    def request(self, path, query=None, method="GET", headers=None, auth="token", body=b"",
                duration=None, client_cert=False, timeout=10):
        """Sends one request on a new connection.  With `duration`, reads a
        streamed body for that many seconds and then hangs up."""
        if query:
            path = path + "?" + (query if isinstance(query, str) else urlencode(query))
        h = {"Host": "127.0.0.1:%d" % self.port, "Accept": "application/json", "Connection": "close"}
        if auth == "token":
            h["Authorization"] = "Bearer " + self.token
        elif auth:
            h["Authorization"] = auth
        h.update(headers or {})
        if body:
            h["Content-Length"] = str(len(body))
        s = self.connect(client_cert)
        s.settimeout(timeout)
        try:
            s.sendall(("%s %s HTTP/1.1\r\n" % (method, path)).encode()
                      + "".join("%s: %s\r\n" % kv for kv in h.items()).encode() + b"\r\n" + body)
            return _read_response(s, duration)
        finally:
            s.close()

    def control(self, path, method="POST", body=None, **query):
        r = self.request(path, query or None, method=method, auth=None,
                         body=json.dumps(body).encode() if body is not None else b"")
        if r.status != 200:
            raise AssertionError("%s -> %d %s" % (path, r.status, r.body[:300]))
        return r.json() if r.headers.get("content-type", "").startswith("application/json") else r.body

    def info(self):
        return self.control("/sim/info", method="GET")

    def container_info(self, pod, container, namespace=None):
        for c in self.info()["containers"]:
            if c["pod"] == pod and c["container"] == container and namespace in (None, c["namespace"]):
                return c
        raise AssertionError("no container %s/%s in /sim/info" % (pod, container))

    def stream(self, path, query=None, headers=None, auth="token"):
        """Opens a request and returns a Stream for reading its chunks as they come."""
        if query:
            path = path + "?" + (query if isinstance(query, str) else urlencode(query))
        h = {"Host": "127.0.0.1:%d" % self.port, "Accept": "application/json"}
        if auth == "token":
            h["Authorization"] = "Bearer " + self.token
        elif auth:
            h["Authorization"] = auth
        h.update(headers or {})
        s = self.connect()
        s.sendall(("GET %s HTTP/1.1\r\n" % path).encode()
                  + "".join("%s: %s\r\n" % kv for kv in h.items()).encode() + b"\r\n")
        return Stream(s)

    def log(self, pod, namespace="default", duration=None, **params):
        q = {k: ("true" if v is True else "false" if v is False else v) for k, v in params.items()}
        return self.request("/api/v1/namespaces/%s/pods/%s/log" % (namespace, pod), q, duration=duration)


class _Reader:
    def __init__(self, sock, deadline):
        self.s, self.buf, self.deadline = sock, b"", deadline

    def fill(self):
        if self.deadline is not None:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            self.s.settimeout(left)
        try:
            d = self.s.recv(1 << 20)
        except socket.timeout:
            raise TimeoutError
        except (ssl.SSLError, ConnectionError):
            d = b""
        if not d:
            raise EOFError
        self.buf += d

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        l, self.buf = self.buf.split(b"\r\n", 1)
        return l

    def exact(self, n):
        while len(self.buf) < n:
            self.fill()
        d, self.buf = self.buf[:n], self.buf[n:]
        return d


class Stream:
    """A chunked response read as it arrives."""

    def __init__(self, sock):
        self.rd = _Reader(sock, None)
        self.sock = sock
        self.status = int(self.rd.line().split()[1])
        self.headers = {}
        while True:
            l = self.rd.line()
            if not l:
                break
            k, _, v = l.decode().partition(":")
            self.headers[k.strip().lower()] = v.strip()
        self.complete = False
        self.eof = False

    def chunk(self, timeout=10):
        """The next chunk; None at the end of the body (see `complete`) or
        when the connection ends; TimeoutError when nothing came in time."""
        if self.complete or self.eof:
            return None
        self.rd.deadline = time.monotonic() + timeout
        try:
            size = int(self.rd.line().split(b";")[0], 16)
            if size == 0:
                self.rd.line()
                self.complete = True
                return None
            d = self.rd.exact(size)
            self.rd.exact(2)
            return d
        except EOFError:
            self.eof = True
            return None

    def events(self, n=None, timeout=10, until=None):
        """Watch events (parsed JSON) until n events, until(event) is true,
        the end of the body, or the timeout (which raises)."""
        out, buf = [], b""
        deadline = time.monotonic() + timeout
        while n is None or len(out) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("watch: %d events so far: %s" % (len(out), [e["type"] for e in out]))
            c = self.chunk(left)
            if c is None:
                break
            buf += c
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                ev = json.loads(line)
                out.append(ev)
                if until is not None and until(ev):
                    return out
        return out

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def wait_until(fn, timeout=15, step=0.05, what="condition"):
    """Polls fn() until it returns something true; returns it."""
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(step)


def stamp_ns(line):
    """The time stamp of a line (with timestamps=true) as integer nanoseconds."""
    import calendar
    m = TS_RE.match(line)
    text = m.group(1).decode()
    return calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")) * 10**9 + int(text[20:29])


def _read_response(sock, duration):
    rd = _Reader(sock, None if duration is None else time.monotonic() + duration)
    status_line = rd.line()
    status = int(status_line.split()[1])
    headers = {}
    while True:
        l = rd.line()
        if not l:
            break
        k, _, v = l.decode().partition(":")
        headers[k.strip().lower()] = v.strip()
    chunks, complete = [], False
    try:
        if headers.get("transfer-encoding") == "chunked":
            while True:
                size = int(rd.line().split(b";")[0], 16)
                if size == 0:
                    rd.line()
                    complete = True
                    break
                chunks.append(rd.exact(size))
                rd.exact(2)
        else:
            chunks.append(rd.exact(int(headers.get("content-length", 0))))
            complete = True
    except (TimeoutError, EOFError):
        if rd.buf and headers.get("transfer-encoding") == "chunked":
            # Bytes of a chunk that never completed.
            line, _, rest = rd.buf.partition(b"\r\n")
            chunks.append(rest)
    return Response(status, headers, b"".join(chunks), chunks, complete)


def seqs(lines):
    """The sequence numbers of lines, in order."""
    out = []
    for l in lines:
        m = SEQ_RE.search(l)
        assert m, "line without a sequence tag: %r" % l[:200]
        out.append(int(m.group(4)))
    return out


def kubectl(sim, *args, variant="token", timeout=20):
    env = dict(os.environ, KUBECONFIG=sim.kubeconfig(variant), HOME=sim.dir)
    for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"):
        env.pop(k, None)
    env["NO_PROXY"] = "127.0.0.1"
    return subprocess.run(["timeout", str(timeout), "kubectl", *args], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
