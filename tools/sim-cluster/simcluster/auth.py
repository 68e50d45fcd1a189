"""Who may call the API: bearer tokens (fixed, issued with a lifetime, the
rotating token file, the exec plugin's), Basic credentials and client
certificates.  Token lifetimes run on the real clock (the API server's); the
skew of the server clock models a node, not the API server."""

import base64
import hashlib
import hmac
import json
import os
import secrets
import threading
import time

from .timeline import NS

EXEC_PREFIX = "sim-exec."
EXEC_SECRET = "exec-secret"
EXEC_CONFIG = "exec-plugin.json"
EXEC_RUNS = "exec-runs.jsonl"
TOKEN_FILE = "token"
CUT_MODES = {False: None, None: None, "off": None, True: "close", "close": "close", "drop": "drop"}


def rfc3339(ns):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(ns // NS))


def exec_mac(secret, payload):
    return hmac.new(secret, payload.encode(), hashlib.sha256).hexdigest()[:32]


def _write_atomic(path, data, mode=0o600):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(data)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


class Auth:
    def __init__(self, state_dir, spec, token, extra_tokens, username, password):
        self.lock = threading.Lock()
        self.state_dir = state_dir
        self.username, self.password = username, password
        self.main_token = token
        now = time.time_ns()
        life = spec.get("tokenLifetimeSeconds")
        # token -> {"kind", "expiresNs"}
        self.tokens = {token: {"kind": "static", "expiresNs": None if life is None else now + int(float(life) * NS)}}
        for t in extra_tokens:
            self.tokens[t] = {"kind": "static", "expiresNs": None}
        if spec.get("cutStreamsOnExpiry") not in CUT_MODES:
            raise ValueError("auth.cutStreamsOnExpiry: one of false, true, \"close\", \"drop\"")
        self.cut_mode = CUT_MODES[spec.get("cutStreamsOnExpiry")]
        tf = spec.get("tokenFile") or {}
        self.file_lifetime = tf.get("lifetimeSeconds")
        self.file_every = tf.get("rotateEverySeconds")
        self.file_grace = float(tf.get("graceSeconds", 0))
        self.file_rotations = 0
        self.file_path = os.path.join(state_dir, TOKEN_FILE)
        self.file_token = None
        self.rotate_file(grace=0, first=True)
        ex = spec.get("exec") or {}
        self.exec_provide_cluster_info = bool(ex.get("provideClusterInfo", False))
        self.exec_api_version = ex.get("apiVersion", "client.authentication.k8s.io/v1")
        self.exec_not_before = 0
        secret_path = os.path.join(state_dir, EXEC_SECRET)
        self.exec_secret = secrets.token_bytes(32)
        _write_atomic(secret_path, base64.b64encode(self.exec_secret).decode())
        self.exec_config = {"lifetimeSeconds": ex.get("lifetimeSeconds", 300),
                            "delaySeconds": ex.get("delaySeconds", 0),
                            "mode": ex.get("mode", "ok"), "answerApiVersion": ex.get("answerApiVersion"),
                            "notBeforeNs": 0}
        self.write_exec_config()
        open(os.path.join(state_dir, EXEC_RUNS), "a").close()

    # ---- issuing ----

    def issue(self, lifetime, kind="issued"):
        tok = "sim-%s-%s" % (kind, secrets.token_hex(12))
        exp = None if lifetime is None else time.time_ns() + int(float(lifetime) * NS)
        with self.lock:
            self.tokens[tok] = {"kind": kind, "expiresNs": exp}
        return tok, exp

    def rotate_file(self, grace=None, first=False):
        """Writes a new token to the token file (atomically); the old one
        stays valid for `grace` seconds more (0: refused at once)."""
        grace = self.file_grace if grace is None else float(grace)
        tok, exp = self.issue(self.file_lifetime, "file")
        old = self.file_token
        now = time.time_ns()
        with self.lock:
            if old is not None and old in self.tokens:
                cur = self.tokens[old]["expiresNs"]
                end = now + int(grace * NS)
                self.tokens[old]["expiresNs"] = end if cur is None else min(cur, end)
            self.file_token = tok
            if not first:
                self.file_rotations += 1
        _write_atomic(self.file_path, tok + "\n")
        return tok, exp, (now + int(grace * NS)) if old else None

    def expire(self, kind):
        """Every token of a kind ("static", "issued", "file", "exec", "all")
        is refused from now on."""
        now = time.time_ns()
        n = 0
        with self.lock:
            for rec in self.tokens.values():
                if kind in ("all", rec["kind"]):
                    rec["expiresNs"] = now if rec["expiresNs"] is None else min(rec["expiresNs"], now)
                    n += 1
            if kind in ("all", "exec"):
                self.exec_not_before = now
                self.exec_config["notBeforeNs"] = now
        if kind in ("all", "exec"):
            self.write_exec_config()
        return n

    def write_exec_config(self):
        _write_atomic(os.path.join(self.state_dir, EXEC_CONFIG), json.dumps(self.exec_config, indent=2) + "\n")

    def set_exec_config(self, changes):
        allowed = {"lifetimeSeconds", "delaySeconds", "mode", "answerApiVersion"}
        bad = set(changes) - allowed
        if bad:
            raise ValueError("unknown exec plugin settings %s; known: %s" % (sorted(bad), sorted(allowed)))
        if "mode" in changes and changes["mode"] not in ("ok", "fail", "garbage"):
            raise ValueError('mode: one of "ok", "fail", "garbage"')
        with self.lock:
            self.exec_config.update(changes)
        self.write_exec_config()
        return dict(self.exec_config)

    def exec_runs(self):
        out = []
        with open(os.path.join(self.state_dir, EXEC_RUNS)) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out

    # ---- checking ----

    def check_token(self, tok):
        """{"kind", "expiresNs"} of a token accepted now, else None."""
        now = time.time_ns()
        if tok.startswith(EXEC_PREFIX):
            try:
                issued, exp, nonce, mac = tok[len(EXEC_PREFIX):].split(".")
                issued, exp = int(issued), int(exp)
            except ValueError:
                return None
            payload = "%d.%d.%s" % (issued, exp, nonce)
            if not hmac.compare_digest(mac, exec_mac(self.exec_secret, payload)):
                return None
            if issued < self.exec_not_before or (exp and now >= exp):
                return None
            return {"kind": "exec", "expiresNs": exp or None}
        with self.lock:
            rec = self.tokens.get(tok)
            if rec is None or (rec["expiresNs"] is not None and now >= rec["expiresNs"]):
                return None
            return dict(rec)

    def expiry_of(self, tok):
        """Current expiry (real ns) of an accepted token; None: never.  A
        rotation may shorten it while a stream runs."""
        rec = self.check_token(tok)
        return None if rec is None else rec["expiresNs"]

    def info(self):
        with self.lock:
            return {"cutStreamsOnExpiry": self.cut_mode or "off", "tokenFile": self.file_path,
                    "tokenFileRotations": self.file_rotations, "exec": dict(self.exec_config),
                    "execProvideClusterInfo": self.exec_provide_cluster_info,
                    "execApiVersion": self.exec_api_version,
                    "mainTokenExpiresNs": self.tokens[self.main_token]["expiresNs"]}
