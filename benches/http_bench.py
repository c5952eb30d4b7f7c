"""Throughput and latency of `quorvel http` under wrk, beside a bare Beast
endpoint measured in the same run: GET /healthz, POST /mcp tools/list and
POST /mcp tools/call record_fact on a file store holding 10,000 edges.

The servers run on --server-cpus and wrk on --client-cpus (taskset), so the
figures stand for a server with that many cores.

Usage: .venv/bin/python benches/http_bench.py [--duration S] [--connections N]
       [--server-cpus 0-3] [--client-cpus 4-7] [--edges N]
Needs wrk (`scripts/setup.sh --bench`) and `make bench` (the bare endpoint).
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
BARE = ROOT / "build" / "bench" / "http_bare_endpoint"
QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable))

TOOLS_LIST = '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
POST_LUA = """
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '%s'
"""
RECORD_FACT_LUA = """
local n = 0
function setup(thread) n = n + 1; thread:set("tid", n) end
local i = 0
request = function()
  i = i + 1
  local body = string.format('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"record_fact",'
    .. '"arguments":{"key":"bench_%d_%d","value":"value %d","scope":"agent"}}}', i, tid, i, i)
  return wrk.format("POST", "/mcp", {["Content-Type"] = "application/json"}, body)
end
"""


def build_store(path, edges):
    from quorvel import Quorvel
    os.environ["QUORVEL_NO_LLM_POLARITY"] = "1"
    q = Quorvel(str(path))
    words = ["cache", "index", "lock", "retry", "queue", "shard", "timeout", "pool", "batch", "vacuum"]
    for i in range(edges):
        a, b = words[i % 10], words[(i // 10) % 10]
        q.record_decision(f"tuned the {a} {b} setting {i}", f"the {b} {a} path changed {i}", "caused",
                          f"task{i % 50}")
    del q


def start(cmd, env):
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    for raw in proc.stderr:
        m = re.search(r"Listening on (?:http://)?127\.0\.0\.1:(\d+)", raw.decode())
        if m:
            return proc, int(m.group(1))
    raise RuntimeError(f"{cmd[0]} did not start")


def wrk(cpus, url, duration, connections, script=None):
    cmd = ["taskset", "-c", cpus, "wrk", f"-t{min(4, connections)}", f"-c{connections}", f"-d{duration}s", "--latency"]
    if script:
        cmd += ["-s", script]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))

    def pct(p):
        m = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        v, unit = float(m.group(1)), m.group(2)
        return v / 1000 if unit == "us" else v * 1000 if unit == "s" else v

    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p50": pct(50), "p99": pct(99), "non2xx": int(bad.group(1)) if bad else 0,
            "socket_errors": errors.group(1) if errors else ""}


def print_table(args, rows):
    """The markdown table of (name, wrk result) rows, as RESULTS.md holds it."""
    print(f"\n| request ({args.connections} connections, {args.duration} s, server on cpus {args.server_cpus}) "
          "| req/s | p50 ms | p99 ms | non-2xx | socket errors |")
    print("|---|---:|---:|---:|---:|---|")
    for name, r in rows:
        print(f"| {name} | {r['rps']:,.0f} | {r['p50']:.2f} | {r['p99']:.2f} | {r['non2xx']} | "
              f"{r['socket_errors'] or '-'} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--server-cpus", default="0-3")
    ap.add_argument("--client-cpus", default="4-7")
    ap.add_argument("--edges", type=int, default=10000)
    args = ap.parse_args()
    if not shutil.which("wrk") or not BARE.exists() or not QUORVEL:
        sys.exit("needs wrk (scripts/setup.sh --bench), make bench and make install")

    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        db = d / "bench.db"
        t0 = time.perf_counter()
        build_store(db, args.edges)
        print(f"store: {args.edges} edges built in {time.perf_counter() - t0:.1f} s")
        (d / "list.lua").write_text(POST_LUA % TOOLS_LIST)
        (d / "fact.lua").write_text(RECORD_FACT_LUA)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "DEEPSEEK_"))}
        env.update(HOME=str(d), QUORVEL_DB=str(db), QUORVEL_CONFIG=str(d / "none.json"), NO_PROXY="*")
        server, port = start(["taskset", "-c", args.server_cpus, QUORVEL, "http", "--port", "0"], env)
        bare, bare_port = start(["taskset", "-c", args.server_cpus, str(BARE)], env)
        try:
            req = urllib.request.Request(f"http://127.0.0.1:{port}/mcp", data=TOOLS_LIST.encode(),
                                         headers={"Content-Type": "application/json"})
            assert b'"tools"' in urllib.request.urlopen(req).read()
            print(f"load before: {os.getloadavg()}, processors: {os.cpu_count()}")
            rows = [
                ("bare Beast endpoint GET /", wrk(args.client_cpus, f"http://127.0.0.1:{bare_port}/", args.duration,
                                                  args.connections)),
                ("GET /healthz", wrk(args.client_cpus, f"http://127.0.0.1:{port}/healthz", args.duration,
                                     args.connections)),
                ("POST /mcp tools/list", wrk(args.client_cpus, f"http://127.0.0.1:{port}/mcp", args.duration,
                                             args.connections, str(d / "list.lua"))),
                ("POST /mcp record_fact", wrk(args.client_cpus, f"http://127.0.0.1:{port}/mcp", args.duration,
                                              args.connections, str(d / "fact.lua"))),
            ]
            print(f"load after: {os.getloadavg()}")
        finally:
            server.terminate()
            bare.terminate()
            code = server.wait()
            bare.wait()
        print(f"quorvel http exit code after SIGTERM: {code}")
        print_table(args, rows)


if __name__ == "__main__":
    main()
