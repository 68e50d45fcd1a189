#!/usr/bin/env python3
"""A small HTTPS server for tests, on 127.0.0.1 only.

Usage: local_https.py --cert C --key K --routes ROUTES.json
ROUTES maps a path to {"status": 200, "content_type": "...", "body_hex": "..."}; the path
"/hang" (and any path when --hang is given) accepts the connection and never answers.
Prints "READY port=N" once listening.
"""
import argparse
import http.server
import json
import socket
import ssl
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--routes", required=True)
    ap.add_argument("--hang", action="store_true", help="accept and never answer")
    args = ap.parse_args()
    with open(args.routes) as f:
        routes = json.load(f)

    if args.hang:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        print(f"READY port={sock.getsockname()[1]}", flush=True)
        held = []
        while True:
            conn, _ = sock.accept()
            held.append(conn)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            route = routes.get(self.path)
            if route is None:
                self.send_response(404)
                self.send_header("Content-Type", "text/plain")
                self.end_headers()
                self.wfile.write(b"not found")
                return
            body = bytes.fromhex(route.get("body_hex", ""))
            self.send_response(route.get("status", 200))
            if route.get("content_type"):
                self.send_header("Content-Type", route["content_type"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(f"READY port={server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
