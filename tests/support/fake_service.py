#!/usr/bin/env python3
"""A small HTTP(S) server on 127.0.0.1 whose answers come from a JSON routes file.

Used by the integration tests, the end-to-end tests and the demo to stand in for the
account server, the update server and the probe endpoints.

Routes file: a JSON object mapping a request path (without query) to an answer:

    {
      "/getuserinfo": {"status": 200, "json": {"zone": "us-west-2", "v2rayurl": "vless://..."}},
      "/old":         {"redirect": "/getuserinfo", "redirect_status": 302},
      "/slow":        {"status": 200, "body": "late", "delay": 2},
      "/silent":      {"hang": true},
      "/file":        {"status": 200, "body_file": "/path/to/file"},
      "/text":        {"status": 500, "body": "oops", "headers": {"Content-Type": "text/plain"}},
      "/held":        {"status": 200, "json": {"a": 1}, "hold_until": "/path/to/release-file"},
      "/huge":        {"status": 200, "big_body": 268435456, "announce_length": false},
      "/drip":        {"status": 200, "drip": {"bytes": 1000, "chunk": 4, "interval": 1}}
    }

Members of an answer: "status" (default 200), "body" (text), "json" (any JSON value,
served as application/json), "body_file" (a file's bytes), "headers" (object), "delay"
(seconds before answering), "hang" (accept and never answer), "redirect" (a path or URL
for the Location header; "redirect_status" defaults to 302), "methods" (list; other
methods get 405), "hold_until" (a file path: the status and headers go out at once, then
one space every 0.25 s until that file exists, then the body, so a client's read time-out
does not fire; for bodies where leading white space is harmless, like JSON), "big_body"
(that many bytes of "x" written in 64 KiB pieces, with a Content-Length unless
"announce_length" is false; a line {"event": "body_end", "path", "sent", "complete"} is
logged when the writing ends), "drip" ({"bytes", "chunk", "interval"}: the body, announced
in full, written "chunk" bytes every "interval" seconds). A "body_file" is streamed in
pieces. "/generate_204" answers 204 with no body unless the routes name it;
any other unknown path answers 404. The routes file is read again for every request,
so a test can change the answers without restarting the server.

Every request is logged as one JSON line {"method", "path", "query", "headers", "body"}
to --log. When listening, "ready" is printed on standard output (and written to
--ready-file when given). SIGTERM or SIGINT ends the server.
"""

import argparse
import http.server
import json
import os
import signal
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

STOP = threading.Event()
LOG_LOCK = threading.Lock()
HANG_LIMIT_S = 3600  # a hanging answer still ends with the server, or after an hour
PIECE = 65536


