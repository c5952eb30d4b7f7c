"""The end of a process, before and after: behind a holder of the write lock
that was stopped, and in a quiet memory.

    python3 benches/process_end_bench.py stopped --cap 40 \
        --build before=/work/before/.venv --build after=.venv
    python3 benches/process_end_bench.py quiet --size 20000 --runs 20 \
        --build before=/work/before/.venv --build after=.venv

`stopped`: a process records decisions flat out and is stopped (SIGSTOP) at a
moment it holds the write lock. Behind it, for each build, one process that
searched ends: a script that calls `search_memory`, releases its object and
ends (from the release to the end of the process); the MCP server over stdio
after one `search_memory` (from the close of its input to its end); `quorvel
http` after one `search_memory` over `/mcp` (from SIGTERM to its end). Each is
ended at --cap seconds if it has not ended by then. With whether it said what
it dropped ("recall audit write failed").

`quiet`: a copy of a --size memory per run, nobody else on it. A script opens
it, records a decision, searches and releases the object: the release's p50
and p99, the whole process's, and in how many runs the files beside the
database stayed and a copy of the file alone lacked the decision. Then the
MCP server over stdio from the close of its input to its end, and
`search_memory` in one process, its p50, p99 and calls per second. Builds
take turns run by run.
"""
import argparse
import json
import os
import pathlib
import select
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "py"))
from qv_stopped_writer_util import lock_held, stop_holding  # noqa: E402
import side_writes_load_bench as load  # noqa: E402  its seed memory, environment and percentiles

WORDS, SEED, py, pct = load.WORDS, load.SEED, load.py, load.pct

WRITER = r"""
import sys, quorvel
q = quorvel.Quorvel(sys.argv[1])
k = 0
while True:
    q.record_decision(f"written {k}", f"outcome of written {k}", "caused", "w")
    k += 1
    if k == 1:
        print("writing", flush=True)
"""

# Searches, then prints the time of its release and releases.
SEARCH_THEN_END = r"""
import sys, time, quorvel
q = quorvel.Quorvel(sys.argv[1])
q.search_memory("pool cache path")
print(time.time(), flush=True)
del q
"""

# Records, searches, releases: the release's seconds, then the process ends.
WRITE_THEN_END = r"""
import sys, time, quorvel
q = quorvel.Quorvel(sys.argv[1])
q.record_decision("moved the last queue onto its own host", "the queue drained", "caused", "ops")
q.search_memory("last queue host")
t0 = time.time()
del q
print(time.time() - t0, flush=True)
"""

SEARCHES = r"""
import sys, time, quorvel
q = quorvel.Quorvel(sys.argv[1])
words = sys.argv[3].split(",")
q.search_memory("warm up")
times = []
for k in range(int(sys.argv[2])):
    a, b = words[k % 10], words[(k * 7 + 3) % 10]
    t0 = time.perf_counter()
    q.search_memory(f"{a} {b} path", limit=5)
    times.append(time.perf_counter() - t0)
print(" ".join(map(str, times)), flush=True)
"""

INIT = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}}
CALL = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
        "params": {"name": "search_memory", "arguments": {"query": "pool cache path"}}}
DROPPED = "recall audit write failed"


def env_for(work, db=None):
    env = load.env_for(work)
    env.update(QUORVEL_LOG_FORMAT="", NO_COLOR="1")
    if db:
        env["QUORVEL_DB"] = str(db)
    return env


def seed(work, venv, size):
    base = work / f"base-{size}.db"
    if not base.exists():
        load.seed(base, venv, size, env_for(work))
    return base


def fresh(base, work, name):
    d = work / name
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir()
    shutil.copy(base, d / "m.db")
    return d / "m.db"


