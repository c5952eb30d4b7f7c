"""Multi-tenant `quorvel http` end to end: the tokens source at start, tenant
bearer tokens at /mcp, one database per tenant under `tenants`, the pool of
tenant memories, and the recall debugging routes of the main database. Each
test starts `quorvel http --port 0` on 127.0.0.1 with its files in a
temporary directory."""
import asyncio
import concurrent.futures
import hashlib
import json
import os
import pathlib
import sqlite3
import stat
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
from http_serving import QUORVEL, Server, call, server_env  # noqa: E402

pytestmark = pytest.mark.skipif(QUORVEL is None, reason="quorvel command not installed")

UNKNOWN = "unauthorized: missing or unknown bearer token"
NORTH_DB = "north.e115b719d2d6304.db"
OPENED = "opened tenant memory"
EVICTED = "evicted tenant memory (flushed + dropped)"


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def write_tokens(path, entries, mtime_step=0):
    """Writes the tokens file; with `mtime_step` its modification time moves
    that many seconds past the previous one, so the server sees a change
    without waiting for the clock."""
    before = path.stat().st_mtime_ns if path.exists() else None
    path.write_text(json.dumps(entries))
    if before is not None and mtime_step:
        t = before + mtime_step * 1_000_000_000
        os.utime(path, ns=(t, t))


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


def ping(s, token=None):
    return s.rpc({"jsonrpc": "2.0", "id": 1, "method": "ping"}, bearer(token) if token is not None else {})


def tool_text(response):
    status, _, body = response
    assert status == 200, body
    return json.loads(body)["result"]["content"][0]["text"]


@pytest.fixture
def tokens(tmp_path):
    path = tmp_path / "tokens.json"
    write_tokens(path, {"tokA": "north", f"sha256:{sha256('tokB')}": "south"})
    return path


def test_banner_and_refusals(tmp_path, tokens):
    with Server(tmp_path, QUORVEL_TOKENS_FILE=str(tokens), QUORVEL_HTTP_AUTH_TOKEN="an-http-token-of-length") as s:
        assert s.lines[3] == f"Auth: /mcp auth=multi-tenant (2 tokens; tenant dbs under {tmp_path / 'tenants'})"
        # A file that no longer parses, then a good one again: only requests
        # with a token read the file, so the bad one is never seen.
        write_tokens(tokens, {}, mtime_step=1)
        tokens.write_text("{")
        for headers in ({}, {"Authorization": "Bearer"}, {"Authorization": "Basic tokA"}):
            status, h, body = s.rpc({"jsonrpc": "2.0", "id": 1, "method": "ping"}, headers)
            assert (status, h["www-authenticate"], body.decode()) == (401, "Bearer", UNKNOWN)
        write_tokens(tokens, {"tokA": "north", f"sha256:{sha256('tokB')}": "south"}, mtime_step=1)
        # The HTTP token opens /metrics, never /mcp.
        assert ping(s, "an-http-token-of-length")[0] == 401
        assert ping(s, "tokX")[0] == 401
        assert ping(s, "tokA")[0] == 200
        assert s.rpc({"jsonrpc": "2.0", "id": 1, "method": "ping"}, {"Authorization": "bearer   tokB "})[0] == 200
        assert s.stop() == 0
        assert not any("tenant tokens source unreadable" in line for line in s.lines)
        assert not any(t in line for line in s.lines for t in ("tokA", "tokB"))


