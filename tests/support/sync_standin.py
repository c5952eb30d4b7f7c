"""A stand-in for a sync server's agent areas on 127.0.0.1 (stdlib only).

Serves, for any agent id, what the snapshot client speaks:
  GET|PUT /agents/{agent}/refs/heads/main   (404 "remote is empty (no ref yet)";
                                              PUT honours If-Match: "<hash>" and
                                              If-None-Match: *, 409 otherwise)
  GET|PUT /agents/{agent}/objects/{hash}    (PUT answers 201)
State lives in memory. Every request is logged (method, path, lowercase
headers, body).

Script entries (dicts) answer matching requests before the areas do:
  method:   "GET", "PUT", "POST" or "DELETE" (absent: any)
  match:    a text the path must contain (absent: any path)
  after:    let this many matching requests through first (default 0)
  status:   HTTP status (default 200)
  body:     reply body text
  truncate: declare 1000 more body bytes than are sent, then close
  repeat:   true keeps the entry for every later match

Run as a subprocess: `python3 sync_standin.py` prints its base URL as the
first stdout line and serves until stdin closes. Control routes: POST
/_script (an entry or a list), /_requests, /_reset.
"""

from __future__ import annotations

import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

REF_MOVED = "ref moved on server \u2014 pull first"
ROUTE = re.compile(r"^/agents/([^/]+)/(refs/heads/main|objects/([^/]+))$")


class Standin:
    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.refs: dict[str, str] = {}
        self.objects: dict[tuple[str, str], bytes] = {}
        self.queue: list[dict[str, Any]] = []
        self.log: list[dict[str, Any]] = []

    def scripted(self, method: str, path: str) -> dict[str, Any] | None:
        with self.lock:
            for i, e in enumerate(self.queue):
                if e.get("method", method) != method or e.get("match", "") not in path:
                    continue
                if e.get("after", 0) > 0:
                    e["after"] -= 1
                    return None
                if not e.get("repeat"):
                    del self.queue[i]
                return e
        return None

    def serve(self, method: str, path: str, headers: dict[str, str], body: bytes) -> tuple[int, bytes]:
        m = ROUTE.match(path)
        if not m:
            return 404, b"no such route"
        agent, hash_ = m.group(1), m.group(3)
        with self.lock:
            if hash_ is None:
                current = self.refs.get(agent)
                if method == "GET":
                    return (200, current.encode()) if current is not None else (404, b"remote is empty (no ref yet)")
                if_match = headers.get("if-match")
                if_none = headers.get("if-none-match")
                if (if_match is not None and if_match != f'"{current}"') or (if_none == "*" and current is not None):
                    return 409, REF_MOVED.encode()
                self.refs[agent] = body.decode().strip()
                return 204, b""
            if method == "GET":
                obj = self.objects.get((agent, hash_))
                return (200, obj) if obj is not None else (404, b"object not found")
            self.objects[(agent, hash_)] = body
            return 201, b""


class Handler(BaseHTTPRequestHandler):
    standin: Standin
    protocol_version = "HTTP/1.1"

    def log_message(self, *args: Any) -> None:
        pass

    def _body(self) -> bytes:
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _reply(self, status: int, body: bytes, truncate: bool = False) -> None:
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body) + (1000 if truncate else 0)))
        if truncate:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        if truncate:
            self.wfile.flush()
            self.close_connection = True

    def _control(self, body: bytes) -> bool:
        s = self.standin
        if self.path == "/_script":
            entries = json.loads(body or b"[]")
            with s.lock:
                s.queue.extend(entries if isinstance(entries, list) else [entries])
            reply: Any = {}
        elif self.path == "/_requests":
            with s.lock:
                reply = list(s.log)
        elif self.path == "/_reset":
            with s.lock:
                s.queue.clear()
                s.log.clear()
            reply = {}
        else:
            return False
        self._reply(200, json.dumps(reply).encode())
        return True

    def _handle(self) -> None:
        body = self._body()
        if self.command == "POST" and self._control(body):
            return
        headers = {k.lower(): v for k, v in self.headers.items()}
        s = self.standin
        with s.lock:
            s.log.append(
                {"method": self.command, "path": self.path, "headers": headers,
                 "body": body.decode("utf-8", "replace")}
            )
        entry = s.scripted(self.command, self.path)
        if entry is not None:
            self._reply(int(entry.get("status", 200)), str(entry.get("body", "")).encode(), bool(entry.get("truncate")))
            return
        status, reply = s.serve(self.command, self.path, headers, body)
        self._reply(status, reply)

    do_GET = _handle
    do_PUT = _handle
    do_POST = _handle
    do_DELETE = _handle


def main() -> int:
    standin = Standin()

    class Bound(Handler):
        pass

    Bound.standin = standin
    server = ThreadingHTTPServer(("127.0.0.1", 0), Bound)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        sys.stdin.buffer.read()
    finally:
        server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
