"""`checkout HEAD` and `sleep --restore` at a given store size: each
command's wall time alone, and beside processes that keep recording
decisions (one, or --writers N), the writers' call times while the command
runs (p50, p99, the longest: the wait at the install), next to their call
times with nothing replacing, and how many acknowledged writes are in
neither the backup nor the live file afterwards.

The write lock's hold by each replacement, measured from outside alike for
every build: a probe that asks for the write lock again and again (BEGIN
IMMEDIATE, COMMIT, SQLite's own busy waits of at most 100 ms) and the
longest it waited; and, from a build that logs it, the hold the command
reports itself ("replacement held the write lock", with its parts and what
the backup read under the lock, and before it when the build says).

Each build is an environment with `quorvel` and the module installed
(`bin/quorvel`, `bin/python`); builds take turns on one store per size, so
they are measured under the same load:

    python3 benches/replacement_bench.py --edges 10000 100000 --runs 3 [--writers 4] \
        [--kinds checkout] --build before=/tmp/base/.venv --build after=.venv
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

NOW = 1_700_000_000

WRITER = r"""
import os, sys, time, quorvel
q = quorvel.Quorvel(sys.argv[1])
k = int(sys.argv[3])
while not os.path.exists(sys.argv[2]):
    t0 = time.time()
    answer = q.record_decision(f"written {k}", f"outcome of written {k}", "caused", "w")
    t1 = time.time()
    print(k, t0, t1, answer.startswith("\u2705"), flush=True)
    k += 1
"""


def run(env, *args, venv):
    r = subprocess.run([os.path.join(venv, "bin", "quorvel"), *args], env=env, capture_output=True, text=True, timeout=3600)
    if r.returncode != 0:
        raise SystemExit(f"{args}: {r.stderr}")
    return r


def build(env, db, edges, venv):
    run(env, "migrate", "--db", str(db), venv=venv)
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
    run(env, "commit", "-m", "base", "--db", str(db), venv=venv)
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
    """`count` processes recording decisions, each numbering its own from
    a million apart."""

    def __init__(self, env, db, stop, venv, count=1):
        self.stop = stop
        stop.unlink(missing_ok=True)
        self.procs = [subprocess.Popen([os.path.join(venv, "bin", "python"), "-c", WRITER, str(db), str(stop),
                                        str(n * 1_000_000)], env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True) for n in range(count)]
        self.calls = []  # (k, start, end, acknowledged)
        self.more = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(p,)) for p in self.procs]
        for r in self.readers:
            r.start()

    def _read(self, proc):
        for line in proc.stdout:
            k, t0, t1, ok = line.split()
            with self.more:
                self.calls.append((int(k), float(t0), float(t1), ok == "True"))
                self.more.notify_all()
        with self.more:
            self.more.notify_all()

    def wait_for(self, n):
        with self.more:
            self.more.wait_for(lambda: len(self.calls) >= n or any(p.poll() is not None for p in self.procs))

    def finish(self):
        self.stop.touch()
        for p in self.procs:
            p.wait(timeout=600)
        for r in self.readers:
            r.join()
        return self.calls


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def ms(v):
    return f"{v * 1000:,.1f}"


class Probe:
    """Asks for the write lock of `db` in a loop until stopped; `waits`
    holds how long each ask took."""

    def __init__(self, db):
        self.con = sqlite3.connect(db, timeout=600, isolation_level=None, check_same_thread=False)
        self.waits = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            t0 = time.time()
            self.con.execute("BEGIN IMMEDIATE")
            self.waits.append(time.time() - t0)
            self.con.execute("COMMIT")
            time.sleep(0.001)

    def finish(self):
        self.stop.set()
        self.thread.join()
        self.con.close()
        return max(self.waits) if self.waits else 0.0


def reported_hold(stderr):
    """The hold a build logs, in seconds, with its parts and the event's fields
    (what its backup read under the lock, and ahead of it); None without one."""
    for line in stderr.splitlines():
        if "replacement held the write lock" not in line:
            continue
        fields = json.loads(line)["fields"]
        return fields["ms"] / 1000, {k: v / 1000 for k, v in fields["parts"].items()}, fields
    return None


def replace_once(env, kind, db, source, keep, venv):
    env = dict(env, QUORVEL_LOG="quorvel_core::store=debug", QUORVEL_LOG_FORMAT="json")
    t0 = time.time()
    if kind == "checkout":
        r = run(env, "checkout", "HEAD", "--db", str(db), venv=venv)
        backup = r.stdout.split("pre-checkout backup: ")[1].split("\n")[0]
    else:
        r = run(env, "sleep", "--restore", str(source), "--db", str(db), venv=venv)
        made = r.stdout.split("Backed up current store: ")[1].split("\n")[0]
        backup = str(keep)
        os.rename(made, backup)
    return t0, time.time(), backup, reported_hold(r.stderr)


def forget_written(db):
    """Removes the writer's rows, so the next writer numbers from 0 again."""
    con = sqlite3.connect(db, timeout=60)
    with con:
        con.execute("DELETE FROM causal_edges WHERE task_tag = 'w'")
        con.execute("DELETE FROM chunks WHERE text LIKE 'written %' OR text LIKE 'outcome of written %'")
    con.close()


