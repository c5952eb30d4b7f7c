"""MCP over standard input and output, end to end: the `quorvel` command with no
command word, driven by raw JSON-RPC lines and by the real MCP SDK clients
(Python `mcp` and npm `@modelcontextprotocol/sdk`)."""
import asyncio
import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable)) or shutil.which("quorvel")

INIT = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                   "clientInfo": {"name": "pytest", "version": "1"}}}
TOOLS = sorted([
    "causal_directory", "counterfactual_query", "intervention_query", "invalidate_decision",
    "invalidate_pattern", "prediction_report", "reconstruct_lesson", "record_decision", "record_fact",
    "remember", "resolve_updates", "search_causal", "search_facts", "search_memory", "search_patterns",
    "trace_cause", "trace_cause_chain",
])


def server_env(tmp_path, **extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QUORVEL_", "DEEPSEEK_"))}
    env.update(HOME=str(tmp_path), QUORVEL_DB=str(tmp_path / "mem.db"),
               QUORVEL_CONFIG=str(tmp_path / "absent-config.json"), NO_COLOR="1")
    env.update(extra)
    return env


def run(tmp_path, lines, **extra):
    data = "".join(json.dumps(m) + "\n" if isinstance(m, dict) else m for m in lines)
    return subprocess.run([QUORVEL], input=data.encode(), capture_output=True,
                          env=server_env(tmp_path, **extra), timeout=60)


def _stdio_served():
    if not QUORVEL:
        return False
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        p = run(pathlib.Path(d), [])
    return b"MCP server error: connection closed: initialize request" in p.stderr


pytestmark = pytest.mark.skipif(not _stdio_served(), reason="quorvel command does not serve MCP over stdio yet")


@pytest.mark.parametrize("lines, error", [
    ([], "MCP server error: connection closed: initialize request"),
    (["\n"], "MCP server error: connection closed: initialize request"),
    ([{"jsonrpc": "2.0", "id": 1, "method": "ping"}], "MCP server error: connection closed: initialize request"),
    ([{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "prediction_report"}}, INIT],
     "MCP server error: expect initialized request, but received: "),
])
def test_handshake_failure_exits_1(tmp_path, lines, error):
    p = run(tmp_path, lines)
    assert p.returncode == 1
    last = p.stderr.decode().rstrip("\n").split("\n")[-1]
    assert last.startswith(error) if error.endswith(": ") else last == error
    pings = sum(1 for m in lines if isinstance(m, dict) and m["method"] == "ping")
    assert len(p.stdout.splitlines()) == pings


@pytest.mark.parametrize("name", ["file:m.db?mode=memory", ":memory:"])
def test_database_setting_is_a_plain_file_name(tmp_path, name):
    # Neither an SQLite URI nor SQLite's in-memory name: a file in the working directory.
    call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "record_fact", "arguments": {"key": "k", "value": "kept"}}}
    data = "".join(json.dumps(m) + "\n" for m in [INIT, call])
    p = subprocess.run([QUORVEL], input=data.encode(), capture_output=True, cwd=tmp_path,
                       env=server_env(tmp_path, QUORVEL_DB=name), timeout=60)
    assert p.returncode == 0, p.stderr
    con = sqlite3.connect(str(tmp_path / name))
    try:
        assert con.execute("SELECT key, value FROM agent_facts").fetchall() == [("k", "kept")]
    finally:
        con.close()


def test_initialize_then_end_of_input_exits_0_with_both_events(tmp_path):
    p = run(tmp_path, [INIT], QUORVEL_LOG="info")
    assert p.returncode == 0, p.stderr
    (reply,) = [json.loads(l) for l in p.stdout.splitlines()]
    assert reply["result"]["protocolVersion"] == "2025-06-18"
    assert reply["result"]["capabilities"] == {"tools": {}}
    assert "instructions" not in reply["result"]
    err = p.stderr.decode()
    assert "MCP server initialized; waiting for shutdown" in err
    assert "MCP server shut down" in err


def test_broken_standard_output_exits_1(tmp_path):
    proc = subprocess.Popen([QUORVEL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=server_env(tmp_path))
    proc.stdout.close()
    try:
        proc.stdin.write((json.dumps(INIT) + "\n").encode())
        proc.stdin.close()
    except BrokenPipeError:
        pass
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=60) == 1
    assert err.rstrip("\n").split("\n")[-1] == (
        "MCP server error: Send message error Broken pipe (os error 32), when sending initialize response")


