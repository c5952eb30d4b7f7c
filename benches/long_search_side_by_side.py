"""A long query of distinct words to the reading tools, for one or more
`quorvel` installs in one sitting, alternated by round.

Each round starts, per install, a fresh process of its Python on a fresh
copy of the store (by default the 100k store that `long_query_bench`
builds), warms it with a short `search_memory` (the graph is built), then
times `search_memory` with --mb of distinct words --repeat times. Printed
per run: the wall time, the processor time of the process, the load, and a
hash of the answer. Once per install (the first round), each tool of
--check answers every query of a set of long and short ones, and the
hashes of those answers (and their first lines) are printed: the same hash on both sides means the
same bytes.

    python benches/long_search_side_by_side.py --venv before=/work/base/.venv --venv after=.venv
        [--rounds 3] [--repeat 2] [--mb 3.9] [--store DB]
"""
import argparse
import hashlib
import json
import os
import pathlib
import sqlite3
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from http_long_query_bench import LINE, copy_store, distinct_words  # noqa: E402

RUN = r"""
import hashlib, json, os, resource, sys, time
os.environ["QUORVEL_NO_LLM_POLARITY"] = "1"
import quorvel

def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return (u.ru_utime + u.ru_stime) * 1000

args = json.loads(sys.stdin.read())
q = quorvel.Quorvel(args["db"])
q.search_memory(query="kalo mitas vo")
out = {"times": [], "hashes": {}}
query = args["query"]
for _ in range(args["repeat"]):
    t0, c0 = time.perf_counter(), cpu()
    answer = q.search_memory(query=query)
    out["times"].append(((time.perf_counter() - t0) * 1000, cpu() - c0, os.getloadavg()[0],
                         hashlib.sha256(answer.encode()).hexdigest()[:16]))
for tool, key in args["check"]:
    for name, text in args["checks"]:
        answer = getattr(q, tool)(**{key: text})
        first = answer.split("\n", 1)[0][:48].replace("|", "/")
        out["hashes"][f"{tool} {name}"] = hashlib.sha256(answer.encode()).hexdigest()[:16] + " " + first
print(json.dumps(out))
"""

CHECK_TOOLS = [("search_memory", "query"), ("search_causal", "query"), ("search_facts", "query"),
               ("trace_cause", "outcome_description")]


def stored_texts(db, size):
    """The store's own chunk texts, one a line, up to `size` bytes: a query that matches."""
    with sqlite3.connect(db) as c:
        out, total = [], 0
        for (text,) in c.execute("SELECT text FROM chunks ORDER BY rowid"):
            if total >= size:
                break
            out.append(text)
            total += len(text) + 1
    return "\n".join(out)[:size]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--venv", action="append", required=True, help="NAME=DIR of a venv with quorvel installed")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--mb", type=float, default=3.9)
    ap.add_argument("--store", default=str(pathlib.Path(tempfile.gettempdir()) / "qv-long-query-bench" / "100000.db"))
    args = ap.parse_args()
    sides = [tuple(v.split("=", 1)) for v in args.venv]
    if not os.path.exists(args.store):
        sys.exit(f"no store at {args.store}: run build/bench/long_query_bench 100000 0 first")
    query = distinct_words(int(args.mb * 1e6))
    checks = [("short", "kalo mitas vo"), ("short2", "renpel drisun garix"),
              ("distinct 200 KB", distinct_words(200_000)), ("distinct 1 MB", distinct_words(1_000_000)),
              ("log 200 KB", LINE * (200_000 // len(LINE)) + "zzqnomatchword"),
              ("stored texts 20 KB", stored_texts(args.store, 20_000)),
              ("stored texts 1 MB", stored_texts(args.store, 1_000_000))]
    times = {name: [] for name, _ in sides}
    hashes = {}
    print(f"search_memory of {len(query):,} bytes of distinct words on {args.store}; {os.cpu_count()} processors")
    print("| side | round | wall ms | cpu ms | load | answer |")
    print("|---|---:|---:|---:|---:|---|")
    with tempfile.TemporaryDirectory() as d:
        for r in range(args.rounds):
            for name, venv in sides if r % 2 == 0 else list(reversed(sides)):
                db = pathlib.Path(d) / f"{name}-{r}.db"
                copy_store(args.store, db)
                payload = {"db": str(db), "query": query, "repeat": args.repeat,
                           "check": CHECK_TOOLS if name not in hashes else [], "checks": checks}
                env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
                done = subprocess.run([str(pathlib.Path(venv) / "bin" / "python"), "-c", RUN],
                                      input=json.dumps(payload), text=True, capture_output=True, env=env)
                if done.returncode != 0:
                    sys.exit(f"{name}: {done.stderr[-2000:]}")
                out = json.loads(done.stdout)
                for wall, cpu, load, h in out["times"]:
                    times[name].append(wall)
                    print(f"| {name} | {r + 1} | {wall:,.0f} | {cpu:,.0f} | {load:.1f} | {h} |", flush=True)
                if out["hashes"]:
                    hashes[name] = out["hashes"]
                for ext in ("", "-wal", "-shm"):
                    pathlib.Path(f"{db}{ext}").unlink(missing_ok=True)
    for name, ts in times.items():
        print(f"{name}: p50 {statistics.median(ts):,.0f} ms over {len(ts)} runs, min {min(ts):,.0f}, max {max(ts):,.0f}")
    keys = list(next(iter(hashes.values())))
    print("| tool and query | " + " | ".join(hashes) + " |")
    print("|---|" + "---|" * len(hashes))
    for k in keys:
        print(f"| {k} | " + " | ".join(h[k] for h in hashes.values()) + " |")


if __name__ == "__main__":
    main()