def measure(env, edges, runs, work, builds, writers, kinds):
    db = work / "live.db"
    build(env, db, edges, builds[0][1])
    source = work / "consolidated.db"
    shutil.copy(db, source)
    wenv = dict(env, QUORVEL_NO_LLM_POLARITY="1")
    out = {name: {"walls": {}, "waits": {}, "lost": {}, "failed": {}, "probe": {}, "held": {}} for name, _ in builds}
    for name, venv in builds:
        w = Writer(wenv, db, work / "stop", venv)
        w.wait_for(300)
        out[name]["alone"] = [t1 - t0 for _, t0, t1, _ in w.finish()]
        forget_written(db)
    for n in range(runs):
        for kind in kinds:
            for name, venv in builds:
                o = out[name]
                probe = Probe(db)
                t0, t1, _, held = replace_once(env, kind, db, source, work / f"{name}-{kind}-alone-{n}.bak", venv)
                o["probe"].setdefault(kind, []).append(probe.finish())
                if held:
                    o["held"].setdefault(kind, []).append(held)
                o["walls"].setdefault(kind, []).append(t1 - t0)
                w = Writer(wenv, db, work / "stop", venv, writers)
                w.wait_for(50 * writers)
                t0, t1, backup, held = replace_once(env, kind, db, source, work / f"{name}-{kind}-{n}.bak", venv)
                calls = w.finish()
                if held:
                    o["held"].setdefault(kind, []).append(held)
                during = [c for c in calls if c[2] >= t0 and c[1] <= t1]
                o["waits"].setdefault(kind, []).extend(c[2] - c[1] for c in during)
                o["failed"][kind] = o["failed"].get(kind, 0) + sum(1 for c in calls if not c[3])
                acked = {c[0] for c in calls if c[3]}
                o["lost"][kind] = o["lost"].get(kind, 0) + len(acked - (written(db) | written(backup)))
                forget_written(db)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--edges", type=int, nargs="+", default=[10000])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--build", action="append", required=True, help="NAME=VENV")
    ap.add_argument("--writers", type=int, default=1, help="writer processes beside each replacement")
    ap.add_argument("--kinds", nargs="+", choices=["checkout", "restore"], default=["checkout", "restore"],
                    help="the commands measured")
    args = ap.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build]
    for edges in args.edges:
        work = tempfile.mkdtemp(prefix="qv-replace-")
        try:
            env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
            env["HOME"] = work
            env["QUORVEL_CONFIG"] = os.path.join(work, "config.json")
            r = measure(env, edges, args.runs, Path(work), builds, args.writers, args.kinds)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print(f"edges {edges}, {args.writers} writer process(es) beside each replacement")
        for name, _ in builds:
            o = r[name]
            a = o["alone"]
            print(f"  {name}: writer alone p50 {ms(pct(a, 50))} ms, p99 {ms(pct(a, 99))} ms, longest {ms(max(a))} ms")
            for kind in args.kinds:
                walls, waits = o["walls"][kind], o["waits"][kind]
                print(f"  {name} {kind}: wall median {ms(statistics.median(walls))} ms"
                      f" (min {ms(min(walls))}, max {ms(max(walls))});"
                      f" writer during it: {len(waits)} calls, p50 {ms(pct(waits, 50))} ms,"
                      f" p99 {ms(pct(waits, 99))} ms, longest {ms(max(waits))} ms;"
                      f" acknowledged but lost {o['lost'][kind]}, failed {o['failed'][kind]}")
                probes = o["probe"][kind]
                print(f"  {name} {kind}: write lock, longest wait of a probe (no writers):"
                      f" median {ms(statistics.median(probes))} ms, max {ms(max(probes))} ms")
                for total, parts, fields in o["held"].get(kind, []):
                    backup, ahead = fields.get("backup"), fields.get("backup_ahead")
                    # What the backup's catch-ups read under the lock and before it, when the build logs it.
                    caught_up = "" if backup is None else (
                        f"; backup: {backup['frames_read']} log frames read, {backup['pages_written']} pages"
                        f" written, whole reads {backup['whole_reads']}")
                    if ahead is not None:
                        caught_up += (f" (ahead of the lock: {ahead['frames_read']} frames, {ahead['pages_written']}"
                                      f" pages, whole reads {ahead['whole_reads']}; the lock came"
                                      f" {fields['since_backup_state_ms']:,.1f} ms after the last read, its wait"
                                      f" {fields['lock_wait_ms']:,.1f} ms)")
                    print(f"  {name} {kind}: held the write lock {ms(total)} ms ("
                          + ", ".join(f"{k[:-3]} {ms(v)}" for k, v in parts.items()) + ")" + caught_up)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
