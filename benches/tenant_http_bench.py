"""Multi-tenant `quorvel http` under wrk: `search_memory` over /mcp with tenant
bearer tokens, each tenant on its own copy of a 10,000-edge store.

Rows, each against a server started for it: one tenant (the baseline: a
single pooled Memory); 8 tenants on a pool of 8 with warm graphs (every
request a pool hit); 32 tenants on a pool of 8 (requests spread evenly, so
about three in four open a tenant, prewarm its graph and evict another);
and a tokened `ping` beside an open-mode `ping` (the tenant layer's own cost
at the HTTP level). Tokens and queries are drawn at random per request.

The server runs on --server-cpus and wrk on --client-cpus (taskset).

Usage: .venv/bin/python benches/tenant_http_bench.py [--duration S]
       [--connections N] [--server-cpus 0-3] [--client-cpus 4-7] [--edges N]
Needs wrk (`scripts/setup.sh --bench`) and `make install`.
"""
import argparse
import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

from http_bench import QUORVEL, build_store, print_table, start, wrk

QUERIES = ["cache lock timeout", "retry queue", "shard pool batch", "vacuum index", "lock timeout path",
           "queue shard setting", "batch retry changed", "index cache pool"]
SEARCH_LUA = """
local tokens = {%s}
local queries = {%s}
local i = 0
request = function()
  i = i + 1
  local body = string.format('{"jsonrpc":"2.0","id":%%d,"method":"tools/call","params":{"name":"search_memory",'
    .. '"arguments":{"query":"%%s"}}}', i, queries[math.random(#queries)])
  return wrk.format("POST", "/mcp", {["Content-Type"] = "application/json",
                                     ["Authorization"] = "Bearer " .. tokens[math.random(#tokens)]}, body)
end
"""
PING_LUA = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
%s
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"ping"}'
"""


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def tenant_file(tenant):
    return f"{tenant}.{fnv1a64(tenant.encode()):x}.db"


def token(i):
    return f"bench-token-of-tenant-{i:02d}"


def lua_list(items):
    return ", ".join(f'"{x}"' for x in items)


def post(port, body, headers):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/mcp", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json", **headers})
    return urllib.request.urlopen(req, timeout=600).read()


def search_row(d, args, env, tenants, pool):
    """Serves `tenants` tenants (warmed one by one) on a pool of `pool`."""
    tokens_file = d / f"tokens-{tenants}.json"
    tokens_file.write_text(json.dumps({token(i): f"tenant-{i:02d}" for i in range(tenants)}))
    script = d / f"search-{tenants}.lua"
    script.write_text(SEARCH_LUA % (lua_list(token(i) for i in range(tenants)), lua_list(QUERIES)))
    server, port = start(["taskset", "-c", args.server_cpus, QUORVEL, "http", "--port", "0"],
                         {**env, "QUORVEL_TOKENS_FILE": str(tokens_file), "QUORVEL_TENANT_POOL": str(pool)})
    try:
        # Warm the pooled tenants: the first search waits for the graph.
        t0 = time.perf_counter()
        for i in range(max(0, tenants - pool), tenants):
            post(port, {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                        "params": {"name": "search_memory", "arguments": {"query": QUERIES[0]}}},
                 {"Authorization": f"Bearer {token(i)}"})
        warm = time.perf_counter() - t0
        return wrk(args.client_cpus, f"http://127.0.0.1:{port}/mcp", args.duration, args.connections,
                   str(script)), warm
    finally:
        server.terminate()
        server.wait()


def ping_row(d, args, env, tokened):
    script = d / f"ping-{tokened}.lua"
    auth = f'wrk.headers["Authorization"] = "Bearer {token(0)}"' if tokened else ""
    script.write_text(PING_LUA % auth)
    extra = {"QUORVEL_TOKENS_FILE": str(d / "tokens-8.json"), "QUORVEL_TENANT_POOL": "8"} if tokened else {}
    server, port = start(["taskset", "-c", args.server_cpus, QUORVEL, "http", "--port", "0"], {**env, **extra})
    try:
        return wrk(args.client_cpus, f"http://127.0.0.1:{port}/mcp", args.duration, args.connections, str(script))
    finally:
        server.terminate()
        server.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--server-cpus", default="0-3")
    ap.add_argument("--client-cpus", default="4-7")
    ap.add_argument("--edges", type=int, default=10000)
    args = ap.parse_args()
    if not shutil.which("wrk") or not QUORVEL:
        sys.exit("needs wrk (scripts/setup.sh --bench) and make install")

    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        source = d / "source.db"
        t0 = time.perf_counter()
        build_store(source, args.edges)
        with sqlite3.connect(source) as db:
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        print(f"store: {args.edges} edges built in {time.perf_counter() - t0:.1f} s, "
              f"{source.stat().st_size / 1e6:.1f} MB")
        (d / "tenants").mkdir()
        for i in range(32):
            shutil.copyfile(source, d / "tenants" / tenant_file(f"tenant-{i:02d}"))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "DEEPSEEK_"))}
        env.update(HOME=str(d), QUORVEL_DB=str(d / "main.db"), QUORVEL_CONFIG=str(d / "none.json"), NO_PROXY="*",
                   QUORVEL_NO_LLM_POLARITY="1")
        print(f"load before: {os.getloadavg()}, processors: {os.cpu_count()}")
        rows = []
        for tenants, pool in ((1, 8), (8, 8), (32, 8)):
            r, warm = search_row(d, args, env, tenants, pool)
            print(f"{tenants} tenants on a pool of {pool}: warmed in {warm:.1f} s")
            rows.append((f"search_memory, {tenants} tenant{'s' if tenants > 1 else ''}, pool {pool}", r))
        rows.append(("ping, open mode", ping_row(d, args, env, False)))
        rows.append(("ping, tenant token (pool hit)", ping_row(d, args, env, True)))
        print(f"load after: {os.getloadavg()}")
        print_table(args, rows)


if __name__ == "__main__":
    main()
