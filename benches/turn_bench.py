"""Writers beside long work on the same memory: how many of their writes
fail and how long the longest waited.

    python3 benches/turn_bench.py replace --edges 100000 200000 --writers 3 \
        [--kinds checkout restore sleep] [--runs 1] --build before=/tmp/base/.venv --build after=.venv
    python3 benches/turn_bench.py first --edges 100000 --writers 12 --trials 5 --build ...
    python3 benches/turn_bench.py http-sleep --edges 50000 --clients 16 --writes 0.28 --build ...
    python3 benches/turn_bench.py pace --edges 10000 --seconds 20 --build ...

`replace`: processes recording decisions flat out (through the module, as an
agent does) beside one `checkout HEAD`, `sleep --restore <copy>` or `sleep`
on a store of N edges; per case the command's wall time and exit code, the
writer calls that overlapped it, how many of them failed, and the longest.
`first`: writers flat out on a store of N edges, and beside them, one at a
time, fresh processes that open the store and record one decision: how many
recorded, and the time of each. `http-sleep`: `quorvel http` serving
--clients clients (a --writes share of `record_decision`, the rest
`search_memory`) over a store of N edges, and `sleep` started beside it:
its exit code and wall time, and the clients' failed calls. `pace`: one
writer process alone, then three, for --seconds each: a call's p50 and p99,
and the calls per second of all of them.

Each build is an environment with `quorvel` and the module installed; the
builds take turns on fresh copies of one store per size, so they meet the
same load.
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
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from replacement_bench import WRITER  # noqa: E402  the writer of decisions, flat out

NOW = 1_700_000_000


FIRST = r"""
import sys, time
t0 = time.time()
import quorvel
q = quorvel.Quorvel(sys.argv[1])
answer = q.record_decision(sys.argv[2], "outcome of " + sys.argv[2], "caused", "fresh")
print(time.time() - t0, answer.startswith("\u2705"), answer.replace("\n", " ")[:200], flush=True)
"""


def env_for(work):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "DEEPSEEK_"))}
    env.update(HOME=str(work), QUORVEL_CONFIG=str(work / "none.json"), QUORVEL_NO_LLM_POLARITY="1", NO_PROXY="*")
    return env


def quorvel(venv, env, *args, check=True):
    t0 = time.time()
    r = subprocess.run([os.path.join(venv, "bin", "quorvel"), *args], env=env, capture_output=True, text=True,
                       timeout=7200)
    if check and r.returncode != 0:
        raise SystemExit(f"{args}: {r.stderr}")
    return r, time.time() - t0


def build_store(venv, env, db, edges):
    quorvel(venv, env, "migrate", "--db", str(db))
    con = sqlite3.connect(db, isolation_level=None)
    con.execute("BEGIN")
    for k in range(edges):
        d, o = f"decision {k} on part {k % 97}", f"outcome {k} of part {k % 89}"
        con.execute("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, ?)", (f"d{k}", d, NOW))
        con.execute("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, ?)", (f"o{k}", o, NOW))
        con.execute("INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, event_time,"
                    " discovered_at, discovered_by) VALUES (?, ?, 'caused', 0.6, ?, ?, ?, 'llm_inferred')",
                    (f"d{k}", f"o{k}", f"t{k % 50}", NOW + k, NOW + k))
    con.execute("COMMIT")
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    quorvel(venv, env, "commit", "-m", "base", "--db", str(db))


def stores(args, work, builds):
    """Each size's store, built once (by the first build) for every build."""
    for edges in args.edges:
        base = work / f"base-{edges}.db"
        build_store(builds[0][1], env_for(work), base, edges)
        yield edges, base


def live_copy(base, work):
    """The environment of a case and a fresh copy of the store it works on."""
    return env_for(work), fresh_copy(base, work, "live.db")


def fresh_copy(base, work, name):
    """A copy of the store at `base` (and its state directory) under `work`."""
    db = work / name
    for p in work.glob(name + "*"):
        shutil.rmtree(p) if p.is_dir() else p.unlink()
    shutil.copy(base, db)
    if pathlib.Path(str(base) + ".qv").exists():
        shutil.copytree(str(base) + ".qv", str(db) + ".qv")
    return db


