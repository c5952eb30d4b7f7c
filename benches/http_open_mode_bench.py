"""`search_memory` over MCP streamable HTTP in open mode (a fresh Memory per
request), beside the same calls over MCP stdio and in process, in one run:
p50, p99, throughput and the serving process's peak resident memory.

Each side searches its own copy of a store built by
`benches/fts5_side_by_side.py build` (every search commits an audit row and
its co-occurrence pairs, so one shared file would time cross-process
invalidation instead of the serving path). Each case runs its clients for
--seconds (and at most --queries calls per client) on loopback; a call gets
at most --timeout seconds.

    python benches/http_open_mode_bench.py --dir D --size N [--clients 1,32] [--cold 32]

With --cold N, a last case starts N clients at once on a new server over a
fresh copy of the store (nothing built or held when they arrive).
"""
import argparse
import http.client
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import fts5_side_by_side as side  # noqa: E402

QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable))


def rss_mib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


class Peak:
    """Samples a process's resident memory until stopped; keeps the peak."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0.0, threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop.is_set():
            try:
                self.peak = max(self.peak, rss_mib(self.pid))
            except OSError:
                return
            time.sleep(0.05)

    def done(self):
        self.stop.set()
        self.t.join()
        return round(self.peak, 1)


def drive(clients, seconds, queries, make_call):
    """Runs `clients` threads, each calling make_call(k)() on its queries
    until the time is up; latency samples (ns), calls and wall seconds."""
    samples, errors = [], [0]
    lock = threading.Lock()
    start = time.perf_counter()
    deadline = start + seconds

    def client(k):
        call = make_call(k)
        mine = []
        for i in range(len(queries)):
            if time.perf_counter() >= deadline:
                break
            t0 = time.perf_counter_ns()
            try:
                call(queries[(i * 7 + k) % len(queries)])
                mine.append(time.perf_counter_ns() - t0)
            except Exception:
                with lock:
                    errors[0] += 1
        with lock:
            samples.extend(mine)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    return samples, wall, errors[0]


def figures(samples, wall, errors):
    s = sorted(samples)
    p = lambda q: round(s[min(len(s) - 1, int(len(s) * q))] / 1e6, 2) if s else None
    return {"p50_ms": p(0.50), "p99_ms": p(0.99), "per_s": round(len(s) / wall, 1), "calls": len(s),
            "errors": errors}


class HttpServer:
    def __init__(self, db):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
        env.update(QUORVEL_DB=db, NO_PROXY="*")
        self.p = subprocess.Popen([QUORVEL, "http", "--host", "127.0.0.1", "--port", "0"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        for raw in self.p.stderr:
            m = re.match(r"Listening on http://[^ ]*:(\d+)/mcp", raw.decode())
            if m:
                self.port = int(m.group(1))
                break
        threading.Thread(target=lambda: [None for _ in self.p.stderr], daemon=True).start()

    def caller(self, timeout):
        conn = [None]

        def call(query):
            if conn[0] is None:
                conn[0] = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
            body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                               "params": {"name": "search_memory", "arguments": {"query": query}}})
            try:
                conn[0].request("POST", "/mcp", body, {"Content-Type": "application/json",
                                                       "Host": f"127.0.0.1:{self.port}"})
                r = conn[0].getresponse()
                data = r.read()
            except Exception:
                conn[0].close()
                conn[0] = None
                raise
            if r.status != 200 or b'"result"' not in data:
                raise RuntimeError(data[:200])
        return call

    def close(self):
        self.p.terminate()
        self.p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--size", type=int, required=True)
    ap.add_argument("--clients", default="1,32")
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--cold", type=int, default=0)
    args = ap.parse_args()
    from quorvel import Quorvel

    corpus = side.Corpus(seed=side.SEED + 4)
    common = " ".join(corpus.words[:3])
    queries = [corpus.query() for _ in range(args.queries)]
    work = tempfile.mkdtemp(prefix="qvhttpbench-")
    store = {}
    for name in ("in_process", "stdio", "http", "http_cold"):
        os.makedirs(os.path.join(work, name))
        store[name] = side.copies(args, os.path.join(work, name))[0]

    def report(case, fig, **extra):
        print(json.dumps({"case": f"{case} at {args.size}", **fig, **extra, "load": side.load()}), flush=True)

    q = Quorvel(store["in_process"])
    side.wait_for_graph(q, store["in_process"], common)
    report("in process, 1 client", figures(*drive(1, args.seconds, queries, lambda k: q.search_memory)),
           rss_mib=round(rss_mib(os.getpid()), 1))
    del q

    client = side.McpClient(store["stdio"])
    side.wait_for_spread(lambda: client.call("tools/call", {"name": "search_memory", "arguments": {"query": common}}),
                         store["stdio"])
    peak = Peak(client.p.pid)
    fig = figures(*drive(1, args.seconds, queries, lambda k: lambda text: client.call(
        "tools/call", {"name": "search_memory", "arguments": {"query": text}})))
    report("MCP stdio, 1 client", fig, rss_mib=peak.done())
    client.close()

    server = HttpServer(store["http"])
    try:
        for n in [int(c) for c in args.clients.split(",")]:
            peak = Peak(server.p.pid)
            fig = figures(*drive(n, args.seconds, queries, lambda k: server.caller(args.timeout)))
            report(f"MCP HTTP open mode, {n} clients", fig, rss_mib=peak.done())
    finally:
        server.close()
    if args.cold:
        server = HttpServer(store["http_cold"])
        try:
            peak = Peak(server.p.pid)
            fig = figures(*drive(args.cold, args.seconds, queries, lambda k: server.caller(args.timeout)))
            report(f"MCP HTTP open mode, {args.cold} clients from a cold start", fig, rss_mib=peak.done())
        finally:
            server.close()
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
