"""The `http` command end to end: banners, sessionless MCP at /mcp (raw requests,
the Python `mcp` SDK's streamable-HTTP client and the npm conformance suite),
the Host and Origin allow-list, the bearer layer, body limits, probes and
stopping on signals. Each test starts `quorvel http --port 0` on a temporary
database and reads the bound port from the "Listening on" banner."""
import asyncio
import json
import os
import pathlib
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SUPPORT = ROOT / "tests" / "support"
sys.path.insert(0, str(SUPPORT))
from http_serving import QUORVEL, Server, call, server_env  # noqa: E402

JS = ROOT / "tests" / "js"

TOOL_COUNT = 17
NOTE = ("NOTE: /metrics and /debug/* are unauthenticated (loopback bind); "
        "set QUORVEL_HTTP_AUTH_TOKEN to lock them down")
REFUSAL = "unauthorized: missing or invalid bearer token"


pytestmark = pytest.mark.skipif(QUORVEL is None, reason="quorvel command not installed")


@pytest.mark.parametrize("args, env, tail", [
    ((), {}, [NOTE]),
    (("--host", "0.0.0.0"), {},
     ["WARNING: /metrics and /debug/* are unauthenticated and the server is bound on 0.0.0.0 — set "
      "QUORVEL_HTTP_AUTH_TOKEN or bind --host 127.0.0.1 before exposing this port"]),
    ((), {"QUORVEL_HTTP_AUTH_TOKEN": " 123456789012345 "},
     ["Auth: /metrics and /debug/* require 'Authorization: Bearer <token>' (QUORVEL_HTTP_AUTH_TOKEN)",
      "WARNING: bearer token is shorter than 16 chars — brute-forceable; use a longer one"]),
    ((), {"QUORVEL_HTTP_AUTH_TOKEN": "1234567890123456"},
     ["Auth: /metrics and /debug/* require 'Authorization: Bearer <token>' (QUORVEL_HTTP_AUTH_TOKEN)"]),
])
def test_banners_on_standard_error(tmp_path, args, env, tail):
    with Server(tmp_path, args, **env) as s:
        code = s.stop()
        host = args[1] if args else "127.0.0.1"
        mcp_auth = ("Auth: /mcp auth=bearer (QUORVEL_HTTP_AUTH_TOKEN; set QUORVEL_TOKENS_FILE for multi-tenant)"
                    if env else "Auth: /mcp auth=open (set QUORVEL_TOKENS_FILE for multi-tenant)")
        base = f"http://{host}:{s.port}"
        assert s.lines[:9 + len(tail)] == [
            f"Opening quorvel DB at {tmp_path / 'mem.db'}",
            "Quorvel ready: 0 existing edges",
            f"Starting MCP HTTP server on {host}:0/mcp",
            mcp_auth,
            f"Listening on {base}/mcp",
            f"Health check: {base}/healthz (legacy: /health)",
            f"Metrics:      {base}/metrics",
            f"Recall debug: {base}/debug/recall?query=... (+ /debug/recalls)",
            f"Git sync:     {base}/agents/<agent_id>/objects|refs (root: {tmp_path / '.local/share/quorvel/sync'})",
            *tail,
        ]
        assert code == 0
        assert s.proc.stdout.read() == b""
        assert not any("123456789012345" in line for line in s.lines)


def test_raw_mcp_requests_are_sessionless(tmp_path):
    with Server(tmp_path) as s:
        # No initialize first: every request stands alone.
        status, headers, body = s.rpc({"jsonrpc": "2.0", "id": 7, "method": "tools/list"})
        assert status == 200 and headers["content-type"] == "application/json"
        assert "mcp-session-id" not in headers
        reply = json.loads(body)
        assert reply["id"] == 7 and len(reply["result"]["tools"]) == TOOL_COUNT
        status, _, body = s.rpc(call("record_fact", {"key": "db", "value": "SQLite"}, rid="a"))
        assert json.loads(body)["result"]["content"][0]["text"].startswith("✅ Recorded fact: ")
        assert s.rpc({"jsonrpc": "2.0", "method": "notifications/initialized"})[:1] == (202,)
        status, _, body = s.request("POST", "/mcp", "{", {"Content-Type": "application/json"})
        assert status == 400 and json.loads(body)["error"]["code"] == -32700
        status, _, body = s.rpc({"jsonrpc": "2.0", "id": 3, "method": "nope/nope"})
        assert status == 200 and json.loads(body)["error"] == {"code": -32601, "message": "nope/nope"}
        # Ids come back exactly as sent, also those a double cannot hold.
        mcp_json = {"Content-Type": "application/json", "Accept": "application/json"}
        for rid in ("9007199254740993", "1.5", "1E3"):
            for method in ('"ping"', '"tools/list"', "5"):
                body = s.request("POST", "/mcp", f'{{"jsonrpc":"2.0","id":{rid},"method":{method}}}', mcp_json)[2]
                assert body.decode().startswith(f'{{"jsonrpc":"2.0","id":{rid},'), (rid, method, body)
        for method in ("GET", "DELETE", "HEAD"):
            status, headers, _ = s.request(method, "/mcp", headers={"Accept": "text/event-stream"})
            assert (status, headers.get("allow")) == (405, "POST")
        assert s.request("POST", "/mcp", "{}", {"Content-Type": "text/plain"})[0] == 415
        assert s.rpc({"jsonrpc": "2.0", "id": 1, "method": "ping"}, {"Accept": "text/html"})[0] == 406
        assert s.rpc({"jsonrpc": "2.0", "id": 1, "method": "ping"}, {"MCP-Protocol-Version": "1999-01-01"})[0] == 400
        assert s.stop() == 0