def test_sdk_clients_of_two_tenants_never_meet(tmp_path, tokens):
    import httpx2
    from mcp import Client
    from mcp.client.streamable_http import streamable_http_client
    from prometheus_client.parser import text_string_to_metric_families

    async def session(port, token, fn):
        async with httpx2.AsyncClient(headers=bearer(token), timeout=30) as http_client:
            async with Client(streamable_http_client(f"http://127.0.0.1:{port}/mcp", http_client=http_client)) as c:
                return await fn(c)

    async def record(c):
        r = await c.call_tool("record_fact", {"key": "ledger db", "value": "postgres 16"})
        return r.content[0].text

    async def search(c):
        r = await c.call_tool("search_facts", {"query": "ledger db"})
        return r.content[0].text

    with Server(tmp_path, QUORVEL_TOKENS_FILE=str(tokens)) as s:
        assert asyncio.run(session(s.port, "tokA", record)).startswith("✅")
        assert "postgres 16" in asyncio.run(session(s.port, "tokA", search))
        assert "postgres 16" not in asyncio.run(session(s.port, "tokB", search))
        assert (tmp_path / "tenants" / NORTH_DB).is_file()
        with sqlite3.connect(s.db) as db:
            assert db.execute("SELECT COUNT(*) FROM agent_facts").fetchone()[0] == 0
        status, _, body = s.request("GET", "/metrics")
        assert status == 200
        samples = [sample for family in text_string_to_metric_families(body.decode()) for sample in family.samples]
        calls = {(x.labels["tool"], x.labels["status"]): x.value for x in samples if x.name == "quorvel_requests_total"}
        assert calls == {("record_fact", "ok"): 1, ("search_facts", "ok"): 2}
        assert {x.labels["server"] for x in samples if "server" in x.labels} == {"mcp-http"}
        assert not any(v in ("north", "south") for x in samples for v in x.labels.values())
        assert s.stop() == 0


def test_tenant_databases_take_the_main_databases_mode(tmp_path, tokens):
    # Under umask 022 the tenants' folder and files would be readable by all
    # beside a private main database.
    sqlite3.connect(tmp_path / "mem.db").close()
    os.chmod(tmp_path / "mem.db", 0o600)
    umask = os.umask(0o022)
    try:
        with Server(tmp_path, QUORVEL_TOKENS_FILE=str(tokens)) as s:
            for token in ("tokA", "tokB"):
                text = tool_text(s.rpc(call("record_fact", {"key": "vault password", "value": "hunter2"}),
                                       bearer(token)))
                assert text.startswith("✅"), text
            tenants = tmp_path / "tenants"
            made = {p.name: stat.S_IMODE(p.lstat().st_mode) for p in tenants.iterdir()}
            assert {NORTH_DB, NORTH_DB + "-wal", NORTH_DB + "-shm", NORTH_DB + "-turn"} <= set(made), made
            assert set(made.values()) == {0o600}, made
            assert stat.S_IMODE(tenants.stat().st_mode) == 0o700
            assert s.stop() == 0
    finally:
        os.umask(umask)


@pytest.mark.parametrize("tenant, name", [("a/b", "a_b.e620c3190468cf61.db"), ("../x", "___x.7132eda6838c62fa.db")])
def test_tenant_ids_stay_inside_the_tenants_directory(tmp_path, tenant, name):
    path = tmp_path / "tokens.json"
    write_tokens(path, {"tok": tenant})
    with Server(tmp_path, QUORVEL_TOKENS_FILE=str(path)) as s:
        assert ping(s, "tok")[0] == 200
        assert s.stop() == 0
    assert sorted(p.name for p in (tmp_path / "tenants").glob("*.db")) == [name]


def test_tokens_reload_and_the_pool(tmp_path, tokens):
    with Server(tmp_path, QUORVEL_TOKENS_FILE=str(tokens), QUORVEL_TENANT_POOL="1", QUORVEL_LOG="info") as s:
        assert ping(s, "tokC")[0] == 401
        write_tokens(tokens, {"tokA": "north", f"sha256:{sha256('tokB')}": "south", "tokC": "west"}, mtime_step=1)
        assert ping(s, "tokC")[0] == 200
        for token in ("tokA", "tokB", "tokA"):
            assert tool_text(s.rpc(call("record_fact", {"key": "k", "value": token}), bearer(token))).startswith("✅")
        assert s.stop() == 0
        opened = [line for line in s.lines if OPENED in line]
        evicted = [line for line in s.lines if EVICTED in line]
        assert len(opened) == 4 and len(evicted) == 3
        assert 'tenant="west"' in evicted[0] and 'tenant="north"' in evicted[1]
        assert any("reloaded tenant tokens" in line and "tokens=3" in line for line in s.lines)


