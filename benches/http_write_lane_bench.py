"""Searches over HTTP beside writes that wait for the write lock, and what
the write lane costs calls in a quiet server, for each build in one sitting:

    python3 benches/http_write_lane_bench.py --build before=/work/before/.venv --build after=.venv

behind: for each N of --waiting (default 0,3,6,12) and each build, an
open-mode `quorvel http` on one processor (taskset --server-cpus, so four
workers) over a fresh copy of a store of --decisions decisions; a stdio
server of the same build recording decisions on the same file is stopped
(SIGSTOP) while it holds the write lock; N clients then send one
`record_decision` each over HTTP, and once they have had --settle seconds
to reach the server, one client sends `search_memory` calls one after
another. The holder goes on (SIGCONT) --stop seconds after it was stopped.
For the searches that began during the stop: how many, p50, p99 and the
slowest, each counted until its answer (a search held until the holder
went on counts the whole wait). Then the N writes' answers.

quiet: the same server over a fresh copy with nobody else (server on
--quiet-cpus): --clients clients each calling `search_memory`, then
`record_decision`, for --seconds. stdio: the stdio server with one client
calling each in turn, one call at a time, --rounds times. Calls per
second, p50, p99.
"""
import argparse
import http.client
import json
import os
import pathlib
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "py"))
from qv_stopped_writer_util import stop_holding  # noqa: E402
from turn_bench import Server, env_for  # noqa: E402  a build's `quorvel http`; its environment

WORDS = ("redis pool cache queue retry deploy rollback index shard replica timeout latency memory disk cpu "
         "thread lock batch stream worker").split()

FILL = r"""
import random, sys, quorvel
q = quorvel.Quorvel(sys.argv[1])
rng = random.Random(7)
words = sys.argv[3].split()
for i in range(int(sys.argv[2])):
    d = " ".join(rng.choice(words) for _ in range(6))
    o = " ".join(rng.choice(words) for _ in range(5))
    q.record_decision(f"{d} {i}", f"{o} {i}", "caused", rng.choice(["ops", "db", "web"]))
"""


def pct(samples, q):
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * q))] if s else float("nan")


def ms(x):
    return f"{x * 1000:,.1f} ms" if x == x else "—"


def caller(port):
    """A call on one connection of its own: the text of a tool's answer."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    headers = {"Content-Type": "application/json", "Host": f"127.0.0.1:{port}"}

    def call(name, arguments):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": name, "arguments": arguments}})
        conn.request("POST", "/mcp", body, headers)
        r = conn.getresponse()
        return checked(name, json.loads(r.read())["result"]["content"][0]["text"])
    return call


class Stdio:
    """A stdio server of a build, its replies read as they come."""

    def __init__(self, venv, env, db):
        self.p = subprocess.Popen([os.path.join(venv, "bin", "quorvel")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=dict(env, QUORVEL_DB=db))
        self.send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "bench", "version": "1"}}})
        self.p.stdout.readline()

    def send(self, message):
        self.p.stdin.write((json.dumps(message) + "\n").encode())
        self.p.stdin.flush()

    def call(self, name, arguments, i=1):
        self.send({"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": name, "arguments": arguments}})
        return json.loads(self.p.stdout.readline())

    def close(self):
        self.p.send_signal(signal.SIGKILL)
        self.p.wait()


def checked(tool, text):
    """A tool's answer; a failed one stops the bench (its figures would time failures)."""
    if text.startswith("❌") or (tool == "record_decision" and not text.startswith("✅")):
        raise SystemExit(f"{tool} failed: {text[:200]}")
    return text


def record_args(k):
    return {"decision": f"waiting write {k} on the redis pool", "outcome": f"outcome {k}", "relation": "caused",
            "task_tag": "bench"}


def holder_feed(holder, stop):
    """Keeps the stdio holder recording decisions until `stop` is set."""
    def feed():
        k = 0
        while not stop.is_set():
            try:
                holder.call("record_decision", record_args(100000 + k), i=k + 1)
            except (OSError, ValueError):
                return
            k += 1
    t = threading.Thread(target=feed, daemon=True)
    t.start()
    return t


def behind(args, work, store, name, venv, waiting):
    env = env_for(work)
    db = str(work / f"{name}-behind-{waiting}.db")
    shutil.copyfile(store, db)
    server = Server(venv, env, db, pin=["taskset", "-c", args.server_cpus])
    holder = Stdio(venv, env, db)
    stop_feed = threading.Event()
    holder_feed(holder, stop_feed)
    search = caller(server.port)
    search("search_memory", {"query": "redis pool latency"})  # the shared graph is built
    time.sleep(0.3)
    stop_holding(holder.p.pid, db)
    stopped_at = time.perf_counter()
    resumed = threading.Event()

    def resume():
        time.sleep(max(0.0, args.stop - (time.perf_counter() - stopped_at)))
        stop_feed.set()
        os.kill(holder.p.pid, signal.SIGCONT)
        resumed.set()
    threading.Thread(target=resume, daemon=True).start()

    answers = []

    def write(k):
        answers.append(caller(server.port)("record_decision", record_args(k)))
    writers = [threading.Thread(target=write, args=(k,)) for k in range(waiting)]
    for t in writers:
        t.start()
    time.sleep(args.settle)
    samples = []
    while not resumed.is_set():
        t0 = time.perf_counter()
        search("search_memory", {"query": WORDS[len(samples) % len(WORDS)] + " pool"})
        samples.append(time.perf_counter() - t0)
    for t in writers:
        t.join()
    recorded = sum(a.startswith("✅") for a in answers)
    print(f"| {waiting} | {name} | {len(samples)} | {ms(pct(samples, 0.5))} | {ms(pct(samples, 0.99))} | "
          f"{ms(max(samples))} | {recorded}/{waiting} |", flush=True)
    holder.close()
    server.close()