class Writers:
    """`count` processes recording decisions until the stop file appears."""

    def __init__(self, venv, env, db, count):
        self.stop = db.with_name(db.name + ".stop")
        self.stop.unlink(missing_ok=True)
        self.procs = [subprocess.Popen([os.path.join(venv, "bin", "python"), "-c", WRITER, str(db), str(self.stop),
                                        str(n * 10_000_000)], env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True) for n in range(count)]
        self.calls = []  # (start, end, acknowledged)
        self.answered = set()  # the processes that have finished a call
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._read, args=(p,)) for p in self.procs]
        for r in self.readers:
            r.start()

    def _read(self, proc):
        for line in proc.stdout:
            _, t0, t1, ok = line.split()
            with self.lock:
                self.calls.append((float(t0), float(t1), ok == "True"))
                self.answered.add(proc.pid)

    def count(self):
        with self.lock:
            return len(self.calls)

    def finish(self):
        self.stop.touch()
        for p in self.procs:
            p.wait(timeout=900)
        for r in self.readers:
            r.join()
        return self.calls


def warm(writers, n, every=False):
    """Until `n` calls have ended, and with `every`, one of each process."""
    while writers.count() < n or (every and len(writers.answered) < len(writers.procs)):
        time.sleep(0.05)


def overlapping(calls, t0, t1):
    return [c for c in calls if c[1] >= t0 and c[0] <= t1]


def ms(v):
    return f"{v * 1000:,.0f}"


def replace_cases(args, work, builds):
    print("| size | build | command | exit | wall | writer calls during it | failed | longest write |")
    print("|---|---|---|---|---|---|---|---|")
    for edges, base in stores(args, work, builds):
        source = work / f"source-{edges}.db"
        con = sqlite3.connect(base)
        con.execute("VACUUM INTO ?", (str(source),))
        con.close()
        for kind in args.kinds:
            for run in range(args.runs):
                for name, venv in builds:
                    env, db = live_copy(base, work)
                    writers = Writers(venv, env, db, args.writers)
                    warm(writers, 20 * args.writers)
                    words = {"checkout": ["checkout", "HEAD"], "restore": ["sleep", "--restore", str(source)],
                             "sleep": ["sleep"]}[kind]
                    t0 = time.time()
                    r, wall = quorvel(venv, env, *words, "--db", str(db), check=False)
                    t1 = time.time()
                    time.sleep(1)
                    calls = writers.finish()
                    during = overlapping(calls, t0, t1)
                    failed = sum(1 for c in calls if not c[2])
                    longest = max((c[1] - c[0] for c in during), default=0)
                    err = "" if r.returncode == 0 else " " + r.stderr.strip().splitlines()[-1][:120]
                    print(f"| {edges:,} | {name} | {kind} | {r.returncode}{err} | {ms(wall)} ms | {len(during):,} "
                          f"| {failed} | {ms(longest)} ms |", flush=True)


def first_cases(args, work, builds):
    print("| size | build | writers | recorded | each first write (s) |")
    print("|---|---|---|---|---|")
    for edges, base in stores(args, work, builds):
        for name, venv in builds:
            env, db = live_copy(base, work)
            writers = Writers(venv, env, db, args.writers)
            warm(writers, 20 * args.writers, every=args.all_writing)
            times, recorded, notes = [], 0, []
            for trial in range(args.trials):
                out = subprocess.run([os.path.join(venv, "bin", "python"), "-c", FIRST, str(db), f"fresh {trial}"],
                                     env=env, capture_output=True, text=True, timeout=900).stdout.split(" ", 2)
                times.append(float(out[0]))
                recorded += out[1] == "True"
                if out[1] != "True":
                    notes.append(out[2].strip())
            calls = writers.finish()
            failed = sum(1 for c in calls if not c[2])
            print(f"| {edges:,} | {name} | {args.writers} ({failed} of {len(calls):,} calls failed) | "
                  f"{recorded} of {args.trials} | {', '.join(f'{t:.2f}' for t in times)} |"
                  + (f" {notes[0]}" if notes else ""), flush=True)


