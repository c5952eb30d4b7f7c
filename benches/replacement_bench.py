"""`checkout HEAD` and `sleep --restore` at a given store size: each
command's wall time alone, and beside a second process that keeps recording
decisions, that writer's call times while the command runs (p50, p99, the
longest: the wait at the install), next to its call times with nothing
replacing, and how many of its acknowledged writes are in neither the backup
nor the live file afterwards.

Runs the `quorvel` and the module of the Python that runs it:

    .venv/bin/python benches/replacement_bench.py --edges 10000 100000 --runs 3
"""
import argparse
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable))
NOW = 1_700_000_000

WRITER = r"""
import os, sys, time, quorvel
q = quorvel.Quorvel(sys.argv[1])
k = 0
while not os.path.exists(sys.argv[2]):
    t0 = time.time()
    answer = q.record_decision(f"written {k}", f"outcome of written {k}", "caused", "w")
    t1 = time.time()
    print(k, t0, t1, answer.startswith("\u2705"), flush=True)
    k += 1
"""


def run(env, *args):
    r = subprocess.run([QUORVEL, *args], env=env, capture_output=True, text=True, timeout=3600)
    if r.returncode != 0:
        raise SystemExit(f"{args}: {r.stderr}")
    return r


def build(env, db, edges):
    run(env, "migrate", "--db", str(db))
    con = sqlite3.connect(db, isolation_level=None)
    con.execute("BEGIN")
    for k in range(edges):
        d, o = f"decision {k} on part {k % 97}", f"outcome {k} of part {k % 89}"
        con.execute("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, ?)", (d, d, NOW))
        con.execute("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, ?)", (o, o, NOW))
        con.execute("INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, event_time,"
                    " discovered_at, discovered_by) VALUES (?, ?, 'caused', 0.6, 't', ?, ?, 'llm_inferred')",
                    (d, o, NOW + k, NOW + k))
    con.execute("COMMIT")
    con.close()
    run(env, "commit", "-m", "base", "--db", str(db))
    fold(db)


def fold(db):
    con = sqlite3.connect(db)
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()


def written(path):
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=60)
    try:
        return {int(t[8:]) for (t,) in con.execute("SELECT text FROM chunks WHERE text LIKE 'written %'")}
    finally:
        con.close()


class Writer:
    def __init__(self, env, db, stop):
        self.stop = stop
        stop.unlink(missing_ok=True)
        self.proc = subprocess.Popen([sys.executable, "-c", WRITER, str(db), str(stop)], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.calls = []  # (k, start, end, acknowledged)
        self.more = threading.Condition()
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            k, t0, t1, ok = line.split()
            with self.more:
                self.calls.append((int(k), float(t0), float(t1), ok == "True"))
                self.more.notify_all()
        with self.more:
            self.more.notify_all()

    def wait_for(self, n):
        with self.more:
            self.more.wait_for(lambda: len(self.calls) >= n or self.proc.poll() is not None)

    def finish(self):
        self.stop.touch()
        self.proc.wait(timeout=600)
        self.reader.join()
        return self.calls


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def ms(v):
    return f"{v * 1000:,.1f}"


def replace_once(env, kind, db, source, keep):
    t0 = time.time()
    if kind == "checkout":
        r = run(env, "checkout", "HEAD", "--db", str(db))
        backup = r.stdout.split("pre-checkout backup: ")[1].split("\n")[0]
    else:
        r = run(env, "sleep", "--restore", str(source), "--db", str(db))
        made = r.stdout.split("Backed up current store: ")[1].split("\n")[0]
        backup = str(keep)
        os.rename(made, backup)
    return t0, time.time(), backup


def measure(env, edges, runs, work):
    db = work / "live.db"
    build(env, db, edges)
    source = work / "consolidated.db"
    shutil.copy(db, source)
    wenv = dict(env, QUORVEL_NO_LLM_POLARITY="1")
    out = {}
    # The writer alone.
    w = Writer(wenv, db, work / "stop")
    w.wait_for(300)
    alone = [t1 - t0 for _, t0, t1, _ in w.finish()]
    out["writer alone"] = (pct(alone, 50), pct(alone, 99), max(alone))
    for kind in ("checkout", "restore"):
        walls, waits, lost, failed = [], [], 0, 0
        for n in range(runs):
            # Alone.
            t0, t1, _ = replace_once(env, kind, db, source, work / f"{kind}-alone-{n}.bak")
            walls.append(t1 - t0)
            # Beside the writer.
            w = Writer(wenv, db, work / "stop")
            w.wait_for(50)
            t0, t1, backup = replace_once(env, kind, db, source, work / f"{kind}-{n}.bak")
            calls = w.finish()
            during = [c for c in calls if c[2] >= t0 and c[1] <= t1]
            waits.extend(c[2] - c[1] for c in during)
            failed += sum(1 for c in calls if not c[3])
            acked = {c[0] for c in calls if c[3]}
            held = written(db) | written(backup)
            lost += len(acked - held)
            # The next run's writer numbers its decisions from 0 again.
            con = sqlite3.connect(db, timeout=60)
            with con:
                con.execute("DELETE FROM causal_edges WHERE task_tag = 'w'")
                con.execute("DELETE FROM chunks WHERE text LIKE 'written %' OR text LIKE 'outcome of written %'")
            con.close()
        out[kind] = (statistics.median(walls), min(walls), max(walls))
        out[kind + " writer"] = (pct(waits, 50) if waits else 0, pct(waits, 99) if waits else 0,
                                 max(waits) if waits else 0, len(waits), lost, failed)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--edges", type=int, nargs="+", default=[10000])
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    for edges in args.edges:
        work = tempfile.mkdtemp(prefix="qv-replace-")
        try:
            from pathlib import Path
            env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
            env["HOME"] = work
            env["QUORVEL_CONFIG"] = os.path.join(work, "config.json")
            r = measure(env, edges, args.runs, Path(work))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        a = r["writer alone"]
        print(f"edges {edges}: writer alone p50 {ms(a[0])} ms, p99 {ms(a[1])} ms, longest {ms(a[2])} ms")
        for kind in ("checkout", "restore"):
            wall = r[kind]
            w = r[kind + " writer"]
            print(f"  {kind}: wall median {ms(wall[0])} ms (min {ms(wall[1])}, max {ms(wall[2])});"
                  f" writer during it: {w[3]} calls, p50 {ms(w[0])} ms, p99 {ms(w[1])} ms, longest {ms(w[2])} ms;"
                  f" acknowledged but lost {w[4]}, failed {w[5]}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
