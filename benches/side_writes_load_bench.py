"""Searches' side writes beside ordinary writers: four writer processes
each record --decisions decisions of --kb KB while two processes search
(`search_memory`, then `search_causal`, flat out) for --seconds, all pinned
to one core (taskset -c 0), on a fresh copy of a small memory per run.

    python3 benches/side_writes_load_bench.py --runs 12 \
        --build before=/work/before/.venv --build after=.venv

Per run and build: how many side writes the searching processes dropped
("too many side writes were waiting for the write lock" in their logs),
every other warning they logged, their searches, the p50 and p99 of a
search and the slowest one, and how long the writers took. Builds take
turns run by run.
"""
import argparse
import json
import os
import pathlib
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
# The memory it starts from: decisions of those words, and 200 facts.
from search_free_bench import BUILD as SEED, WORDS  # noqa: E402

# Waits for the start file, then records its decisions one after another:
# texts of words drawn at random (each decision its own), or one phrase
# repeated (argv[6] "repeated"), which costs a write far less.
WRITER = r"""
import os, random, sys, time, quorvel
q = quorvel.Quorvel(sys.argv[1])
n, kb, me = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rnd = random.Random(int(me))
def text():
    if sys.argv[6] == "repeated":
        return ("lorem ipsum dolor sit amet " * (kb * 1024 // 27 + 1))[: kb * 1024]
    words = ("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(3, 9)))
             for _ in range(kb * 1024 // 4))
    return " ".join(words)[: kb * 1024]
pads = [text() for _ in range(n)]
open(f"{sys.argv[5]}.ready-{me}", "w").close()
while not os.path.exists(sys.argv[5]):
    time.sleep(0.01)
for i in range(n):
    q.record_decision(f"writer {me} decision {i} {pads[i]}", f"writer {me} outcome {i}", "caused", f"w{me}")
print(time.time(), flush=True)
"""

# Waits for the start file, then searches for the given seconds; prints one
# line per search (its seconds) and a last line with the recalls audited.
# With a catch time (argv[5] > 0), a search that runs longer has every
# thread's backtrace written beside the database by gdb, once.
SEARCHER = r"""
import os, subprocess, sys, threading, time, quorvel
q = quorvel.Quorvel(sys.argv[1])
words = sys.argv[3].split(",")
catch = float(sys.argv[5])
began = [None]

def watch():
    while True:
        time.sleep(catch / 4)
        t0 = began[0]
        if t0 is not None and time.time() - t0 > catch:
            with open(f"{sys.argv[1]}.stacks-{os.getpid()}.txt", "w") as out:
                subprocess.run(["gdb", "-p", str(os.getpid()), "-batch", "-ex", "thread apply all bt 40"],
                               stdout=out, stderr=subprocess.STDOUT, timeout=120)
            return

if catch > 0:
    threading.Thread(target=watch, daemon=True).start()
while not os.path.exists(sys.argv[4]):
    time.sleep(0.01)
end = time.time() + float(sys.argv[2])
k = audited = 0
while time.time() < end:
    a, b = words[k % 10], words[(k * 7 + 3) % 10]
    t0 = time.time()
    began[0] = t0
    if k % 2 == 0:
        q.search_memory(f"{a} {b} path", limit=5)
        audited += 1
    else:
        q.search_causal(None, f"{b} {a} setting", 5)
    began[0] = None
    print(time.time() - t0, flush=True)
    k += 1
print("audited", audited, flush=True)
"""

DROPPED = "too many side writes were waiting for the write lock"


def env_for(work):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "DEEPSEEK_"))}
    env.update(HOME=str(work), QUORVEL_CONFIG=str(work / "none.json"), QUORVEL_NO_LLM_POLARITY="1", NO_PROXY="*",
               QUORVEL_LOG="warn", QUORVEL_LOG_FORMAT="json")
    return env


def py(venv):
    return os.path.join(venv, "bin", "python")


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p / 100 * len(xs)))] if xs else float("nan")


def seed(base, venv, decisions, env):
    """A memory of `decisions` decisions at `base`, its log emptied."""
    subprocess.run([py(venv), "-c", SEED, str(base), str(decisions), ",".join(WORDS)], env=env, check=True,
                   capture_output=True)
    con = sqlite3.connect(base)
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()


