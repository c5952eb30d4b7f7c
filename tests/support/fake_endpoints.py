"""Fake chat-completions and embeddings endpoints on 127.0.0.1 (stdlib only).

Speaks `POST {base}/chat/completions` and `POST {base}/embeddings` (any path
prefix), answering from a script queue first and otherwise with defaults:
a chat reply whose first choice holds `chat_content`, and deterministic
hash-based embedding vectors of `dim` components. Every request to a
non-control path is logged (method, path, headers, body).

Script entries (dicts), consumed in order by the first request they match:
  path:       "embeddings" or "chat" (absent: matches either)
  status:     HTTP status (default 200)
  body:       reply body, a string sent as is or a JSON value dumped
  content:    chat shortcut: a chat reply whose first choice holds this text
  embedding:  embeddings shortcut: a reply whose one item holds this vector
  delay:      seconds to wait before the reply head
  body_delay: seconds to wait between the reply head and its body
  headers:    extra reply headers, e.g. {"Location": "..."}
  echo:       chat shortcut: a chat reply whose first choice holds the request's
              last user message
  repeat:     true keeps the entry queued: it answers every request it matches
              (a standing rule) instead of the first one only
Conditions on a chat request's messages (absent: no condition); a text or a
list of texts that must all occur:
  match:             in the last user message
  match_system:      in the system message
  not_match:         none of them may occur in the last user message
  match_observation: in the last user message after its last "Observation: "
                     (an empty text when it has none)

Use from pytest:
    with FakeEndpoints(dim=4) as fake:
        fake.script({"path": "chat", "status": 401})
        ... fake.base_url ..., fake.requests()

Use as a subprocess: `python3 fake_endpoints.py [--dim N] [--chat-content T]`
prints its base URL as the first stdout line and serves until stdin closes.
Control routes: POST /_script (an entry or a list), GET|POST /_requests,
GET|POST /_stats ({"max_in_flight", "in_flight", "count"}), POST /_reset,
POST /_config ({"dim", "chat_content"}).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any


def hash_vector(text: str, dim: int) -> list[float]:
    """Deterministic vector in [-1, 1) for a text: equal texts, equal vectors."""
    out = []
    for i in range(dim):
        digest = hashlib.sha256(f"{i}:{text}".encode("utf-8", "surrogatepass")).digest()
        (word,) = struct.unpack("<I", digest[:4])
        out.append(round(word / 2**31 - 1.0, 6))
    return out


def _texts(value: Any) -> list[str]:
    return [value] if isinstance(value, str) else list(value or [])


def _messages(body: str) -> tuple[str, str]:
    """The system message and the last user message of a chat request body."""
    try:
        messages = json.loads(body).get("messages") or []
    except (ValueError, AttributeError):
        return "", ""
    system = user = ""
    for m in messages:
        if not isinstance(m, dict) or not isinstance(m.get("content"), str):
            continue
        if m.get("role") == "system":
            system = m["content"]
        elif m.get("role") == "user":
            user = m["content"]
    return system, user


class _RequestText:
    """The texts the match conditions look at, read from the body once."""

    def __init__(self, body: str):
        self.system, self.user = _messages(body)
        marker = "Observation: "
        at = self.user.rfind(marker)
        self.observation = self.user[at + len(marker):] if at >= 0 else ""


_CONDITIONS = ("match", "match_system", "not_match", "match_observation")


def _matches(scripted: dict[str, Any], entry: dict[str, Any], text: list[_RequestText]) -> bool:
    if scripted.get("path") not in (None, entry["kind"]):
        return False
    if not any(k in scripted for k in _CONDITIONS):
        return True
    if not text:
        text.append(_RequestText(entry["body"]))
    t = text[0]
    return (
        all(s in t.user for s in _texts(scripted.get("match")))
        and all(s in t.system for s in _texts(scripted.get("match_system")))
        and not any(s in t.user for s in _texts(scripted.get("not_match")))
        and all(s in t.observation for s in _texts(scripted.get("match_observation")))
    )


def _kind(path: str) -> str | None:
    path = path.split("?", 1)[0]
    if path.endswith("/embeddings"):
        return "embeddings"
    if path.endswith("/chat/completions"):
        return "chat"
    return None


class FakeEndpoints:
    def __init__(self, dim: int = 8, chat_content: str = "ok", host: str = "127.0.0.1"):
        self.dim = dim
        self.chat_content = chat_content
        self._host = host
        self._lock = threading.Lock()
        self._queue: list[dict[str, Any]] = []
        self._log: list[dict[str, Any]] = []
        self._in_flight = 0
        self._max_in_flight = 0
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None

    # -- lifecycle --------------------------------------------------------
    def start(self) -> "FakeEndpoints":
        owner = self

        class Handler(_Handler):
            fake = owner

        self._server = _Server((self._host, 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, name="fake-endpoints", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self) -> "FakeEndpoints":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    @property
    def port(self) -> int:
        assert self._server is not None, "not started"
        return self._server.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://{self._host}:{self.port}"

    # -- control ----------------------------------------------------------
    def script(self, *entries: dict[str, Any]) -> None:
        with self._lock:
            self._queue.extend(dict(e) for e in entries)

    def requests(self, kind: str | None = None) -> list[dict[str, Any]]:
        with self._lock:
            return [dict(r) for r in self._log if kind is None or r["kind"] == kind]

    def stats(self) -> dict[str, int]:
        with self._lock:
            return {"max_in_flight": self._max_in_flight, "in_flight": self._in_flight, "count": len(self._log)}

    def reset(self) -> None:
        with self._lock:
            self._queue.clear()
            self._log.clear()
            self._max_in_flight = self._in_flight

    def configure(self, dim: int | None = None, chat_content: str | None = None) -> None:
        with self._lock:
            if dim is not None:
                self.dim = int(dim)
            if chat_content is not None:
                self.chat_content = chat_content

    # -- serving ----------------------------------------------------------
    def _begin(self, entry: dict[str, Any]) -> tuple[dict[str, Any] | None, int, str]:
        with self._lock:
            self._log.append(entry)
            self._in_flight += 1
            self._max_in_flight = max(self._max_in_flight, self._in_flight)
            text: list[_RequestText] = []  # parsed on the first entry with a condition
            for i, scripted in enumerate(self._queue):
                if _matches(scripted, entry, text):
                    return (scripted if scripted.get("repeat") else self._queue.pop(i)), self.dim, self.chat_content
            return None, self.dim, self.chat_content

    def _end(self) -> None:
        with self._lock:
            self._in_flight -= 1


def _chat_reply(content: str) -> dict[str, Any]:
    return {
        "id": "chatcmpl-fake",
        "object": "chat.completion",
        "created": 0,
        "model": "fake",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
    }


def _embed_reply(vectors: list[list[float]]) -> dict[str, Any]:
    return {
        "object": "list",
        "data": [{"object": "embedding", "index": i, "embedding": v} for i, v in enumerate(vectors)],
        "model": "fake",
        "usage": {"prompt_tokens": 1, "total_tokens": 1},
    }


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request: Any, client_address: Any) -> None:
        # Clients that hang up early (timeouts, refused statuses) are expected.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    fake: FakeEndpoints

    def log_message(self, format: str, *args: Any) -> None:  # quiet
        pass

    def setup(self) -> None:
        super().setup()
        # Head and body go out in separate writes; without this, Nagle and
        # delayed ACKs add ~40 ms to every reply on a kept-alive connection.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _read_body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status: int, body: bytes, headers: dict[str, str] | None = None, body_delay: float = 0) -> None:
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if body_delay:
            self.wfile.flush()
            time.sleep(body_delay)
        self.wfile.write(body)

    def _send_json(self, value: Any, status: int = 200) -> None:
        self._send(status, json.dumps(value).encode())

    def do_GET(self) -> None:
        self._read_body()
        self._control(b"") or self._send_json({"error": "not found"}, 404)

    def do_POST(self) -> None:
        body = self._read_body()
        if self._control(body):
            return
        self._serve(body)

    def _control(self, body: bytes) -> bool:
        path = self.path.split("?", 1)[0]
        fake = self.fake
        if path == "/_script":
            data = json.loads(body or b"[]")
            fake.script(*(data if isinstance(data, list) else [data]))
            self._send_json({"queued": True})
        elif path == "/_requests":
            self._send_json(fake.requests())
        elif path == "/_stats":
            self._send_json(fake.stats())
        elif path == "/_reset":
            fake.reset()
            self._send_json({"reset": True})
        elif path == "/_config":
            fake.configure(**json.loads(body or b"{}"))
            self._send_json({"configured": True})
        else:
            return False
        return True

    def _serve(self, body: bytes) -> None:
        text = body.decode("utf-8", "replace")
        entry = {
            "method": self.command,
            "path": self.path,
            "kind": _kind(self.path),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": text,
        }
        scripted, dim, chat_content = self.fake._begin(entry)
        try:
            scripted = scripted or {}
            if scripted.get("delay"):
                time.sleep(float(scripted["delay"]))
            status = int(scripted.get("status", 200))
            if "body" in scripted:
                raw = scripted["body"]
                reply = raw.encode() if isinstance(raw, str) else json.dumps(raw).encode()
            elif "content" in scripted:
                reply = json.dumps(_chat_reply(scripted["content"])).encode()
            elif scripted.get("echo"):
                reply = json.dumps(_chat_reply(_messages(text)[1])).encode()
            elif "embedding" in scripted:
                reply = json.dumps(_embed_reply([scripted["embedding"]])).encode()
            elif entry["kind"] == "chat":
                reply = json.dumps(_chat_reply(chat_content)).encode()
            elif entry["kind"] == "embeddings":
                try:
                    given = json.loads(text).get("input", "")
                except (ValueError, AttributeError):
                    given = ""
                inputs = given if isinstance(given, list) else [given]
                reply = json.dumps(_embed_reply([hash_vector(str(t), dim) for t in inputs])).encode()
            else:
                status, reply = 404, b'{"error":"not found"}'
            self._send(status, reply, scripted.get("headers"), float(scripted.get("body_delay", 0)))
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            self.fake._end()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--dim", type=int, default=8)
    parser.add_argument("--chat-content", default="ok")
    args = parser.parse_args(argv)
    fake = FakeEndpoints(dim=args.dim, chat_content=args.chat_content).start()
    print(fake.base_url, flush=True)
    try:
        sys.stdin.buffer.read()  # serve until the parent closes our stdin
    except KeyboardInterrupt:
        pass
    fake.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
