"""Warm processes beside another process's `sleep`.

    python3 benches/sleep_follow_bench.py warm --edges 20000 100000 --build before=/work/before/.venv --build after=.venv
    python3 benches/sleep_follow_bench.py server --edges 20000 --clients 12 --runs 4 --build ... [--strace]

`warm`: a warm object (the module, in a process of its own) over a copy of a
store of N decisions answers 40 `search_memory` queries; another process runs
`quorvel sleep` on the file; the warm object then answers the same queries
every 100 ms until all 40 equal a fresh object's (opened after the `sleep`,
its graph built): the time from the warm object's first search after the
`sleep` (the one that meets its commits) to the end of the first round that
equals, the rounds it took, and the equal answers in the first round (or in
the last one tried, when none equals within --limit seconds).

`server`: a `quorvel http` server in the open mode over a copy of the store,
--clients clients calling it back to back (a --writes share of
`record_decision`, the rest `search_memory`); after --warm seconds `quorvel
sleep` runs beside it: the `sleep`'s wall time, the server's calls per second
while it ran against the last half of the --warm seconds before it, and the
p50, p99 and longest of its calls that overlapped it. With --strace, the `sleep` runs under `strace -f -c` and
the counts of its fcntl, nanosleep/clock_nanosleep and fdatasync/fsync calls
are printed beside.

Each build is an environment with `quorvel` and the module installed; the
builds take turns on fresh copies of one store per size.
"""
import argparse
import json
import os
import pathlib
import random
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from turn_bench import Server, env_for, fresh_copy, http_clients, pct  # noqa: E402  the server, clients and store copies


def build_store(venv, env, db, edges):
    """Decisions of which a quarter failed, a seventh came from the user's
    feedback and a fifth were recalled an hour ago, so that `sleep` protects
    and reinforces a share of them, decays every confidence and flags
    skewed tags; a fact every ten decisions. The chunks' words are posted
    as a write of this system posts them."""
    subprocess.run([os.path.join(venv, "bin", "quorvel"), "migrate", "--db", str(db)], env=env, check=True,
                   capture_output=True)
    now = int(time.time())
    rng = random.Random(7)
    con = sqlite3.connect(db, isolation_level=None)
    con.execute("BEGIN")
    for k in range(edges):
        d = f"decision {k} on part {k % 97} using tool {k % 13}"
        o = f"outcome {k} of part {k % 89}" + (" and the build failed" if k % 4 == 0 else " tests passed")
        t = now - 86400 * 3 - (edges - k) * 5
        for cid, text in ((f"d{k}", d), (f"o{k}", o)):
            con.execute("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, ?)", (cid, text, t))
            con.executemany("INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES (?, ?)",
                            [(w, cid) for w in set(re.findall("[a-z0-9]+", text.lower()))])
        con.execute("INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, event_time,"
                    " discovered_at, discovered_by, last_accessed_at) VALUES (?, ?, 'caused', ?, ?, ?, ?, ?, ?)",
                    (f"d{k}", f"o{k}", round(rng.uniform(0.3, 0.95), 3), f"t{k % 50}", t, t,
                     "user_feedback" if k % 7 == 0 else "llm_inferred", (now - 3600) if k % 5 == 0 else None))
        if k % 10 == 0:
            con.execute("INSERT OR IGNORE INTO agent_facts (key, value, scope, confidence, created_at, updated_at)"
                        " VALUES (?, ?, 'user', 0.8, ?, ?)", (f"key {k % 500}", f"value {k} part {k % 97}", t, t))
    con.execute("COMMIT")
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()


QUERIES = [f"decision part {k * 7 % 97} tool {k % 13}" if k % 2 else f"outcome of part {k * 5 % 89} failed"
           for k in range(40)]

# A process holding one object over the file: "ask" answers the 40 queries,
# "wait" waits for the graph build it started beside its searches (when the
# module tells of one), "fresh" answers them from a new object whose graph is
# built first.
HOLDER = r"""
import json, sys, time, quorvel
db, queries = sys.argv[1], json.loads(sys.argv[2])
q = quorvel.Quorvel(db)
def ask(obj):
    return [obj.search_memory(x) for x in queries]
def warm(obj):
    # Until the graph built beside the first searches answers them.
    while not obj.search_memory(queries[0]).startswith("[unified/spread]"):
        time.sleep(0.02)
    ask(obj)
warm(q)
print("ready", flush=True)
for line in sys.stdin:
    cmd = line.strip()
    if cmd == "ask":
        print(json.dumps(ask(q)), flush=True)
    elif cmd == "fresh":
        f = quorvel.Quorvel(db)
        warm(f)
        print(json.dumps(ask(f)), flush=True)
        del f
"""


class Holder:
    def __init__(self, venv, env, db):
        self.p = subprocess.Popen([os.path.join(venv, "bin", "python"), "-c", HOLDER, str(db), json.dumps(QUERIES)],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "ready"

    def ask(self, cmd="ask"):
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=600)


def quorvel(venv, env, *args, pre=()):
    t0 = time.time()
    r = subprocess.run([*pre, os.path.join(venv, "bin", "quorvel"), *args], env=env, capture_output=True, text=True,
                       timeout=7200)
    return r, time.time() - t0


def each_round(args, work, builds, bases):
    """Every size, --runs times, every build in turn: (size, build name, its
    environment, a fresh copy of the size's store)."""
    for edges, base in bases:
        for run in range(args.runs):
            for name, venv in builds:
                yield edges, name, venv, env_for(work), fresh_copy(base, work, "live.db")


