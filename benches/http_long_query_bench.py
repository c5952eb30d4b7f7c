"""A short `search_causal` over HTTP while other clients send long queries,
for one or more `quorvel` installs in one sitting (alternated by round).

The store: a copy of --store (by default the 100k store that
`long_query_bench` builds and keeps under the temp directory) with one more
decision whose outcome is --stored-mb of one log line repeated. The long
clients each call --long-tool in a loop with the first --query-kb of that
log and a last word found nowhere (a near miss at every line: the text
match's worst case), or, with --long-tool search_memory, --query-kb of
distinct words. The short client calls `search_causal` with three words,
one call after another, for --seconds once the long clients have started;
its p50, p99 and max are printed with the number of long calls answered
meanwhile.

    python benches/http_long_query_bench.py --venv NAME=DIR [--venv NAME=DIR ...]
        [--long 0,1,2,4] [--rounds 2] [--seconds 20] [--stored-mb 1] [--query-kb 200]
        [--long-tool trace_cause|search_memory] [--store DB] [--server-cpus 0-3]

DIR is a venv holding an installed quorvel (its bin/quorvel serves); the
store is prepared once, by the first one given.
"""
import argparse
import http.client
import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import turn_bench  # noqa: E402

LINE = "2026-12-17T03:00:00Z worker-7 INFO heartbeat ok shard=12 latency=3ms req=0\n"
SHORT_QUERIES = ["kalo mitas vo", "renpel drisun", "garix bocel nu", "orfen quazer", "haltri kamilo"]


def copy_store(source, dest):
    """A whole copy: the source's log folded in first, no stale log beside the copy."""
    with sqlite3.connect(source) as c:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    for ext in ("-wal", "-shm"):
        pathlib.Path(f"{dest}{ext}").unlink(missing_ok=True)
    shutil.copy(source, dest)


def prepare(venv, source, dest, stored_mb):
    copy_store(source, dest)
    log = LINE * int(stored_mb * 1e6 / len(LINE))
    python = pathlib.Path(venv) / "bin" / "python"
    code = ("import sys, os; os.environ['QUORVEL_NO_LLM_POLARITY'] = '1'; from quorvel import Quorvel; "
            "print(Quorvel(sys.argv[1]).record_decision('pasted the worker log', sys.stdin.read(), 'caused', 'logs')[:2])")
    subprocess.run([str(python), "-c", code, str(dest)], input=log, text=True, check=True, capture_output=True)
    return log


def distinct_words(size):
    syl = ["ka", "lo", "mi", "ren", "tas", "vo", "pel", "dri", "sun", "gar",
           "ix", "bo", "cel", "nu", "or", "fen", "qua", "zer", "hal", "tri"]
    out, n = [], 0
    total = 0
    while total < size:
        i, span, parts = n, 400, 2
        while i >= span:
            i, span, parts = i - span, span * 20, parts + 1
        w = "".join(syl[(i // 20 ** p) % 20] for p in range(parts))
        out.append(w)
        total += len(w) + 1
        n += 1
    return " ".join(out)[:size]


def call(port, conn, name, arguments):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}})
    conn.request("POST", "/mcp", body, {"Content-Type": "application/json", "Host": f"127.0.0.1:{port}"})
    r = conn.getresponse()
    data = r.read()
    if r.status != 200 or b'"result"' not in data:
        raise RuntimeError(data[:200])


def run_case(venv, db, long_clients, seconds, long_tool, long_args, cpus):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    env.update(NO_PROXY="*", QUORVEL_NO_LLM_POLARITY="1")
    server = turn_bench.Server(venv, env, db, ["taskset", "-c", cpus] if cpus else [])
    stop = threading.Event()
    long_done = [0]
    errors = []

    def long_client():
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=600)
        while not stop.is_set():
            try:
                call(server.port, conn, long_tool, long_args)
                long_done[0] += 1
            except Exception as e:  # noqa: BLE001 - the server is killed at the end
                if not stop.is_set():
                    errors.append(repr(e)[:120])
                return

    try:
        warm = http.client.HTTPConnection("127.0.0.1", server.port, timeout=600)
        call(server.port, warm, "search_causal", {"query": SHORT_QUERIES[0]})
        threads = [threading.Thread(target=long_client, daemon=True) for _ in range(long_clients)]
        for t in threads:
            t.start()
        time.sleep(1.0 if long_clients else 0)  # the long calls are under way
        short = []
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=600)
        load = os.getloadavg()[0]
        end = time.perf_counter() + seconds
        i = 0
        while time.perf_counter() < end:
            t0 = time.perf_counter()
            call(server.port, conn, "search_causal", {"query": SHORT_QUERIES[i % len(SHORT_QUERIES)]})
            short.append((time.perf_counter() - t0) * 1000)
            i += 1
        stop.set()
    finally:
        server.p.kill()  # the long calls in flight are not waited for
        server.close()
    short.sort()
    return {"n": len(short), "p50": short[len(short) // 2], "p99": short[min(len(short) - 1, len(short) * 99 // 100)],
            "max": short[-1], "long_done": long_done[0], "load": load, "errors": errors}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--venv", action="append", required=True, help="NAME=DIR of a venv with quorvel installed")
    ap.add_argument("--long", default="0,1,2,4")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--stored-mb", type=float, default=1.0)
    ap.add_argument("--query-kb", type=int, default=200)
    ap.add_argument("--server-cpus", help="taskset list for the server (its worker pool is sized by it)")
    ap.add_argument("--long-tool", default="trace_cause", choices=["trace_cause", "search_memory"])
    ap.add_argument("--store", default=str(pathlib.Path(tempfile.gettempdir()) / "qv-long-query-bench" / "100000.db"))
    args = ap.parse_args()
    sides = [tuple(q.split("=", 1)) for q in args.venv]
    if not os.path.exists(args.store):
        sys.exit(f"no store at {args.store}: run build/bench/long_query_bench 100000 0 first")

    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        prepared = d / "prepared.db"
        log = prepare(sides[0][1], args.store, prepared, args.stored_mb)
        if args.long_tool == "trace_cause":
            query = log[: args.query_kb * 1000].rsplit("\n", 1)[0] + "\nzzqnomatchword"
            long_args = {"outcome_description": query}
        else:
            long_args = {"query": distinct_words(args.query_kb * 1000)}
        print(f"store {args.store} + one decision of {len(log):,} bytes; long {args.long_tool} of "
              f"{args.query_kb} KB; short search_causal for {args.seconds} s; {os.cpu_count()} processors")
        print("| side | round | long clients | load | short calls | p50 ms | p99 ms | max ms | long calls answered |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in range(args.rounds):
            order = sides if r % 2 == 0 else list(reversed(sides))
            for name, venv in order:
                for n in [int(x) for x in args.long.split(",")]:
                    db = d / f"{name}-{r}-{n}.db"
                    copy_store(prepared, db)
                    res = run_case(venv, db, n, args.seconds, args.long_tool, long_args, args.server_cpus)
                    for ext in ("", "-wal", "-shm"):
                        pathlib.Path(f"{db}{ext}").unlink(missing_ok=True)
                    print(f"| {name} | {r + 1} | {n} | {res['load']:.1f} | {res['n']} | {res['p50']:.1f} | "
                          f"{res['p99']:.1f} | {res['max']:.1f} | {res['long_done']} |"
                          + (f" errors: {res['errors'][:2]}" if res["errors"] else ""), flush=True)


if __name__ == "__main__":
    main()