def ended_by(proc, cap):
    """Seconds until `proc` ended (from now), or None when it was killed at `cap`."""
    t0 = time.time()
    try:
        proc.wait(timeout=cap)
        return time.time() - t0
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def stdio_session(venv, env):
    """The stdio server after one search: started, initialized, answered."""
    proc = subprocess.Popen([os.path.join(venv, "bin", "quorvel")], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for msg in (INIT, CALL):
        proc.stdin.write(json.dumps(msg) + "\n")
        proc.stdin.flush()
        proc.stdout.readline()
    return proc


def http_session(venv, env):
    """`quorvel http` after one search over /mcp."""
    proc = subprocess.Popen([os.path.join(venv, "bin", "quorvel"), "http", "--port", "0"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    port = None
    while port is None:
        line = proc.stderr.readline()
        if not line:
            raise SystemExit("http server ended before it listened")
        if line.startswith("Listening on http://127.0.0.1:"):
            port = int(line.split(":")[2].split("/")[0])
    import urllib.request
    req = urllib.request.Request(f"http://127.0.0.1:{port}/mcp", data=json.dumps(CALL).encode(),
                                 headers={"Content-Type": "application/json",
                                          "Accept": "application/json, text/event-stream"})
    urllib.request.urlopen(req, timeout=60).read()
    return proc


def stopped(args, work, builds):
    print("| build | process | ended after | said what it dropped | lock held throughout |")
    print("|---|---|---:|---|---|")
    for name, venv in builds:
        db = fresh(seed(work, builds[0][1], args.size), work, f"stopped-{name}")
        env = env_for(work, db)
        writer = subprocess.Popen([py(venv), "-c", WRITER, str(db)], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        assert writer.stdout.readline() == "writing\n"
        stop_holding(writer.pid, db)
        try:
            rows = []
            proc = subprocess.Popen([py(venv), "-c", SEARCH_THEN_END, str(db)], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            released_at = float(proc.stdout.readline())
            took = ended_by(proc, args.cap)
            # Whether the holder still held the lock once the process had
            # ended: a row where it did not measured nothing.
            rows.append(("script: release and end", None if took is None else time.time() - released_at, proc,
                         lock_held(db)))
            proc = stdio_session(venv, env)
            proc.stdin.close()
            rows.append(("stdio: input closed", ended_by(proc, args.cap), proc, lock_held(db)))
            proc = http_session(venv, env)
            proc.send_signal(signal.SIGTERM)
            rows.append(("http: SIGTERM", ended_by(proc, args.cap), proc, lock_held(db)))
            for what, took, p, held in rows:
                err = p.stderr.read()
                shown = f"{took:.2f} s" if took is not None else f"not in {args.cap:.0f} s (killed)"
                print(f"| {name} | {what} | {shown} | {'yes' if DROPPED in err else 'no'} |"
                      f" {'yes' if held else 'no'} |", flush=True)
        finally:
            os.kill(writer.pid, signal.SIGKILL)
            writer.wait()


def quiet(args, work, builds):
    base = seed(work, builds[0][1], args.size)
    release, whole, left, lacking, stdio_end = ({n: [] for n, _ in builds} for _ in range(5))
    for _ in range(args.runs):
        for name, venv in builds:
            db = fresh(base, work, f"quiet-{name}")
            env = env_for(work, db)
            t0 = time.time()
            r = subprocess.run([py(venv), "-c", WRITE_THEN_END, str(db)], env=env, capture_output=True, text=True)
            whole[name].append(time.time() - t0)
            release[name].append(float(r.stdout))
            left[name].append(any(p.name != "m.db" for p in db.parent.iterdir()))
            alone = work / "alone.db"
            shutil.copy(db, alone)
            con = sqlite3.connect(alone)
            n = con.execute("SELECT COUNT(*) FROM chunks WHERE text = 'moved the last queue onto its own host'"
                            ).fetchone()[0]
            con.close()
            alone.unlink()
            for extra in ("-wal", "-shm"):
                pathlib.Path(str(alone) + extra).unlink(missing_ok=True)
            lacking[name].append(n == 0)
            db = fresh(base, work, f"quiet-{name}")
            proc = stdio_session(venv, env_for(work, db))
            proc.stdin.close()
            stdio_end[name].append(ended_by(proc, 120))
            proc.stdout.read()
            proc.stderr.read()
    print("| build | release p50 ms | release p99 ms | process p50 s | files left | copy lacks the write |"
          " stdio end p50 ms | stdio end p99 ms |")
    print("|---|---:|---:|---:|---|---|---:|---:|")
    for name, _ in builds:
        print(f"| {name} | {pct(release[name], 50) * 1000:.1f} | {pct(release[name], 99) * 1000:.1f} |"
              f" {statistics.median(whole[name]):.2f} | {sum(left[name])} of {args.runs} |"
              f" {sum(lacking[name])} of {args.runs} | {pct(stdio_end[name], 50) * 1000:.0f} |"
              f" {pct(stdio_end[name], 99) * 1000:.0f} |")
    print()
    print("| build | search_memory p50 ms | p99 ms | calls/s |")
    print("|---|---:|---:|---:|")
    for _ in range(2):
        for name, venv in builds:
            db = fresh(base, work, f"search-{name}")
            r = subprocess.run([py(venv), "-c", SEARCHES, str(db), str(args.searches), ",".join(WORDS)],
                               env=env_for(work), capture_output=True, text=True, check=True)
            times = [float(x) for x in r.stdout.split()]
            print(f"| {name} | {pct(times, 50) * 1000:.2f} | {pct(times, 99) * 1000:.2f} |"
                  f" {len(times) / sum(times):.0f} |", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["stopped", "quiet"])
    ap.add_argument("--build", action="append", required=True, help="name=venv")
    ap.add_argument("--size", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--searches", type=int, default=2000)
    ap.add_argument("--cap", type=float, default=40)
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.build]
    work = pathlib.Path(args.work or tempfile.mkdtemp(prefix="qv-end-bench-"))
    (stopped if args.mode == "stopped" else quiet)(args, work, builds)


if __name__ == "__main__":
    sys.exit(main())
