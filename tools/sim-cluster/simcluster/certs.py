"""Certificates (made with the openssl command line) and kubeconfig files."""

import base64
import json
import os
import secrets
import subprocess
import sys

EXEC_PLUGIN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "exec_credential.py")

_EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _openssl(args, cwd):
    r = subprocess.run(["openssl"] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], r.stderr.strip()))


def _signed(d, name, subj, ext):
    with open(os.path.join(d, name + ".ext"), "w") as f:
        f.write(ext)
    _openssl(["req"] + _EC + ["-keyout", name + ".key", "-out", name + ".csr", "-subj", subj], d)
    _openssl(["x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial",
              str(secrets.randbits(63)), "-days", "825", "-sha256", "-extfile", name + ".ext",
              "-out", name + ".crt"], d)
    os.remove(os.path.join(d, name + ".csr"))
    os.remove(os.path.join(d, name + ".ext"))


def ensure_certs(state_dir):
    """Creates the CA, the server certificate (127.0.0.1 and localhost) and a
    client certificate signed by the CA, unless the state directory already
    holds them.  Returns a dict of absolute paths."""
    d = os.path.abspath(state_dir)
    paths = {k: os.path.join(d, k) for k in
             ("ca.crt", "ca.key", "server.crt", "server.key", "client.crt", "client.key")}
    if all(os.path.exists(p) for p in paths.values()):
        return paths
    _openssl(["req", "-x509"] + _EC + ["-keyout", "ca.key", "-out", "ca.crt", "-days", "3650", "-sha256",
                                       "-subj", "/CN=varneth-sim-ca",
                                       "-addext", "basicConstraints=critical,CA:TRUE",
                                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"], d)
    _signed(d, "server", "/CN=varneth-sim-apiserver",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    _signed(d, "client", "/O=sim:testers/CN=sim-cert-user",
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=clientAuth\n")
    for k in ("ca.key", "server.key", "client.key"):
        os.chmod(paths[k], 0o600)
    return paths


def _b64file(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


def _yaml(cfg):
    # JSON is valid YAML; every kubeconfig reader accepts it.
    return json.dumps(cfg, indent=2) + "\n"


def _exec_user(state_dir, api_version, provide_cluster_info):
    user = {"exec": {"apiVersion": api_version, "command": sys.executable,
                     "args": [EXEC_PLUGIN, "--state-dir", state_dir],
                     "provideClusterInfo": provide_cluster_info, "interactiveMode": "Never"}}
    return user


def write_kubeconfigs(state_dir, port, context, paths, creds, hang_port, auth=None):
    """Writes the kubeconfig files; returns {variant: absolute path}."""
    d = os.path.abspath(state_dir)
    server = "https://127.0.0.1:%d" % port
    ca_file = {"certificate-authority": paths["ca.crt"]}
    ca_data = {"certificate-authority-data": _b64file(paths["ca.crt"])}
    users = {
        "token": {"token": creds["token"]},
        "basic": {"username": creds["username"], "password": creds["password"]},
        "cert": {"client-certificate": paths["client.crt"], "client-key": paths["client.key"]},
        "cert-data": {"client-certificate-data": _b64file(paths["client.crt"]),
                      "client-key-data": _b64file(paths["client.key"])},
        "bad-token": {"token": "not-a-valid-token"},
        "impersonate": {"token": creds["token"], "as": "alice", "as-groups": ["devs", "ops"]},
        "hang": {"token": creds["token"]},
    }
    if auth is not None:
        users["token-file"] = {"tokenFile": auth.file_path}
        users["exec"] = _exec_user(d, auth.exec_api_version, auth.exec_provide_cluster_info)
        users["exec-v1beta1"] = _exec_user(d, "client.authentication.k8s.io/v1beta1", auth.exec_provide_cluster_info)

    def cfg(entries):
        return {"apiVersion": "v1", "kind": "Config", "preferences": {},
                "current-context": entries[0][0],
                "clusters": [{"name": n, "cluster": dict(server=srv, **ca)} for n, srv, ca, _ in entries],
                "users": [{"name": n, "user": u} for n, _, _, u in entries],
                "contexts": [{"name": n, "context": {"cluster": n, "user": n, "namespace": "default"}}
                             for n, _, _, _ in entries]}

    def entry(variant, name):
        srv = "https://127.0.0.1:%d" % hang_port if variant == "hang" else server
        return (name, srv, ca_data if variant == "cert-data" else ca_file, users[variant])

    out = {}
    for variant in users:
        fname = "kubeconfig" if variant == "token" else "kubeconfig-" + variant
        p = os.path.join(d, fname)
        with open(p, "w") as f:
            f.write(_yaml(cfg([entry(variant, context)])))
        os.chmod(p, 0o600)
        out[variant] = p
    allp = os.path.join(d, "kubeconfig-all")
    with open(allp, "w") as f:
        f.write(_yaml(cfg([entry(v, context if v == "token" else context + "-" + v) for v in users])))
    os.chmod(allp, 0o600)
    out["all"] = allp
    return out
