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
    python benches/http_open_mode_bench.py --dir D --size N --http-only --tool search_causal --clients 1,2

--tool names the tool the HTTP clients call (default search_memory);
--http-only runs the HTTP open-mode cases alone.

With --others, only the open mode with the first count of --clients, on
servers over fresh copies: quiet, with another process recording a
decision every 50 ms on the same file, and with four stdio servers in an
agent loop (a call every 100 ms, 30% of them record_decision) on it; each
reports the whole loads of the shared graph its server logged. With
--tenant as well, the same three cases follow in tenant mode (one tenant,
its database the file the others write to); with --tenant-only, those alone.

With --cold N, a last case starts N clients at once on a new server over a
fresh copy of the store (nothing built or held when they arrive).

With --writes, three more groups, each on servers over fresh copies:
- 32 search clients for --write-run seconds with one `record_decision` at
  --write-at seconds: throughput before the write, and from 2 s after it;
- 32 search clients on a copy whose `recall_audit` holds its cap of rows
  (its prune deletes rows every 100 searches) beside one whose table is empty;
- --mixed-clients clients of which 30% of calls are `record_decision`, for
  --mixed-seconds, in open mode and then in tenant mode (one tenant whose
  store is the same copy); the write-ahead log's largest size on disk is
  sampled through each run, and its size read again --settle seconds after
  the load stops (the server still running). Each mixed run also gives
  the bytes the serving process wrote per call, from the start of the run
  to the end of the settle (so the checkpoints of the run's log count too):
  its /proc write_bytes (page cache dirtied, counted by whole folios) and
  wchar (bytes handed to write calls, the answers' few KiB included); and
  the rows of cooccurrence_edges after it.

With --mixed-only, only the mixed group, in the modes of --modes (default
open,tenant): `--mixed-only --modes open --mixed-clients 16` is the open
mode's soak.

With --embeddings, only the mixed open-mode case, run twice on servers over
fresh copies: without an embeddings endpoint, then with a stand-in one
(tests/support/fake_endpoints.py on loopback) as QUORVEL_EMBED_API; each
reports the loads of the whole shared graph its server logged.
"""
import argparse
import http.client
import json
import os
import pathlib
import random
import re
import shutil
import sqlite3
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


def drive(clients, seconds, queries, make_call, ends=None):
    """Runs `clients` threads, each calling make_call(k)() on its queries
    until the time is up; latency samples (ns), calls and wall seconds.
    `ends`, when a list, gets each call's end (seconds from the start)."""
    samples, errors = [], [0]
    lock = threading.Lock()
    start = time.perf_counter()
    deadline = start + seconds

    def client(k):
        call = make_call(k)
        mine, done = [], []
        for i in range(len(queries)):
            if time.perf_counter() >= deadline:
                break
            t0 = time.perf_counter_ns()
            try:
                call(queries[(i * 7 + k) % len(queries)])
                mine.append(time.perf_counter_ns() - t0)
                if ends is not None:
                    done.append(time.perf_counter() - start)
            except Exception:
                with lock:
                    errors[0] += 1
        with lock:
            samples.extend(mine)
            if ends is not None:
                ends.extend(done)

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


# The debug event of a load of the whole shared graph.
LOADED = "shared graph loaded"
# The debug events of a held graph dropped or not brought forward, with why.
NOT_LAID = re.compile(r'shared graph (?:dropped|not followed).*?why="([^"]*)"')
COLOURS = re.compile(r"\x1b\[[0-9;]*m")


class HttpServer:
    def __init__(self, db, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
        env.update(QUORVEL_DB=db, NO_PROXY="*", **extra)
        self.token = None
        self.loads = 0  # counted when QUORVEL_LOG shows quorvel_core::memory at debug
        self.not_laid = {}  # why -> how often, likewise
        self.p = subprocess.Popen([QUORVEL, "http", "--host", "127.0.0.1", "--port", "0"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        for raw in self.p.stderr:
            m = re.match(r"Listening on http://[^ ]*:(\d+)/mcp", raw.decode())
            if m:
                self.port = int(m.group(1))
                break

        def drain():
            for raw in self.p.stderr:
                if LOADED.encode() in raw:
                    self.loads += 1
                m = NOT_LAID.search(COLOURS.sub("", raw.decode(errors="replace")))
                if m:
                    why = m.group(1).strip()
                    self.not_laid[why] = self.not_laid.get(why, 0) + 1
        threading.Thread(target=drain, daemon=True).start()

    def caller(self, timeout, tool=None):
        """A call on one connection of its own: search_memory of its
        argument, or tool(argument) -> (name, arguments)."""
        conn = [None]
        headers = {"Content-Type": "application/json", "Host": f"127.0.0.1:{self.port}"}
        if self.token:
            headers["Authorization"] = f"Bearer {self.token}"

        def call(query):
            if conn[0] is None:
                conn[0] = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
            name, arguments = tool(query) if tool else ("search_memory", {"query": query})
            body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                               "params": {"name": name, "arguments": arguments}})
            try:
                conn[0].request("POST", "/mcp", body, headers)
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


def io_bytes(pid, field):
    """A counter of /proc/PID/io: write_bytes, the page cache bytes a process
    has dirtied (whole folios, so a 4 KiB write may count more), or wchar,
    the bytes it handed to write calls (files, sockets and pipes alike)."""
    for line in pathlib.Path(f"/proc/{pid}/io").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def cooc_rows(db):
    con = sqlite3.connect(db)
    try:
        return con.execute("SELECT COUNT(*) FROM cooccurrence_edges").fetchone()[0]
    finally:
        con.close()


def wal_mib(db):
    """The size of a database's write-ahead log (MiB; 0 when there is none)."""
    try:
        return os.path.getsize(db + "-wal") / 2**20
    except OSError:
        return 0.0


class WalPeak(Peak):
    """Samples the size of a database's write-ahead log; keeps the peak (MiB)."""

    def __init__(self, db):
        self.db = db
        super().__init__(None)

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, wal_mib(self.db))
            time.sleep(0.05)


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def fill_audit(db, rows=10000):
    """Fills recall_audit to `rows` recent rows (its cap)."""
    con = sqlite3.connect(db)
    with con:
        now = int(time.time())
        con.executemany("INSERT INTO recall_audit (created_at, query, server, mode, seeds_json, activated_nodes,"
                        " max_hop, results_json, latency_ms, result_count)"
                        " VALUES (?, 'q', 'core', 'bm25', '[]', 0, 0, '[]', 1.0, 0)",
                        [(now - i,) for i in range(rows)])
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()


def decisions(seed):
    """A thread-safe source of record_decision calls drawn from one corpus."""
    corpus = side.Corpus(seed=seed)
    lock = threading.Lock()

    def decision():
        with lock:
            d, o, r, t = corpus.decision()
        return "record_decision", {"decision": d, "outcome": o, "relation": r, "task_tag": t}

    return decision


def writes_cases(args, work, queries, report):
    decision = decisions(side.SEED + 9)

    def copy(name):
        os.makedirs(os.path.join(work, name))
        return side.copies(args, os.path.join(work, name))[0]

    def warm(server):
        server.caller(args.timeout)(queries[0])

    if not args.mixed_only:
        one_write_and_audit_cases(args, queries, report, decision, copy, warm)
    mixed_cases(args, work, queries, report, decision, copy, warm)


def one_write_and_audit_cases(args, queries, report, decision, copy, warm):
    # One write among 32 searching clients.
    server = HttpServer(copy("write_at"))
    try:
        warm(server)
        peak, ends = Peak(server.p.pid), []
        timer = threading.Timer(args.write_at, lambda: server.caller(args.timeout, lambda q: decision())("x"))
        timer.start()
        fig = figures(*drive(32, args.write_run, queries, lambda k: server.caller(args.timeout), ends))
        timer.join()
        before = sum(1 for t in ends if t < args.write_at) / args.write_at
        after_from = args.write_at + 2
        after = sum(1 for t in ends if t >= after_from) / max(1e-9, max(ends, default=after_from) - after_from)
        report("32 clients, one record_decision at %g s" % args.write_at, fig, rss_mib=peak.done(),
               per_s_before=round(before, 1), per_s_from_2s_after=round(after, 1),
               after_over_before=round(after / before, 2) if before else None)
    finally:
        server.close()

    # recall_audit at its cap beside empty.
    for name, full in (("audit_empty", False), ("audit_at_cap", True)):
        db = copy(name)
        if full:
            fill_audit(db)
        server = HttpServer(db)
        try:
            warm(server)
            peak = Peak(server.p.pid)
            fig = figures(*drive(32, args.seconds, queries, lambda k: server.caller(args.timeout)))
            report(f"32 clients, recall_audit {'at its cap' if full else 'empty'}", fig, rss_mib=peak.done())
        finally:
            server.close()


def mixed_cases(args, work, queries, report, decision, copy, warm):
    """30% writes, open mode then tenant mode (those of --modes)."""
    modes = args.modes.split(",")

    def mixed(k):
        rng = random.Random(k)
        return lambda q: decision() if rng.random() < 0.3 else ("search_memory", {"query": q})

    def mixed_run(server, db, mode):
        warm(server)
        peak, wal = Peak(server.p.pid), WalPeak(db)
        written, handed = io_bytes(server.p.pid, "write_bytes"), io_bytes(server.p.pid, "wchar")
        fig = figures(*drive(args.mixed_clients, args.mixed_seconds, queries,
                             lambda k: server.caller(args.timeout, mixed(k))))
        wal_peak = round(wal.done(), 1)
        rss = peak.done()
        time.sleep(args.settle)
        written = io_bytes(server.p.pid, "write_bytes") - written
        handed = io_bytes(server.p.pid, "wchar") - handed
        report(f"{mode}, {args.mixed_clients} clients, 30% writes, {args.mixed_seconds:g} s", fig,
               rss_mib=rss, wal_peak_mib=wal_peak, wal_after_mib=round(wal_mib(db), 1),
               written_mib=round(written / 2**20, 1),
               written_kib_per_call=round(written / 1024 / max(1, fig["calls"]), 1),
               wchar_kib_per_call=round(handed / 1024 / max(1, fig["calls"]), 1), cooc_rows=cooc_rows(db))

    if "open" in modes:
        db = copy("mixed_open")
        server = HttpServer(db)
        try:
            mixed_run(server, db, "open mode")
        finally:
            server.close()
    if "tenant" not in modes:
        return
    server, tenant_db, _ = tenant_server(args, os.path.join(work, "mixed_tenant"))
    try:
        mixed_run(server, tenant_db, "tenant mode")
    finally:
        server.close()


def tenant_server(args, tenant_dir, **extra):
    """A server in tenant mode with one tenant, on a fresh copy of the store
    under `tenant_dir`; that tenant's database, and the FTS5 copy beside it."""
    os.makedirs(os.path.join(tenant_dir, "tenants"))
    src, fts = side.copies(args, tenant_dir)
    tenant_db = os.path.join(tenant_dir, "tenants", f"bench.{fnv1a64(b'bench'):x}.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(src + suffix):
            os.rename(src + suffix, tenant_db + suffix)
    tokens = os.path.join(tenant_dir, "tokens.json")
    with open(tokens, "w") as f:
        json.dump({"bench-token-of-the-tenant": "bench"}, f)
    server = HttpServer(os.path.join(tenant_dir, "main.db"), QUORVEL_TOKENS_FILE=tokens, **extra)
    server.token = "bench-token-of-the-tenant"
    return server, tenant_db, fts


class StandInEmbeddings:
    """tests/support/fake_endpoints.py as a process of its own on loopback."""

    def __init__(self, dim=64):
        script = pathlib.Path(__file__).resolve().parent.parent / "tests" / "support" / "fake_endpoints.py"
        self.p = subprocess.Popen([sys.executable, str(script), "--dim", str(dim)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.base_url = self.p.stdout.readline().decode().strip()

    def close(self):
        self.p.stdin.close()
        self.p.wait()


class StdioAgent:
    """An agent host's stdio server on the same file, in an agent loop on a
    thread: a search_causal, a pause of `pause` seconds, now and then a
    record_decision, until stopped."""

    def __init__(self, db, seed, queries, pause=0.1):
        self.client = side.McpClient(db)
        self.decision, self.queries, self.pause = decisions(seed), queries, pause
        self.rng, self.calls = random.Random(seed), 0
        self.stop_at = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop_at.wait(self.pause):
            if self.rng.random() < 0.3:
                name, arguments = self.decision()
            else:
                name, arguments = "search_causal", {"query": self.rng.choice(self.queries)}
            self.client.call("tools/call", {"name": name, "arguments": arguments})
            self.calls += 1

    def close(self):
        self.stop_at.set()
        self.t.join()
        self.client.close()


def others_cases(args, work, queries, report):
    """The open mode's calls/s, p50 and p99 (--clients' first count of
    clients calling --tool for --seconds): quiet, with another process
    recording a decision every 50 ms, and with four stdio servers in an
    agent loop on the same file; with the whole loads of the shared graph
    the server logged in each."""
    clients = int(args.clients.split(",")[0])
    tool = lambda text: (args.tool, {"query": text})
    cases = ("quiet", "another process writing every 50 ms", "four stdio servers in an agent loop")
    modes = ([] if args.tenant_only else ["open mode"]) + (["tenant mode"] if args.tenant or args.tenant_only else [])
    for mode, case in [(m, c) for m in modes for c in cases]:
        sub = os.path.join(work, "others_" + str(abs(hash(mode + case)) % 10000))
        if mode == "open mode":
            os.makedirs(sub)
            db, fts = side.copies(args, sub)
            server = HttpServer(db, QUORVEL_LOG="quorvel_core::memory=debug")
        else:
            server, db, fts = tenant_server(args, sub, QUORVEL_LOG="quorvel_core::memory=debug")
        try:
            server.caller(args.timeout, tool)(queries[0])
            loads_before = server.loads
            server.not_laid.clear()
            extra = {}
            if case.startswith("another"):
                with side.OtherProcessWriter(db, fts) as w:
                    fig = figures(*drive(clients, args.seconds, queries, lambda k: server.caller(args.timeout, tool)))
                extra["writes"] = w.count
            elif case.startswith("four"):
                agents = [StdioAgent(db, side.SEED + 20 + k, queries) for k in range(4)]
                try:
                    fig = figures(*drive(clients, args.seconds, queries, lambda k: server.caller(args.timeout, tool)))
                finally:
                    for a in agents:
                        a.close()
                extra["stdio_calls"] = sum(a.calls for a in agents)
            else:
                fig = figures(*drive(clients, args.seconds, queries, lambda k: server.caller(args.timeout, tool)))
            report(f"MCP HTTP {mode}, {args.tool}, {clients} clients, {case}", fig,
                   graph_loads=server.loads - loads_before, not_laid=dict(server.not_laid), **extra)
        finally:
            server.close()


def embeddings_cases(args, work, queries, report):
    """The mixed open-mode case without and with an embeddings endpoint."""
    decision = decisions(side.SEED + 9)

    def mixed(k):
        rng = random.Random(k)
        return lambda q: decision() if rng.random() < 0.3 else ("search_memory", {"query": q})

    endpoint = StandInEmbeddings()
    try:
        for name, extra in (("no endpoint", {}),
                            ("stand-in embeddings endpoint",
                             {"QUORVEL_EMBED_API": endpoint.base_url, "QUORVEL_EMBED_KEY": "bench"})):
            os.makedirs(os.path.join(work, f"embed_{len(extra)}"))
            db = side.copies(args, os.path.join(work, f"embed_{len(extra)}"))[0]
            server = HttpServer(db, QUORVEL_LOG="quorvel_core::memory=debug", **extra)
            try:
                server.caller(args.timeout)(queries[0])
                loads_before = server.loads
                peak = Peak(server.p.pid)
                fig = figures(*drive(args.mixed_clients, args.mixed_seconds, queries,
                                     lambda k: server.caller(args.timeout, mixed(k))))
                report(f"open mode, {name}, {args.mixed_clients} clients, 30% writes, {args.mixed_seconds:g} s",
                       fig, rss_mib=peak.done(), graph_loads=server.loads - loads_before)
            finally:
                server.close()
    finally:
        endpoint.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--size", type=int, required=True)
    ap.add_argument("--clients", default="1,32")
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--queries", type=int, default=2000)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--cold", type=int, default=0)
    ap.add_argument("--writes", action="store_true")
    ap.add_argument("--only-writes", action="store_true")
    ap.add_argument("--write-at", type=float, default=15)
    ap.add_argument("--write-run", type=float, default=30)
    ap.add_argument("--mixed-clients", type=int, default=24)
    ap.add_argument("--mixed-seconds", type=float, default=300)
    ap.add_argument("--settle", type=float, default=5)
    ap.add_argument("--mixed-only", action="store_true", help="only the mixed cases of --writes")
    ap.add_argument("--modes", default="open,tenant", help="the mixed cases' modes")
    ap.add_argument("--embeddings", action="store_true")
    ap.add_argument("--tool", default="search_memory", help="the tool the HTTP clients call with each query")
    ap.add_argument("--http-only", action="store_true", help="only the HTTP open-mode cases")
    ap.add_argument("--others", action="store_true",
                    help="only the open mode quiet, beside another process's writes and beside four stdio servers")
    ap.add_argument("--tenant", action="store_true", help="with --others, the same cases in tenant mode too")
    ap.add_argument("--tenant-only", action="store_true", help="with --others, the cases in tenant mode alone")
    args = ap.parse_args()
    from quorvel import Quorvel

    corpus = side.Corpus(seed=side.SEED + 4)
    common = " ".join(corpus.words[:3])
    queries = [corpus.query() for _ in range(args.queries)]
    work = tempfile.mkdtemp(prefix="qvhttpbench-")
    store = {}
    def report(case, fig, **extra):
        print(json.dumps({"case": f"{case} at {args.size}", **fig, **extra, "load": side.load()}), flush=True)

    if args.embeddings:
        embeddings_cases(args, work, queries, report)
        shutil.rmtree(work)
        return
    if args.mixed_only:
        writes_cases(args, work, queries, report)
        shutil.rmtree(work)
        return
    if args.others:
        others_cases(args, work, queries, report)
        shutil.rmtree(work)
        return
    for name in ("http",) if args.only_writes or args.http_only else ("in_process", "stdio", "http", "http_cold"):
        os.makedirs(os.path.join(work, name))
        store[name] = side.copies(args, os.path.join(work, name))[0]

    if not args.only_writes and not args.http_only:
        q = Quorvel(store["in_process"])
        side.wait_for_graph(q, store["in_process"], common)
        report("in process, 1 client", figures(*drive(1, args.seconds, queries, lambda k: q.search_memory)),
               rss_mib=round(rss_mib(os.getpid()), 1))
        del q

        client = side.McpClient(store["stdio"])
        side.wait_for_spread(lambda: client.call("tools/call",
                                                 {"name": "search_memory", "arguments": {"query": common}}),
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
            tool = lambda text: (args.tool, {"query": text})
            fig = figures(*drive(n, args.seconds, queries, lambda k: server.caller(args.timeout, tool)))
            report(f"MCP HTTP open mode, {args.tool}, {n} clients", fig, rss_mib=peak.done())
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
    if args.writes or args.only_writes:
        writes_cases(args, work, queries, report)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