def test_tool_calls_over_raw_lines(tmp_path):
    lines = [INIT, {"jsonrpc": "2.0", "method": "notifications/initialized"},
             {"jsonrpc": "2.0", "id": 1, "method": "tools/list"},
             {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
              "params": {"name": "record_fact", "arguments": {"key": "db", "value": "SQLite"}}},
             {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "search_memory"}},
             {"jsonrpc": "2.0", "id": 4, "method": "tools/call",
              "params": {"name": "record_fact", "arguments": {"key": "k", "value": "v", "scope": "galaxy"}}},
             {"jsonrpc": "2.0", "id": 5, "method": "prompts/get", "params": {"name": "x"}}]
    p = run(tmp_path, lines, QUORVEL_LOG="info", QUORVEL_LOG_FORMAT="json")
    assert p.returncode == 0, p.stderr
    replies = {r["id"]: r for r in map(json.loads, p.stdout.splitlines())}
    assert [t["name"] for t in replies[1]["result"]["tools"]] == TOOLS
    assert replies[2]["result"]["isError"] is False
    assert replies[2]["result"]["content"][0]["text"].startswith("✅ Recorded fact: ")
    assert replies[3]["error"] == {"code": -32602,
                                   "message": "failed to deserialize parameters: missing field `query`"}
    assert replies[4]["result"]["content"][0]["text"] == "❌ Invalid scope 'galaxy' — use one of: user, session, agent"
    assert replies[5]["error"] == {"code": -32601, "message": "prompts/get"}
    events = [json.loads(l) for l in p.stderr.decode().splitlines() if l.startswith("{")]
    calls = [e["fields"] for e in events if e["fields"].get("message") == "tool call"]
    # Tool calls run concurrently, so their events come in either order.
    assert sorted((c["tool"], c["status"], c["server"]) for c in calls) == [
        ("record_fact", "error", "mcp-stdio"), ("record_fact", "ok", "mcp-stdio")]


def test_python_sdk_client(tmp_path):
    from mcp import Client, StdioServerParameters
    from mcp.shared.exceptions import MCPError

    async def session():
        params = StdioServerParameters(command=QUORVEL, env=server_env(tmp_path))
        # The default mode probes server/discover before falling back to initialize.
        async with Client(params) as client:
            tools = await client.list_tools()
            assert [t.name for t in tools.tools] == TOOLS
            schema = next(t for t in tools.tools if t.name == "search_memory").input_schema
            assert schema["required"] == ["query"]
            r = await client.call_tool("record_fact", {"key": "editor", "value": "helix"})
            assert r.is_error is False and r.content[0].text.startswith("✅ Recorded fact: ")
            r = await client.call_tool("search_facts", {"query": "helix"})
            assert "helix" in r.content[0].text
            with pytest.raises(MCPError) as e:
                await client.call_tool("Search_memory", {"query": "x"})
            assert (e.value.code, e.value.message) == (-32602, "tool not found")

    asyncio.run(session())


def test_npm_sdk_client(tmp_path):
    js = ROOT / "tests" / "js"
    if not shutil.which("node") or not (js / "node_modules" / "@modelcontextprotocol" / "sdk").is_dir():
        pytest.skip("node or the npm MCP SDK is not installed")
    script = """
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
const transport = new StdioClientTransport({ command: process.env.QV_CMD, env: process.env, stderr: 'inherit' });
const client = new Client({ name: 'interop', version: '1.0.0' });
await client.connect(transport);
const out = { version: client.getServerVersion(), caps: client.getServerCapabilities() };
out.tools = (await client.listTools()).tools.map(t => t.name);
out.call = await client.callTool({ name: 'record_fact', arguments: { key: 'lang', value: 'C++' } });
try { await client.callTool({ name: 'search_memory', arguments: {} }); } catch (e) { out.err = [e.code, e.message]; }
console.log(JSON.stringify(out));
await client.close();
"""
    p = subprocess.run(["node", "--input-type=module", "-e", script], cwd=js, capture_output=True, timeout=60,
                       env=server_env(tmp_path, QV_CMD=QUORVEL))
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout.decode().strip().splitlines()[-1])
    assert out["caps"] == {"tools": {}}
    assert out["tools"] == TOOLS
    assert out["call"]["isError"] is False
    assert out["call"]["content"][0]["text"].startswith("✅ Recorded fact: ")
    assert out["err"][0] == -32602 and "missing field `query`" in out["err"][1]