def drive(clients, seconds, make_call):
    samples, lock = [], threading.Lock()
    deadline = time.perf_counter() + seconds

    def client(k):
        call, mine, i = make_call(k), [], 0
        while time.perf_counter() < deadline:
            t0 = time.perf_counter()
            call(i)
            mine.append(time.perf_counter() - t0)
            i += 1
        with lock:
            samples.extend(mine)
    start = time.perf_counter()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return samples, time.perf_counter() - start


def quiet(args, work, store, name, venv):
    env = env_for(work)
    db = str(work / f"{name}-quiet.db")
    shutil.copyfile(store, db)
    server = Server(venv, env, db, pin=["taskset", "-c", args.quiet_cpus])
    caller(server.port)("search_memory", {"query": "redis pool latency"})
    cases = [
        ("search_memory", lambda k: (lambda c: lambda i: c("search_memory", {"query": WORDS[(i + k) % len(WORDS)]}))(
            caller(server.port))),
        ("record_decision", lambda k: (lambda c: lambda i: c("record_decision", record_args(k * 1000000 + i)))(
            caller(server.port))),
    ]
    for tool, make in cases:
        for clients in args.clients:
            samples, wall = drive(clients, args.seconds, make)
            print(f"| HTTP {tool} | {clients} | {name} | {len(samples) / wall:,.0f} | {ms(pct(samples, 0.5))} | "
                  f"{ms(pct(samples, 0.99))} |", flush=True)
    server.close()


def quiet_stdio(args, work, store, name, venv, round_):
    env = env_for(work)
    db = str(work / f"{name}-quiet-stdio-{round_}.db")
    shutil.copyfile(store, db)
    stdio = Stdio(venv, env, db)
    stdio.call("search_memory", {"query": "redis pool latency"})
    for tool, arguments in (("search_memory", lambda i: {"query": WORDS[i % len(WORDS)]}),
                            ("record_decision", lambda i: record_args(i))):
        samples, wall = drive(1, args.seconds, lambda k: lambda i: checked(
            tool, stdio.call(tool, arguments(i), i=i + 1)["result"]["content"][0]["text"]))
        print(f"| stdio {tool} | 1 | {name} | {len(samples) / wall:,.0f} | {ms(pct(samples, 0.5))} | "
              f"{ms(pct(samples, 0.99))} |", flush=True)
    stdio.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", required=True, help="name=venv")
    ap.add_argument("--decisions", type=int, default=2000)
    ap.add_argument("--waiting", default="0,3,6,12")
    ap.add_argument("--stop", type=float, default=8.0, help="seconds the holder stays stopped")
    ap.add_argument("--settle", type=float, default=1.0)
    ap.add_argument("--server-cpus", default="0")
    ap.add_argument("--quiet-cpus", default="0-3")
    ap.add_argument("--clients", default="1,16")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--parts", default="behind,quiet,stdio")
    ap.add_argument("--rounds", type=int, default=1, help="times the stdio part runs, the builds in turn")
    args = ap.parse_args()
    args.clients = [int(c) for c in args.clients.split(",")]
    builds = [tuple(b.split("=", 1)) for b in args.build]
    with tempfile.TemporaryDirectory(prefix="qv-write-lane-") as d:
        work = pathlib.Path(d)
        store = str(work / "store.db")
        subprocess.run([os.path.join(builds[-1][1], "bin", "python"), "-c", FILL, store, str(args.decisions),
                        " ".join(WORDS)], env=env_for(work), check=True)
        # Copies are made of the file alone: everything in it first.
        con = sqlite3.connect(store)
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        con.close()
        print(f"load at start: {os.getloadavg()}, cpus: {os.cpu_count()}, {time.strftime('%H:%M UTC', time.gmtime())}")
        if "behind" in args.parts:
            print("| writes waiting | build | searches begun in the stop | p50 | p99 | slowest | writes recorded |")
            print("|---|---|---|---|---|---|---|")
            for waiting in (int(n) for n in args.waiting.split(",")):
                for name, venv in builds:
                    behind(args, work, store, name, venv, waiting)
        if "quiet" in args.parts:
            print("| calls | clients | build | calls/s | p50 | p99 |")
            print("|---|---|---|---|---|---|")
            for name, venv in builds:
                quiet(args, work, store, name, venv)
        if "stdio" in args.parts:
            print("| calls | clients | build | calls/s | p50 | p99 |")
            print("|---|---|---|---|---|---|")
            for round_ in range(args.rounds):
                for name, venv in builds:
                    quiet_stdio(args, work, store, name, venv, round_)
        print(f"load at end: {os.getloadavg()}, {time.strftime('%H:%M UTC', time.gmtime())}")


if __name__ == "__main__":
    main()
