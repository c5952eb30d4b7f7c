"""Searches beside a writer that holds the write lock: how long a search
takes to answer when the writer is stopped holding it, and at an agent's
pace beside a writer that never stops.

    python3 benches/search_free_bench.py stopped --edges 100000 --cap 30 \
        --build before=/work/base/.venv --build after=.venv
    python3 benches/search_free_bench.py stdio --edges 100000 --cap 30 --build ...
    python3 benches/search_free_bench.py pace --edges 100000 --seconds 60 --rounds 2 --build ...

`stopped`: a process records decisions flat out through the module and is
stopped (SIGSTOP, as Ctrl-Z does) at a moment it holds the write lock
(checked by asking for the lock without waiting); then, one after another,
a fresh process opens the memory and calls one searching tool. Per tool: the
time from the call to its answer, and from the process's start; a search
that has not answered after --cap seconds is ended and shown as such. Then
the writer goes on (SIGCONT): the time until every search process has
ended, and how many audit rows their recalls left (one per recall that
writes one). `stdio`: the same tools through one MCP server over standard
input and output, then the client closes its input: how long the server
takes to stop once the writer went on, and the audit rows landed. `pace`:
one process searches (`search_memory`, then
`search_causal`, queries drawn in turn) every --interval seconds for
--seconds, beside another process recording decisions flat out: the
searches' p50 and p99 and calls per second, and whether every recall's
audit row landed. Builds take turns on fresh copies of one store per size.

Each build is an environment with `quorvel` and the module installed.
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
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "py"))
from replacement_bench import WRITER  # noqa: E402  the writer of decisions, flat out
from qv_stopped_writer_util import lock_held, stop_holding  # noqa: E402

WORDS = ["cache", "index", "lock", "retry", "queue", "shard", "timeout", "pool", "batch", "vacuum"]

BUILD = r"""
import sys, quorvel
q = quorvel.Quorvel(sys.argv[1])
words = sys.argv[3].split(",")
for i in range(int(sys.argv[2])):
    a, b = words[i % 10], words[(i // 10) % 10]
    q.record_decision(f"tuned the {a} {b} setting {i}", f"the {b} {a} path changed {i}", "caused", f"task{i % 50}")
for i in range(200):
    q.record_fact("tech_stack", f"{words[i % 10]} runs on host {i}")
"""

# One tool call in a fresh process: the time from the start to the open, and
# the call's own time, printed at the answer (the process then ends, after
# the side writes its release waits for).
SEARCH = r"""
import sys, time
t0 = time.time()
import quorvel
q = quorvel.Quorvel(sys.argv[1])
tool, args = sys.argv[2], eval(sys.argv[3])
t1 = time.time()
answer = getattr(q, tool)(*args)
t2 = time.time()
print(t1 - t0, t2 - t1, len(answer), flush=True)
"""

TOOLS = [
    ("search_memory", ("pool lock timeout",)),
    ("search_causal", (None, "retry queue")),
    ("search_facts", ("cache host",)),
    ("trace_cause", ("the pool cache path changed",)),
    ("trace_cause_chain", ("the retry queue path changed",)),
    ("intervention_query", ("tuned the shard batch setting",)),
    ("reconstruct_lesson", ("vacuum index",)),
    ("search_patterns", ("queue",)),
    ("causal_directory", ()),
    ("prediction_report", ()),
]
# The tools whose recall writes an audit row.
AUDITED = {"search_memory"}

PACER = r"""
import sys, time, quorvel
q = quorvel.Quorvel(sys.argv[1])
words = sys.argv[4].split(",")
end = time.time() + float(sys.argv[2])
interval = float(sys.argv[3])
k = 0
while time.time() < end:
    a, b = words[k % 10], words[(k * 7 + 3) % 10]
    t0 = time.time()
    if k % 2 == 0:
        q.search_memory(f"{a} {b} path", limit=5)
    else:
        q.search_causal(None, f"{b} {a} setting", 5)
    t1 = time.time()
    print(t1 - t0, flush=True)
    k += 1
    time.sleep(max(0.0, interval - (t1 - t0)))
"""


def env_for(work):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "DEEPSEEK_"))}
    env.update(HOME=str(work), QUORVEL_CONFIG=str(work / "none.json"), QUORVEL_NO_LLM_POLARITY="1", NO_PROXY="*",
               QUORVEL_LOG="")
    return env


def py(venv):
    return os.path.join(venv, "bin", "python")


def fresh_copy(base, work, name):
    db = work / name
    for p in work.glob(name + "*"):
        shutil.rmtree(p) if p.is_dir() else p.unlink()
    shutil.copy(base, db)
    return db


def scalar(db, sql):
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=60)
    try:
        return con.execute(sql).fetchone()[0]
    finally:
        con.close()


class Writer:
    def __init__(self, venv, env, db):
        self.stop_file = db.with_name(db.name + ".stop")
        self.stop_file.unlink(missing_ok=True)
        self.proc = subprocess.Popen([py(venv), "-c", WRITER, str(db), str(self.stop_file), "50000000"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.proc.stdout.readline()  # its first write is done
        self.calls = 1
        # Its lines are read as they come: a full pipe would stop it.
        self.reader = threading.Thread(target=self._count, daemon=True)
        self.reader.start()

    def _count(self):
        for _ in self.proc.stdout:
            self.calls += 1

    def stop_holding(self, db):
        """Stops the writer at a moment it holds the write lock (and is not
        halfway through publishing a commit, which readers of every process
        wait for, whatever the lock); the stops it took."""
        return stop_holding(self.proc.pid, db)

    def go_on(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def end(self):
        self.stop_file.touch()
        self.proc.wait(timeout=700)
        self.reader.join()


def read_line(proc, cap):
    """The first line `proc` prints, or None after `cap` seconds."""
    ready, _, _ = select.select([proc.stdout], [], [], cap)
    return proc.stdout.readline() if ready else None


def build_base(args, work, venv):
    out = {}
    for edges in args.edges:
        base = work / f"base-{edges}.db"
        if not base.exists():
            subprocess.run([py(venv), "-c", BUILD, str(base), str(edges), ",".join(WORDS)], env=env_for(work),
                           check=True, timeout=7200)
            con = sqlite3.connect(base)
            con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            con.close()
        out[edges] = base
    return out


def cases(work, builds, bases):
    """Each store size and build, with the environment and a fresh copy of the store."""
    for edges, base in bases.items():
        for name, venv in builds:
            yield edges, name, venv, env_for(work), fresh_copy(base, work, "live.db")


def stopped(args, work, builds, bases):
    print("| store | build | tool | answered after (call) | answered after (process start) |")
    print("|---|---|---|---:|---:|")
    summary = []
    for edges, name, venv, env, db in cases(work, builds, bases):
        audits_before = scalar(db, "SELECT COUNT(*) FROM recall_audit")
        accesses_before = scalar(db, "SELECT TOTAL(access_count) FROM causal_edges")
        writer = Writer(venv, env, db)
        tries = writer.stop_holding(db)
        searches = []
        for tool, targs in TOOLS:
            proc = subprocess.Popen([py(venv), "-c", SEARCH, str(db), tool, repr(targs)], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            line = read_line(proc, args.cap)
            if line:
                opened, call, _ = line.split()
                call_s = f"{float(call) * 1000:.0f} ms"
                total_s = f"{(float(opened) + float(call)) * 1000:.0f} ms"
                searches.append((tool, proc))
            else:
                proc.kill()
                proc.wait()
                call_s = total_s = f"no answer in {args.cap:.0f} s"
            print(f"| {edges // 1000}k | {name} | `{tool}` | {call_s} | {total_s} |", flush=True)
        held_still = lock_held(db)
        went_on = time.time()
        writer.go_on()
        for _, proc in searches:
            proc.wait(timeout=700)
        ended_after = time.time() - went_on
        writer.end()
        landed = scalar(db, "SELECT COUNT(*) FROM recall_audit WHERE server = 'core'") - audits_before
        expected = sum(1 for tool, _ in searches if tool in AUDITED)
        counted = scalar(db, "SELECT TOTAL(access_count) FROM causal_edges") - accesses_before
        summary.append(f"- {edges // 1000}k, {name}: the writer was stopped holding the lock at try {tries}, "
                       f"still held after the searches: {held_still}; once it went on, the search processes "
                       f"ended within {ended_after:.2f} s; audit rows landed {landed} of {expected}, "
                       f"edge accesses counted {counted:.0f}.")
    print()
    print("\n".join(summary))


def stdio(args, work, builds, bases):
    """The same tools through one MCP server over standard input and output."""
    print("| store | build | tool (MCP, stdio) | answered after |")
    print("|---|---|---|---:|")
    summary = []
    for edges, name, venv, env, db in cases(work, builds, bases):
        env["QUORVEL_DB"] = str(db)
        audits_before = scalar(db, "SELECT COUNT(*) FROM recall_audit")
        server = subprocess.Popen([os.path.join(venv, "bin", "quorvel")], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def send(message):
            server.stdin.write(json.dumps(message) + "\n")
            server.stdin.flush()

        send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "bench", "version": "1"}}})
        server.stdout.readline()
        send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        writer = Writer(venv, env, db)
        writer.stop_holding(db)
        answered = 0
        for k, (tool, targs) in enumerate(TOOLS, 1):
            arguments = dict(zip(MCP_ARGS[tool], targs))
            arguments = {a: v for a, v in arguments.items() if v is not None}
            t0 = time.time()
            send({"jsonrpc": "2.0", "id": k, "method": "tools/call",
                  "params": {"name": tool, "arguments": arguments}})
            line = read_line(server, args.cap)
            if line is None:
                print(f"| {edges // 1000}k | {name} | `{tool}` | no answer in {args.cap:.0f} s |", flush=True)
                break  # the server answers in order: the rest would wait behind it
            answered += 1
            print(f"| {edges // 1000}k | {name} | `{tool}` | {(time.time() - t0) * 1000:.0f} ms |", flush=True)
        went_on = time.time()
        writer.go_on()
        server.stdin.close()
        server.wait(timeout=700)
        stopped_after = time.time() - went_on
        writer.end()
        landed = scalar(db, "SELECT COUNT(*) FROM recall_audit WHERE server = 'mcp-stdio'") - audits_before
        summary.append(f"- {edges // 1000}k, {name}: {answered} of {len(TOOLS)} tools answered; once the "
                       f"writer went on and the client closed its input, the server stopped after "
                       f"{stopped_after:.2f} s; audit rows landed: {landed}.")
    print()
    print("\n".join(summary))


# The MCP argument names of TOOLS' positional arguments.
MCP_ARGS = {
    "search_memory": ["query"],
    "search_causal": ["task_tag", "query"],
    "search_facts": ["query"],
    "trace_cause": ["outcome_description"],
    "trace_cause_chain": ["outcome_description"],
    "intervention_query": ["action"],
    "reconstruct_lesson": ["query"],
    "search_patterns": ["query"],
    "causal_directory": [],
    "prediction_report": [],
}


def pace(args, work, builds, bases):
    print(f"| store | build | round | searches | p50 ms | p99 ms | max ms | calls/s | writer calls | audit rows landed |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---|")
    for edges, base in bases.items():
        for rnd in range(args.rounds):
            for name, venv in builds:
                env = env_for(work)
                db = fresh_copy(base, work, "live.db")
                audits_before = scalar(db, "SELECT COUNT(*) FROM recall_audit")
                writer = Writer(venv, env, db)
                t0 = time.time()
                pacer = subprocess.run([py(venv), "-c", PACER, str(db), str(args.seconds), str(args.interval),
                                        ",".join(WORDS)], env=env, capture_output=True, text=True, timeout=3600)
                wall = time.time() - t0
                writer.end()
                written = writer.calls
                times = sorted(float(x) * 1000 for x in pacer.stdout.split())
                landed = scalar(db, "SELECT COUNT(*) FROM recall_audit WHERE query LIKE '% path'") - audits_before
                recalls = (len(times) + 1) // 2
                p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
                print(f"| {edges // 1000}k | {name} | {rnd + 1} | {len(times)} | {statistics.median(times):.2f} | "
                      f"{p99:.2f} | {times[-1]:.1f} | {len(times) / wall:.1f} | {written} | {landed} of {recalls} |",
                      flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["stopped", "stdio", "pace"])
    ap.add_argument("--edges", type=int, nargs="+", default=[100000])
    ap.add_argument("--cap", type=float, default=30.0)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--interval", type=float, default=0.05)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--build", action="append", required=True, help="name=venv")
    ap.add_argument("--work", default=None, help="keep the stores here (built once)")
    args = ap.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build]
    work = pathlib.Path(args.work) if args.work else pathlib.Path(tempfile_dir())
    work.mkdir(parents=True, exist_ok=True)
    bases = build_base(args, work, builds[-1][1])
    {"stopped": stopped, "stdio": stdio, "pace": pace}[args.mode](args, work, builds, bases)


def tempfile_dir():
    import tempfile
    return tempfile.mkdtemp(prefix="qv-search-free-")


if __name__ == "__main__":
    main()