def warm_cases(args, work, builds, bases):
    print("| size | build | sleep | first round after it: equal | equal after | rounds |")
    print("|---|---|---|---|---|---|")
    for edges, name, venv, env, db in each_round(args, work, builds, bases):
        warm = Holder(venv, env, db)
        r, wall = quorvel(venv, env, "sleep", "--db", str(db))
        assert r.returncode == 0, r.stderr
        checker = Holder(venv, env, db)
        want = checker.ask("fresh")
        checker.close()
        rounds, first, equal_at, last = 0, None, None, 0
        # From the warm object's first search after the sleep, which
        # is what finds the sleep's commits.
        ended = time.time()
        while time.time() - ended < args.limit:
            got = warm.ask()
            rounds += 1
            last = sum(a == b for a, b in zip(got, want))
            if first is None:
                first = last
            if last == len(want):
                equal_at = time.time() - ended
                break
            time.sleep(0.1)
        warm.close()
        after = f"{equal_at:.2f} s" if equal_at is not None else f"not in {args.limit:.0f} s ({last} of 40)"
        print(f"| {edges:,} | {name} | {wall:.2f} s | {first} of 40 | {after} | {rounds} |", flush=True)


STRACE_CALLS = ("fcntl", "nanosleep", "clock_nanosleep", "fdatasync", "fsync")


def strace_counts(path):
    counts = {}
    for line in pathlib.Path(path).read_text().splitlines():
        f = line.split()
        if len(f) >= 5 and f[-1] in STRACE_CALLS:
            errors = int(f[4]) if len(f) == 6 else 0
            counts[f[-1]] = (int(f[3]), errors)
    return counts


def server_cases(args, work, builds, bases):
    extra = " fcntl (refused) | sleeps | syncs |" if args.strace else ""
    print(f"| size | build | sleep | calls/s before | calls/s during | kept | p50 / p99 during | longest call during |{extra}")
    print("|---|---|---|---|---|---|---|---|" + ("---|---|---|" if args.strace else ""))
    for edges, name, venv, env, db in each_round(args, work, builds, bases):
        server = Server(venv, env, db)
        stop = threading.Event()
        tally = {"lock": threading.Lock(), "calls": 0, "failed": 0, "times": []}
        threads = http_clients(server.port, args.clients, args.writes, stop, tally,
                               query=lambda rng: QUERIES[rng.randrange(len(QUERIES))])
        time.sleep(args.warm)
        pre, trace = (), work / "strace.txt"
        if args.strace:
            pre = ("strace", "-f", "-c", "-o", str(trace))
        t0 = time.time()
        r, wall = quorvel(venv, env, "sleep", "--db", str(db), pre=pre)
        t1 = time.time()
        stop.set()
        for t in threads:
            t.join()
        server.close()
        assert r.returncode == 0, r.stderr
        calls = tally["times"]
        before = [c for c in calls if t0 - args.warm / 2 <= c[1] < t0]
        during = [c for c in calls if t0 <= c[1] <= t1]
        overlap = [c for c in calls if c[1] >= t0 and c[0] <= t1]
        rate_before = len(before) / (args.warm / 2)
        rate_during = len(during) / (t1 - t0)
        longest = max((c[1] - c[0] for c in overlap), default=0)
        failed = sum(1 for c in calls if not c[2])
        lat = [c[1] - c[0] for c in overlap]
        row = (f"| {edges:,} | {name} | {wall:.2f} s | {rate_before:,.0f} | {rate_during:,.0f} | "
               f"{rate_during / rate_before:.0%} | {pct(lat, 50) * 1000:,.0f} / {pct(lat, 99) * 1000:,.0f} ms | "
               f"{longest * 1000:,.0f} ms |")
        if args.strace:
            c = strace_counts(trace)
            sleeps = sum(c.get(k, (0, 0))[0] for k in ("nanosleep", "clock_nanosleep"))
            syncs = sum(c.get(k, (0, 0))[0] for k in ("fdatasync", "fsync"))
            row += f" {c.get('fcntl', (0, 0))[0]:,} ({c.get('fcntl', (0, 0))[1]:,}) | {sleeps:,} | {syncs} |"
        if failed:
            row += f" {failed} failed calls"
        print(row, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=["warm", "server"])
    ap.add_argument("--edges", type=int, nargs="+", default=[20000])
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--limit", type=float, default=60.0)
    ap.add_argument("--clients", type=int, default=12)
    ap.add_argument("--writes", type=float, default=0.1)
    ap.add_argument("--warm", type=float, default=6.0)
    ap.add_argument("--strace", action="store_true")
    ap.add_argument("--build", action="append", required=True, help="name=venv")
    args = ap.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build]
    with tempfile.TemporaryDirectory(prefix="qv-sleep-follow-") as d:
        work = pathlib.Path(d)
        print(f"load at start: {os.getloadavg()}, cpus: {os.cpu_count()}, {time.strftime('%H:%M UTC', time.gmtime())}")
        bases = []
        for edges in args.edges:
            base = work / f"base-{edges}.db"
            build_store(builds[0][1], env_for(work), base, edges)
            bases.append((edges, base))
        {"warm": warm_cases, "server": server_cases}[args.case](args, work, builds, bases)
        print(f"load at end: {os.getloadavg()}, {time.strftime('%H:%M UTC', time.gmtime())}")


if __name__ == "__main__":
    main()