def one_run(args, work, venv, base):
    run_dir = work / "run"
    shutil.rmtree(run_dir, ignore_errors=True)
    run_dir.mkdir()
    db = run_dir / "m.db"
    shutil.copy(base, db)
    start = run_dir / "start"
    env = env_for(work)
    pin = ["taskset", "-c", args.core]
    # Their output goes to files: a full pipe would stop a process.
    writer_outs = [run_dir / f"w{w}.out" for w in range(4)]
    writers = [
        subprocess.Popen(pin + [py(venv), "-c", WRITER, str(db), str(args.decisions), str(args.kb), str(w), str(start),
                                args.text],
                         env=env, stdout=open(o, "w"), stderr=subprocess.DEVNULL) for w, o in enumerate(writer_outs)
    ]
    outs = [(run_dir / f"s{i}.out", run_dir / f"s{i}.err") for i in range(2)]
    searchers = [
        subprocess.Popen(pin + [py(venv), "-c", SEARCHER, str(db), str(args.seconds), ",".join(WORDS), str(start),
                                str(args.catch)],
                         env=env, stdout=open(o, "w"), stderr=open(e, "w")) for o, e in outs
    ]
    # Every writer has its texts ready, and every process has opened the memory.
    while len(list(run_dir.glob("start.ready-*"))) < len(writers):
        time.sleep(0.05)
    time.sleep(1.0)
    start.touch()
    began = time.time()
    times, audited, dropped, other = [], 0, 0, {}
    for s, (o, e) in zip(searchers, outs):
        s.wait(timeout=args.seconds + 900)
        out, err = o.read_text(), e.read_text()
        for line in out.splitlines():
            if line.startswith("audited"):
                audited += int(line.split()[1])
            elif line:
                times.append(float(line))
        for line in err.splitlines():
            try:
                event = json.loads(line)
                msg = event.get("fields", {}).get("message") or event.get("message", line)
            except ValueError:
                msg = line
            if DROPPED in msg:
                dropped += 1
            elif msg:
                # The warning with its cause, without the path of the database.
                key = msg.replace(str(db), "<db>")[:100]
                other[key] = other.get(key, 0) + 1
    writer_failures = 0
    for w in writers:
        writer_failures += w.wait(timeout=900) != 0
    ends = [float(o.read_text().split()[0]) for o in writer_outs if o.read_text().strip()]
    writers_took = max(ends) - began if ends else float("nan")
    for stacks in run_dir.glob("m.db.stacks-*"):
        kept = work / f"{stacks.name}-{time.strftime('%H%M%S')}"
        shutil.copy(stacks, kept)
        print(f"caught a slow search: {kept}", file=sys.stderr, flush=True)
    return {
        "searches": len(times),
        "p50_ms": pct(times, 50) * 1000,
        "p99_ms": pct(times, 99) * 1000,
        "max_s": max(times) if times else float("nan"),
        "dropped": dropped,
        "other": other,
        "writer_failures": writer_failures,
        "writers_took": writers_took,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", required=True, help="name=venv")
    ap.add_argument("--runs", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--decisions", type=int, default=40)
    ap.add_argument("--kb", type=int, default=100)
    ap.add_argument("--text", choices=["random", "repeated"], default="random")
    ap.add_argument("--seed", type=int, default=2000)
    ap.add_argument("--core", default="0")
    ap.add_argument("--work", default=None)
    ap.add_argument("--catch", type=float, default=0, help="backtraces of a search slower than this (s)")
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    work = pathlib.Path(args.work or tempfile.mkdtemp(prefix="qv-side-load-"))
    base = work / "base.db"
    if not base.exists():
        seed(base, builds[0][1], args.seed, env_for(work))
    print("| run | build | searches | p50 ms | p99 ms | slowest s | dropped | other warnings | writers done after s |")
    print("|---:|---|---:|---:|---:|---:|---:|---|---:|")
    summary = {name: [] for name, _ in builds}
    for run in range(1, args.runs + 1):
        for name, venv in builds:
            r = one_run(args, work, venv, base)
            summary[name].append(r)
            other = ", ".join(f"{k} ×{v}" for k, v in sorted(r["other"].items())) or "none"
            print(f"| {run} | {name} | {r['searches']} | {r['p50_ms']:.1f} | {r['p99_ms']:.1f} | {r['max_s']:.2f} |"
                  f" {r['dropped']} | {other} | {r['writers_took']:.1f} |", flush=True)
    for name, rs in summary.items():
        print(f"\n{name}: runs with drops {sum(r['dropped'] > 0 for r in rs)} of {len(rs)},"
              f" dropped in all {sum(r['dropped'] for r in rs)}, slowest search {max(r['max_s'] for r in rs):.2f} s,"
              f" median p50 {statistics.median(r['p50_ms'] for r in rs):.1f} ms,"
              f" writer failures {sum(r['writer_failures'] for r in rs)}")


if __name__ == "__main__":
    sys.exit(main())