def test_python_sdk_streamable_http_client(tmp_path):
    import httpx2
    from mcp import Client

    seen_headers = []

    async def remember_headers(response):
        seen_headers.append(dict(response.headers))

    async def session(port, fn):
        hooks = {"response": [remember_headers]}
        async with httpx2.AsyncClient(event_hooks=hooks, timeout=30) as http_client:
            from mcp.client.streamable_http import streamable_http_client
            transport = streamable_http_client(f"http://127.0.0.1:{port}/mcp", http_client=http_client)
            async with Client(transport) as client:
                return await fn(client)

    async def record(client):
        tools = await client.list_tools()
        r = await client.call_tool("record_decision", {
            "decision": "pinned the sqlite busy timeout", "outcome": "lock errors vanished under load",
            "relation": "caused", "task_tag": "db"})
        await client.call_tool("record_decision", {
            "decision": "raised the sqlite busy timeout again", "outcome": "lock errors stayed away",
            "relation": "caused", "task_tag": "db"})
        return len(tools.tools), r.is_error, r.content[0].text

    async def search(client):
        r = await client.call_tool("search_causal", {"query": "sqlite busy timeout lock errors"})
        await client.call_tool("search_memory", {"query": "sqlite busy timeout"})
        return r.content[0].text

    with Server(tmp_path) as s:
        count, is_error, text = asyncio.run(session(s.port, record))
        assert count == TOOL_COUNT and is_error is False and text.startswith("✅"), text
        found = asyncio.run(session(s.port, search))
        assert "pinned the sqlite busy timeout" in found
        # The search's Memory was released before its answer: its pairs are stored.
        with sqlite3.connect(s.db) as db:
            assert db.execute("SELECT COUNT(*) FROM cooccurrence_edges").fetchone()[0] > 0
        assert seen_headers and not any("mcp-session-id" in h for h in seen_headers)
        assert s.stop() == 0


CONFORMANCE_SCENARIOS = ["server-initialize", "ping", "tools-list", "dns-rebinding-protection",
                         "json-schema-2020-12"]


@pytest.mark.parametrize("scenario", CONFORMANCE_SCENARIOS)
def test_conformance_scenarios(tmp_path, scenario):
    cli = JS / "node_modules" / "@modelcontextprotocol" / "conformance" / "dist" / "index.js"
    if not shutil.which("node") or not cli.is_file():
        pytest.skip("node or the conformance suite is not installed")
    with Server(tmp_path) as s:
        out = tmp_path / "results"
        p = subprocess.run(["node", str(cli), "server", "--url", f"http://127.0.0.1:{s.port}/mcp",
                            "--scenario", scenario, "-o", str(out)],
                           cwd=JS, capture_output=True, timeout=120, env={**os.environ, "NO_COLOR": "1"})
        (checks_file,) = out.rglob("checks.json")
        checks = json.loads(checks_file.read_text())
        failed = sorted(c["id"] for c in checks if c["status"] != "SUCCESS")
        if scenario == "json-schema-2020-12":
            # The scenario looks for a fixture tool of its own, which this
            # server (exactly seventeen memory tools) does not offer.
            assert failed == ["json-schema-2020-12-tool-found"], p.stdout.decode()
        else:
            assert failed == [] and p.returncode == 0, p.stdout.decode() + p.stderr.decode()
        assert s.stop() == 0