def test_concurrent_first_requests_open_once_and_a_newer_tenant_db_is_refused(tmp_path, tokens):
    (tmp_path / "tenants").mkdir()
    with sqlite3.connect(tmp_path / "tenants" / "south.65f5e9609823e47a.db") as db:
        db.execute("PRAGMA user_version = 99")
    with Server(tmp_path, QUORVEL_TOKENS_FILE=str(tokens), QUORVEL_LOG="info") as s:
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            statuses = list(pool.map(lambda _: ping(s, "tokA")[0], range(32)))
        assert statuses == [200] * 32
        for _ in range(2):
            status, _, body = ping(s, "tokB")
            assert (status, body.decode()) == (
                500, "tenant memory unavailable: DB schema version 99 is newer than supported 19")
        assert ping(s, "tokA")[0] == 200
        assert s.stop() == 0
        assert sum(OPENED in line for line in s.lines) == 1


@pytest.mark.parametrize("content, message", [
    (None, "QUORVEL_TOKENS_FILE={} could not be loaded"),
    ("[", "QUORVEL_TOKENS_FILE={} could not be loaded"),
    ('{"  ": "north", "tokA": " "}', "QUORVEL_TOKENS_FILE={} has no usable token entries"),
])
def test_a_tokens_source_never_fails_open(tmp_path, content, message):
    path = tmp_path / "tokens.json"
    if content is not None:
        path.write_text(content)
    p = subprocess.run([QUORVEL, "http", "--port", "0"], capture_output=True, timeout=60,
                       env=server_env(tmp_path, QUORVEL_TOKENS_FILE=f" {path} "))
    assert p.returncode == 1
    assert p.stderr.decode().splitlines() == [message.format(path)]
    assert not (tmp_path / "mem.db").exists()  # refused before the store is opened


def test_duplicate_and_deleted_tokens_are_refused(tmp_path):
    source = tmp_path / "tokens"
    source.mkdir()
    write_tokens(source / "a.json", {"tokA": "north", "tokD": "north"})
    write_tokens(source / "b.json", {f"sha256:{sha256('tokD')}": "south", "tokB": "south"})
    single = tmp_path / "single.json"
    write_tokens(single, {"tokS": "north"})
    with Server(tmp_path, QUORVEL_TOKENS_FILE=str(source)) as s:
        assert [ping(s, t)[0] for t in ("tokA", "tokB", "tokD")] == [200, 200, 401]
        warning = [line for line in s.lines if "listed for several tenants" in line]
        assert len(warning) == 1 and 'tenants="north, south"' in warning[0] and "tokD" not in warning[0]
        (source / "b.json").unlink()
        assert [ping(s, t)[0] for t in ("tokA", "tokB", "tokD")] == [200, 401, 200]
        assert s.stop() == 0
    with Server(tmp_path, QUORVEL_TOKENS_FILE=str(single)) as s:
        assert ping(s, "tokS")[0] == 200
        single.unlink()
        assert ping(s, "tokS")[0] == 401
        assert s.stop() == 0


def test_recall_debug_routes(tmp_path):
    with Server(tmp_path) as s:
        assert tool_text(s.rpc(call("record_decision", {
            "decision": "painted the red car", "outcome": "the red car sold within a day",
            "relation": "caused", "task_tag": "sales"}))).startswith("✅")
        status, headers, body = s.request("GET", "/debug/recall?query=red+car&topk=0")
        assert status == 200 and headers["content-type"] == "application/json"
        text = body.decode()
        assert text.startswith('{"activated_nodes":')
        answer = json.loads(text)
        assert list(answer) == sorted(answer)
        assert answer["query"] == "red car"
        assert answer["results"] and list(answer["results"][0]) == ["content", "explain", "key", "rank"]
        assert answer["results"][0]["content"] == '"painted the red car" →(caused)→ "the red car sold within a day"'
        status, _, body = s.request("GET", "/debug/recalls")
        recalls = json.loads(body)["recalls"]
        assert recalls[0]["query"] == "red car" and recalls[0]["server"] == "mcp-http"
        with sqlite3.connect(s.db) as db:
            db.execute("ALTER TABLE recall_audit RENAME TO recall_audit_away")
        status, _, body = s.request("GET", "/debug/recalls")
        assert status == 200 and list(json.loads(body)) == ["error"]
        assert s.stop() == 0
