"""The note vault of `quorvel wiki --format obsidian` beside `quorvel export`
of the same store, both measured in the same run as whole commands (a fresh
process each, the vault into a fresh directory each run).

Aim: the vault of a 20k-edge store within 3x the time of its export.

Usage: .venv/bin/python benches/vault_bench.py [--edges N] [--runs R] [--dir D]
Needs `make install`.
"""
import argparse
import os
import pathlib
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import quorvel

QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable)) or shutil.which("quorvel")
WORDS = ("cache retry deploy index schema queue worker timeout batch shard replica lock token "
         "config parser client server bucket window budget").split()


def make_store(db, edges):
    """`edges` causal edges between distinct decisions and outcomes (2 x edges nodes)."""
    quorvel.Quorvel(str(db))  # the schema
    con = sqlite3.connect(db)
    chunks, rows = [], []
    for i in range(edges):
        words = " ".join(WORDS[(i * 7 + k) % len(WORDS)] for k in range(8))
        chunks += [(f"d{i}", f"decision {i} {words}", 1), (f"o{i}", f"outcome {i} {words}", 1)]
        rows.append((f"d{i}", f"o{i}", ("caused", "enabled", "prevented")[i % 3], 0.3 + (i % 70) / 100,
                     f"task{i % 40}", 1_600_000_000 + i))
    con.executemany("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, ?)", chunks)
    con.executemany("INSERT INTO causal_edges (from_id, to_id, relation, confidence, task_tag, event_time,"
                    " discovered_at) VALUES (?, ?, ?, ?, ?, ?, 1)", rows)
    con.commit()
    con.close()


def timed(args, env):
    t0 = time.perf_counter()
    r = subprocess.run([QUORVEL, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    secs = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit(f"{args[0]} failed: {r.stderr}")
    return secs


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, round(p / 100 * (len(s) - 1)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--edges", type=int, default=20_000)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--dir", default=None)
    a = ap.parse_args()
    base = pathlib.Path(a.dir or tempfile.mkdtemp(prefix="qv-vault-bench-"))
    base.mkdir(parents=True, exist_ok=True)
    db = base / "src.db"
    for suffix in ("", "-wal", "-shm"):
        pathlib.Path(f"{db}{suffix}").unlink(missing_ok=True)
    make_store(db, a.edges)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    env["HOME"] = str(base / "home")

    export, vault = [], []
    for r in range(a.runs):
        # Interleaved, so both see the same machine load.
        export.append(timed(["export", str(base / "share.jsonl"), "--db", str(db), "--no-redact"], env))
        out = base / f"vault{r}"
        shutil.rmtree(out, ignore_errors=True)
        vault.append(timed(["wiki", "--format", "obsidian", "--out", str(out), "--db", str(db)], env))
        notes = sum(1 for _ in out.rglob("*.md"))
        shutil.rmtree(out, ignore_errors=True)

    print(f"{a.edges} edges, {notes} notes per vault, {a.runs} runs; load: {os.getloadavg()}")
    print("| command | p50 | p99 | throughput |\n|---|---|---|---|")
    print(f"| export | {pct(export, 50):.3f} s | {pct(export, 99):.3f} s | "
          f"{a.edges / statistics.mean(export):,.0f} edges/s |")
    print(f"| wiki --format obsidian | {pct(vault, 50):.3f} s | {pct(vault, 99):.3f} s | "
          f"{notes / statistics.mean(vault):,.0f} notes/s |")
    ratio = pct(vault, 50) / pct(export, 50)
    print(f"vault / export at p50: {ratio:.2f}x (aim: at most 3x) -> {'met' if ratio <= 3 else 'MISSED'}")
    if a.dir is None:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