def load_routes(path, inline):
    if path:
        try:
            with open(path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError) as e:
            print(f"fake_service: cannot read routes: {e}", file=sys.stderr, flush=True)
            return {}
    return json.loads(inline) if inline else {}


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "fake_service/1"
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):  # keep the console quiet; requests go to --log
        pass

    def _log(self, body):
        log_path = self.server.options.log
        if not log_path:
            return
        url = urllib.parse.urlsplit(self.path)
        entry = {
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", errors="replace"),
        }
        with LOG_LOCK, open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def _log_event(self, entry):
        log_path = self.server.options.log
        if not log_path:
            return
        with LOG_LOCK, open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def _send_big_body(self, path, route, status, headers):
        total = int(route["big_body"])
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, str(value))
        if route.get("announce_length", True):
            self.send_header("Content-Length", str(total))
        self.end_headers()
        piece = b"x" * 65536
        sent = 0
        try:
            while sent < total and not STOP.is_set():
                n = min(len(piece), total - sent)
                self.wfile.write(piece[:n])
                sent += n
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        self.close_connection = True
        self._log_event({"event": "body_end", "path": path, "sent": sent,
                         "complete": sent == total})

    def _send_drip(self, route, status, headers):
        drip = route["drip"]
        total, chunk = int(drip["bytes"]), max(1, int(drip.get("chunk", 1)))
        interval = float(drip.get("interval", 1))
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, str(value))
        self.send_header("Content-Length", str(total))
        self.end_headers()
        sent = 0
        try:
            while sent < total:
                n = min(chunk, total - sent)
                self.wfile.write(b" " * n)
                self.wfile.flush()
                sent += n
                if STOP.wait(interval):
                    break
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        self.close_connection = True

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self._log(body)
        path = urllib.parse.urlsplit(self.path).path
        routes = load_routes(self.server.options.routes, self.server.options.routes_json)
        route = routes.get(path)
        if route is None:
            route = ({"status": 204} if path == "/generate_204"
                     else {"status": 404, "body": "not found"})
        methods = route.get("methods")
        if methods and self.command not in methods:
            route = {"status": 405, "body": "method not allowed"}
        if route.get("hang"):
            STOP.wait(HANG_LIMIT_S)
            self.close_connection = True
            return
        delay = float(route.get("delay", 0))
        if delay > 0 and STOP.wait(delay):
            return
        headers = dict(route.get("headers", {}))
        body_file = None
        if "big_body" in route:
            self._send_big_body(path, route, int(route.get("status", 200)), headers)
            return
        if "drip" in route:
            self._send_drip(route, int(route.get("status", 200)), headers)
            return
        if "redirect" in route:
            status = int(route.get("redirect_status", 302))
            headers["Location"] = route["redirect"]
            payload = b""
        else:
            status = int(route.get("status", 200))
            if "json" in route:
                payload = json.dumps(route["json"]).encode("utf-8")
                headers.setdefault("Content-Type", "application/json")
            elif "body_file" in route:
                body_file = route["body_file"]
                payload = b""
                headers.setdefault("Content-Type", "application/octet-stream")
            else:
                payload = str(route.get("body", "")).encode("utf-8")
                headers.setdefault("Content-Type", "text/plain; charset=utf-8")
        held = route.get("hold_until")
        has_body = self.command != "HEAD" and status not in (204, 304)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, str(value))
        if status not in (204, 304) and not held:
            size = os.path.getsize(body_file) if body_file else len(payload)
            self.send_header("Content-Length", str(size))
        self.end_headers()
        if not has_body:
            return
        if held:  # the body then ends with the connection (HTTP/1.0)
            self.wfile.flush()
            end = time.monotonic() + HANG_LIMIT_S
            while not os.path.exists(held) and time.monotonic() < end:
                self.wfile.write(b" ")
                self.wfile.flush()
                if STOP.wait(0.25):
                    return
            self.close_connection = True
        if body_file:
            with open(body_file, "rb") as f:
                while True:
                    piece = f.read(PIECE)
                    if not piece:
                        break
                    self.wfile.write(piece)
        else:
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, options, tls):
        self.options = options
        self.tls = tls
        super().__init__((options.host, options.port), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client that never
        # completes it cannot hold up the others.
        if self.tls:
            try:
                request.settimeout(30)
                request = self.tls.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                return
        try:
            super().finish_request(request, client_address)
        except (ConnectionError, ssl.SSLError, OSError):
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--routes", help="JSON routes file (read for every request)")
    parser.add_argument("--routes-json", help="routes given inline as JSON text")
    parser.add_argument("--cert", help="PEM certificate: serve HTTPS")
    parser.add_argument("--key", help="PEM key of --cert")
    parser.add_argument("--log", help="file that gets one JSON line per request")
    parser.add_argument("--ready-file", help="file that gets 'ready' once listening")
    options = parser.parse_args()

    tls = None
    if options.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(options.cert, options.key)

    server = Server(options, tls)
    signal.signal(signal.SIGTERM, lambda *_: STOP.set())
    signal.signal(signal.SIGINT, lambda *_: STOP.set())
    worker = threading.Thread(target=server.serve_forever, daemon=True)
    worker.start()

    print("ready", flush=True)
    if options.ready_file:
        tmp = options.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("ready")
        os.replace(tmp, options.ready_file)

    while not STOP.wait(1):
        pass
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