class Server:
    """`quorvel http` of `venv` over `db`; `pin` (a list of words, such as
    taskset's) goes before the command."""
    def __init__(self, venv, env, db, pin=()):
        self.p = subprocess.Popen([*pin, os.path.join(venv, "bin", "quorvel"), "http", "--host", "127.0.0.1",
                                   "--port", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  env=dict(env, QUORVEL_DB=str(db)))
        for raw in self.p.stderr:
            m = re.match(r"Listening on http://[^ ]*:(\d+)/mcp", raw.decode())
            if m:
                self.port = int(m.group(1))
                break
        threading.Thread(target=lambda: [None for _ in self.p.stderr], daemon=True).start()

    def close(self):
        self.p.terminate()
        self.p.wait()


def http_clients(port, clients, share, stop, tally, query=lambda rng: f"decision part {rng.randrange(97)}"):
    """`clients` threads calling the server until `stop`; `tally` counts the
    calls and the failed ones, and its "times" (when given) gets each call's
    (start, end, acknowledged)."""
    def client(k):
        rng = random.Random(k)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        n = 0
        while not stop.is_set():
            n += 1
            if rng.random() < share:
                name, arguments = "record_decision", {"decision": f"client {k} call {n}",
                                                      "outcome": f"outcome {k} {n}", "relation": "caused",
                                                      "task_tag": "http"}
            else:
                name, arguments = "search_memory", {"query": query(rng)}
            body = json.dumps({"jsonrpc": "2.0", "id": n, "method": "tools/call",
                               "params": {"name": name, "arguments": arguments}})
            t0 = time.time()
            try:
                conn.request("POST", "/mcp", body, {"Content-Type": "application/json",
                                                     "Host": f"127.0.0.1:{port}"})
                data = conn.getresponse().read()
                text = json.loads(data)["result"]["content"][0]["text"]
                ok = not text.startswith("\u274c")
            except Exception:
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                ok = False
            with tally["lock"]:
                tally["calls"] += 1
                tally["failed"] += not ok
                if "times" in tally:
                    tally["times"].append((t0, time.time(), ok))
    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    return threads


def http_sleep_cases(args, work, builds):
    print("| size | build | clients | sleep exit | sleep wall | client calls | failed |")
    print("|---|---|---|---|---|---|---|")
    for edges, base in stores(args, work, builds):
        for run in range(args.runs):
            for name, venv in builds:
                env, db = live_copy(base, work)
                server = Server(venv, env, db)
                stop = threading.Event()
                tally = {"lock": threading.Lock(), "calls": 0, "failed": 0}
                threads = http_clients(server.port, args.clients, args.writes, stop, tally)
                time.sleep(args.warm)
                r, wall = quorvel(venv, env, "sleep", "--db", str(db), check=False)
                stop.set()
                for t in threads:
                    t.join()
                server.close()
                err = "" if r.returncode == 0 else " " + r.stderr.strip().splitlines()[-1][:120]
                print(f"| {edges:,} | {name} | {args.clients} ({args.writes:.0%} writes) | {r.returncode}{err} | "
                      f"{wall:,.1f} s | {tally['calls']:,} | {tally['failed']} |", flush=True)


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))] if s else 0


def pace_cases(args, work, builds):
    print("| size | build | writers | calls | p50 | p99 | calls/s | failed |")
    print("|---|---|---|---|---|---|---|---|")
    for edges, base in stores(args, work, builds):
        for run in range(args.runs):
            for count in (1, 3):
                for name, venv in builds:
                    env, db = live_copy(base, work)
                    writers = Writers(venv, env, db, count)
                    warm(writers, 50 * count)
                    t0 = time.time()
                    time.sleep(args.seconds)
                    t1 = time.time()
                    calls = [c for c in writers.finish() if c[0] >= t0 and c[1] <= t1]
                    lat = [c[1] - c[0] for c in calls]
                    print(f"| {edges:,} | {name} | {count} | {len(calls):,} | {pct(lat, 50) * 1000:.2f} ms | "
                          f"{pct(lat, 99) * 1000:.2f} ms | {len(calls) / (t1 - t0):,.0f} | "
                          f"{sum(1 for c in calls if not c[2])} |", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=["replace", "first", "http-sleep", "pace"])
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--edges", type=int, nargs="+", default=[100000])
    ap.add_argument("--writers", type=int, default=3)
    ap.add_argument("--kinds", nargs="+", default=["checkout", "restore", "sleep"])
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--trials", type=int, default=5)
    ap.add_argument("--clients", type=int, default=16)
    ap.add_argument("--writes", type=float, default=0.28)
    ap.add_argument("--warm", type=float, default=5.0)
    ap.add_argument("--all-writing", action="store_true",
                    help="first: start the fresh processes once every writer has recorded, not while some still load")
    ap.add_argument("--build", action="append", required=True, help="name=venv")
    args = ap.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build]
    with tempfile.TemporaryDirectory(prefix="qv-turn-bench-") as d:
        work = pathlib.Path(d)
        print(f"load at start: {os.getloadavg()}, cpus: {os.cpu_count()}, {time.strftime('%H:%M UTC', time.gmtime())}")
        {"replace": replace_cases, "first": first_cases, "http-sleep": http_sleep_cases,
         "pace": pace_cases}[args.case](args, work, builds)
        print(f"load at end: {os.getloadavg()}, {time.strftime('%H:%M UTC', time.gmtime())}")


if __name__ == "__main__":
    main()