@pytest.mark.parametrize("env, host, origin, allowed", [
    ({}, "evil.example", None, False),
    ({}, None, "http://evil.example", False),
    ({}, None, "null", False),
    ({}, "localhost:{port}", "http://localhost:{port}", True),
    ({}, "[::1]:{port}", None, True),
    ({}, "LOCALHOST", None, True),
    ({"QUORVEL_ALLOWED_HOSTS": "a, b,,"}, "a:{port}", "https://a", True),
    ({"QUORVEL_ALLOWED_HOSTS": "a, b,,"}, "b", None, True),
    ({"QUORVEL_ALLOWED_HOSTS": "a, b,,"}, "ab", None, False),
])
def test_host_and_origin_allow_list(tmp_path, env, host, origin, allowed):
    with Server(tmp_path, **env) as s:
        host = host.format(port=s.port) if host else None
        headers = {"Origin": origin.format(port=s.port)} if origin else {}
        status, _, body = s.rpc({"jsonrpc": "2.0", "id": 1, "method": "ping"}, headers, host)
        assert (status == 200) == allowed and (status == 403) == (not allowed), body
        # No other route looks at Host or Origin.
        assert s.request("GET", "/health", headers=headers, host=host)[::2] == (200, b"ok")


def test_bearer_token_guards_metrics_and_mcp(tmp_path):
    token = "s3cret-token-of-some-length"
    good = {"Authorization": f"Bearer {token}"}
    with Server(tmp_path, QUORVEL_HTTP_AUTH_TOKEN=token) as s:
        for path, method, headers in [("/metrics", "GET", {}), ("/metrics", "GET", {"Authorization": "Bearer nope"}),
                                      ("/metrics", "POST", {}), ("/mcp", "POST", {})]:
            status, h, body = s.request(method, path, "{}" if method == "POST" else None, headers)
            assert (status, h["www-authenticate"], h["content-type"], body.decode()) == (
                401, "Bearer", "text/plain; charset=utf-8", REFUSAL)
        status, h, body = s.request("GET", "/metrics", headers=good)
        assert status == 200 and h["content-type"] == "text/plain; charset=utf-8"
        assert b"# TYPE quorvel_store_edges gauge" in body
        assert s.request("POST", "/metrics", "", good)[0] == 405
        assert s.request("GET", "/nope")[0] == 404
        assert s.rpc({"jsonrpc": "2.0", "id": 1, "method": "ping"}, good)[0] == 200
        for path in ("/health", "/healthz", "/readyz"):
            assert s.request("GET", path)[0] == 200
        assert s.stop() == 0
        assert not any(token in line for line in s.lines)


def test_limits_probes_and_readiness(tmp_path):
    with Server(tmp_path) as s:
        big = b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":"' + b"x" * (5 * 1024 * 1024) + b'"}}'
        status, _, body = s.request("POST", "/mcp", big, {"Content-Type": "application/json"})
        assert status == 413
        assert s.rpc({"jsonrpc": "2.0", "id": 2, "method": "ping"})[0] == 200
        status, headers, body = s.request("HEAD", "/healthz")
        assert (status, headers["content-length"], body) == (200, "2", b"")
        assert s.request("POST", "/healthz", "")[0] == 405
        assert s.request("GET", "/readyz")[::2] == (200, b"")
        with sqlite3.connect(s.db) as db:
            db.execute("ALTER TABLE chunks RENAME TO chunks_away")
        assert s.request("GET", "/readyz")[::2] == (503, b"")
        with sqlite3.connect(s.db) as db:
            db.execute("ALTER TABLE chunks_away RENAME TO chunks")
        assert s.request("GET", "/readyz")[0] == 200
        assert s.stop(signal.SIGINT) == 0


def test_taken_port_fails_to_bind(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        p = subprocess.run([QUORVEL, "http", "--port", str(port)], capture_output=True, timeout=60,
                           env=server_env(tmp_path))
    lines = p.stderr.decode().splitlines()
    assert p.returncode == 1
    assert lines[-2] == "Auth: /mcp auth=open (set QUORVEL_TOKENS_FILE for multi-tenant)"
    assert lines[-1].startswith(f"Failed to bind 127.0.0.1:{port}: Address already in use (os error 98)")


class HeldChat:
    """A chat endpoint whose first request waits until released."""

    def __init__(self):
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        self.arrived, self.release = threading.Event(), threading.Event()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if not outer.arrived.is_set():
                    outer.arrived.set()
                    outer.release.wait(timeout=60)
                body = json.dumps({"choices": [{"message": {"content": "[]"}}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_port}/v1"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def test_sigterm_answers_the_request_in_flight(tmp_path):
    chat = HeldChat()
    try:
        with Server(tmp_path, QUORVEL_LLM_API=chat.url, QUORVEL_LLM_KEY="k") as s:
            answers = []
            t = threading.Thread(target=lambda: answers.append(
                s.rpc(call("remember", {"messages": "user: we chose postgres for the ledger"}))))
            t.start()
            assert chat.arrived.wait(timeout=60)
            s.proc.send_signal(signal.SIGTERM)
            # New connections are refused once the listener is closed; the
            # request in flight still gets its answer.
            chat.release.set()
            t.join(timeout=60)
            assert answers and answers[0][0] == 200
            assert json.loads(answers[0][2])["result"]["isError"] is False
            assert s.proc.wait(timeout=30) == 0
    finally:
        chat.close()
