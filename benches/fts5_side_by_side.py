"""quorvel beside SQLite's own full-text search, measured from the installed
module the way a user calls it.

Stores of decisions are built through `record_decision` (Zipf-distributed
words from a 5,000-word vocabulary, 20 tags); every quorvel call is timed in
the same loop as its baseline on the same rows, alternating which goes first,
so machine load hits both alike. Baselines: an FTS5 table holding the same
decision and outcome texts, queried with the same words OR-ed for a BM25
top-10 (query words drawn evenly from the vocabulary; the three commonest
words make the common-word case); raw inserts of the same rows into it (one transaction each, WAL,
synchronous=NORMAL); an upsert into a keyed table with an FTS5 index kept by
a trigger.

    python benches/fts5_side_by_side.py build  --dir D [--sizes 1000,10000,100000]
    python benches/fts5_side_by_side.py search --dir D --size N [--queries Q]
    python benches/fts5_side_by_side.py tail   --dir D --size N [--queries Q]
    python benches/fts5_side_by_side.py writes --dir D --size N [--seconds S]
    python benches/fts5_side_by_side.py pace   --dir D --size N [--seconds S]
    python benches/fts5_side_by_side.py idle   --dir D --size N [--queries Q]
    python benches/fts5_side_by_side.py cpu    --dir D --size N [--queries Q]
    python benches/fts5_side_by_side.py mixed  --dir D --size N [--seconds S]
    python benches/fts5_side_by_side.py facts  [--count N]
    python benches/fts5_side_by_side.py cold   --dir D --size N [--runs R]
    python benches/fts5_side_by_side.py mcp    --dir D --size N [--queries Q]
    python benches/fts5_side_by_side.py answers --dir D --size N --out FILE
    python benches/fts5_side_by_side.py pages  --dir D --size N
    python benches/fts5_side_by_side.py long   [--count N] [--block B]
    python benches/fts5_side_by_side.py soak   --dir D --size N [--seconds S] [--other]
    python benches/fts5_side_by_side.py plain  --dir D --size N [--seconds S] [--every W] [--tools T]
    python benches/fts5_side_by_side.py edits  --dir D --size N [--seconds S] [--every W] [--checkpoint M] [--tools T]
                                               [--skip-quiet]

`build` keeps a copy of both stores at each size in D; the other commands
work on fresh copies of them, so every run starts from the same files.
`tail` times Q (default 5,000) `search_memory` calls in a row on a ready
memory, beside the same FTS5 queries, for the slowest call against the
median: a search that pays for a whole-store read (a copy the searches keep
between calls) shows up there, not in p50 or p99.
`writes` times `search_causal` and `intervention_query` (S seconds each,
default 30) quiet, then with a decision recorded every 50 ms on a thread beside
them, then every 50 ms by another process with a memory of its own on the same
file (the same row inserted into the FTS5 table beside its queries). `pace` times
`search_causal`, `intervention_query` and `search_memory` at an agent's pace
(a call every 100 ms), quiet and under another process's write every 50 ms,
each beside FTS5 under the same writes. `long`
records N decisions (--count, here 100,000 makes sense) in one process into a
new store with a search every ten, and gives record_decision per block of
--block writes beside the raw FTS5 insert, with the resident memory. `soak`
times `search_causal` per minute for S seconds under a write every 50 ms from
this process or (--other) another one. `idle`
times Q (default 1,000) `search_causal` calls in a row for the slowest against
the median, then the CPU time of the commonest words; `cpu` the CPU time of
`search_causal` (also with explain=True, which runs its keyword search) and
`intervention_query` for them. `mixed` runs 8 threads
for S seconds (default 30), each call a `record_decision` with probability
0.3 and a `search_causal` otherwise, then the same mix on FTS5.
`plain` times `search_causal` and `search_memory` at an agent's pace, quiet and
while another program (Python's `sqlite3`, outside the commit feed, as a
version without it writes) records a decision every W seconds (--every,
default 0.05: its two chunks, the edge and their postings), with the CPU
this process spent per second of each phase (its reads beside the searches
included).
`edits` times the same at an agent's pace while another program edits every
W seconds outside the commit feed: three of four edits rewrite a decision's
text in place (with the postings of its new words), the fourth records a new
decision; after each edit it runs `PRAGMA wal_checkpoint(M)` (--checkpoint
passive, restart or truncate; none leaves checkpoints to SQLite's own, every
1,000 pages), as a tool that keeps its log short does. The FTS5 table gets
the same edits and checkpoints. Besides the searches' p50, p99 and count, it
gives the other program's edits and its slowest checkpoint and edit, and
whether the warm answers equal a fresh process's afterwards.
`answers` writes every search answer for a fixed query list, for comparing
two builds of the module byte for byte (PYTHONPATH picks the module).
`pages` counts the pages each write puts into the write-ahead log (by table
and index): 20 more decisions recorded, and the same rows inserted into the
FTS5 table, on fresh copies of the stores (few enough that no checkpoint
runs and the log keeps every page).
"""
import argparse
import bisect
import itertools
import json
import os
import random
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

VOCABULARY = 5000
TAGS = [f"area{n:02d}" for n in range(20)]
RELATIONS = ["caused", "enabled", "prevented", "no_effect"]
SEED = 20


def vocabulary():
    rng = random.Random(SEED)
    onsets = "b c d f g h j k l m n p r s t v w z br cl dr gr pl st tr".split()
    vowels = "a e i o u ai ea io ou".split()
    words, seen = [], set()
    while len(words) < VOCABULARY:
        w = "".join(rng.choice(onsets) + rng.choice(vowels) for _ in range(rng.randint(2, 3)))
        if w not in seen:
            seen.add(w)
            words.append(w)
    return words


class Corpus:
    """Deterministic rows: the same seed gives the same decisions."""

    def __init__(self, seed=SEED):
        self.words = vocabulary()
        weights = [1.0 / (rank + 1) for rank in range(VOCABULARY)]
        self.cum = list(itertools.accumulate(weights))
        self.rng = random.Random(seed)

    def word(self):
        i = bisect.bisect_left(self.cum, self.rng.random() * self.cum[-1])
        return self.words[min(i, VOCABULARY - 1)]

    def phrase(self, lo, hi):
        return " ".join(self.word() for _ in range(self.rng.randint(lo, hi)))

    def decision(self):
        d = self.phrase(8, 16)
        return d[0].upper() + d[1:], self.phrase(6, 12), self.rng.choice(RELATIONS), self.rng.choice(TAGS)

    def query(self):
        # Words a user would search for are spread over the vocabulary, not
        # drawn by frequency (the commonest words are their own case).
        return " ".join(self.rng.choice(self.words) for _ in range(self.rng.randint(2, 4)))


def open_fts(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.execute("CREATE VIRTUAL TABLE IF NOT EXISTS d USING fts5(decision, outcome, tag UNINDEXED)")
    return db


def fts_insert(db, row):
    db.execute("INSERT INTO d(decision, outcome, tag) VALUES (?, ?, ?)", (row[0], row[1], row[3]))


def fts_query(db, words, limit=10):
    match = " OR ".join(f'"{w}"' for w in words.split())
    return db.execute("SELECT rowid, bm25(d) AS s FROM d WHERE d MATCH ? ORDER BY s LIMIT ?", (match, limit)).fetchall()


def figures(samples_ns):
    """p50, p99 (ms) and throughput per second from the mean."""
    s = sorted(samples_ns)
    p = lambda q: s[min(len(s) - 1, int(len(s) * q))] / 1e6
    mean = statistics.fmean(s) / 1e9
    return {"p50_ms": round(p(0.50), 3), "p99_ms": round(p(0.99), 3), "per_s": round(1 / mean, 1), "n": len(s)}


def tail_figures(samples_ns):
    """figures() with the slowest call, its position and its ratio to p50."""
    out = figures(samples_ns)
    slowest = max(range(len(samples_ns)), key=lambda i: samples_ns[i])
    out["max_ms"] = round(samples_ns[slowest] / 1e6, 3)
    out["max_at"] = slowest
    out["max_over_p50"] = round(out["max_ms"] / out["p50_ms"], 1) if out["p50_ms"] else None
    return out


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def timed(fn, *args):
    t0 = time.perf_counter_ns()
    r = fn(*args)
    return time.perf_counter_ns() - t0, r


def paired(n, ours, base, summary=figures):
    """Runs ours(i) and base(i) n times, alternating which goes first."""
    a, b = [], []
    for i in range(n):
        if i % 2 == 0:
            a.append(timed(ours, i)[0])
            b.append(timed(base, i)[0])
        else:
            b.append(timed(base, i)[0])
            a.append(timed(ours, i)[0])
    return summary(a), summary(b)


def paired_for(seconds, ours, base, every=0.0):
    """paired() for at least `seconds`; with `every`, at an agent's pace: one
    pair of calls every `every` seconds, so that most calls follow a pause
    (and, under writes, a commit of another process) rather than the call
    before."""
    a, b = [], []
    deadline = time.perf_counter() + seconds
    next_at = time.perf_counter()
    i = 0
    while time.perf_counter() < deadline or i < 20:
        first, second = ((ours, a), (base, b)) if i % 2 == 0 else ((base, b), (ours, a))
        for fn, out in (first, second):
            out.append(timed(fn, i)[0])
        i += 1
        if every:
            next_at += every
            pause = next_at - time.perf_counter()
            if pause > 0:
                time.sleep(pause)
            else:
                next_at = time.perf_counter()
    return figures(a), figures(b)


def report(title, ours, base):
    ratio = ours["p50_ms"] / base["p50_ms"] if base["p50_ms"] else float("inf")
    share = ours["per_s"] / base["per_s"] if base["per_s"] else float("inf")
    print(json.dumps({"case": title, "quorvel": ours, "baseline": base,
                      "p50_ratio": round(ratio, 2), "throughput_share": round(share, 3), "load": load()}))
    sys.stdout.flush()


def cmd_build(args):
    from quorvel import Quorvel

    os.makedirs(args.dir, exist_ok=True)
    sizes = [int(s) for s in args.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="qvbench-")
    qpath, fpath = os.path.join(work, "q.db"), os.path.join(work, "fts.db")
    q = Quorvel(qpath)
    fts = open_fts(fpath)
    corpus = Corpus()
    done = 0
    for size in sizes:
        rows = [corpus.decision() for _ in range(size - done)]
        ours, base = paired(len(rows), lambda i: q.record_decision(*rows[i]), lambda i: fts_insert(fts, rows[i]))
        report(f"record_decision {done}->{size} vs raw FTS5 insert", ours, base)
        done = size
        del q
        fts.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        for src, name in ((qpath, f"q_{size}.db"), (fpath, f"fts_{size}.db")):
            shutil.copyfile(src, os.path.join(args.dir, name))
            for side in ("-wal", "-shm"):
                if os.path.exists(src + side):
                    shutil.copyfile(src + side, os.path.join(args.dir, name + side))
        q = Quorvel(qpath)
    del q
    shutil.rmtree(work)


def copies(args, work):
    out = []
    for name in (f"q_{args.size}.db", f"fts_{args.size}.db"):
        dst = os.path.join(work, name)
        for side in ("", "-wal", "-shm"):
            if os.path.exists(os.path.join(args.dir, name + side)):
                shutil.copyfile(os.path.join(args.dir, name + side), dst + side)
        out.append(dst)
    return out


def last_mode(qpath):
    db = sqlite3.connect(qpath)
    try:
        row = db.execute("SELECT mode FROM recall_audit ORDER BY id DESC LIMIT 1").fetchone()
        return row[0] if row else None
    finally:
        db.close()


def wait_for_graph(q, qpath, probe):
    """Searches until one answers from the graph; seconds waited."""
    return wait_for_spread(lambda: q.search_memory(probe), qpath)


def wait_for_spread(search, qpath):
    """Runs `search` until the last audited search answered from the graph."""
    t0 = time.perf_counter()
    while True:
        search()
        if last_mode(qpath) == "spread":
            return time.perf_counter() - t0
        time.sleep(0.005)
        if time.perf_counter() - t0 > 120:
            raise SystemExit("graph never became ready")


def open_ready(args, work):
    """Both stores on fresh copies in `work`, quorvel answering from its
    graph, and the corpus the queries are drawn from."""
    from quorvel import Quorvel

    qpath, fpath = copies(args, work)
    q = Quorvel(qpath)
    fts = open_fts(fpath)
    corpus = Corpus(seed=SEED + 1)
    wait_for_graph(q, qpath, " ".join(corpus.words[:3]))
    return q, fts, corpus


def cmd_search(args):
    work = tempfile.mkdtemp(prefix="qvbench-")
    q, fts, corpus = open_ready(args, work)
    common = " ".join(corpus.words[:3])
    queries = [corpus.query() for _ in range(args.queries)]
    ours, base = paired(len(queries), lambda i: q.search_memory(queries[i]), lambda i: fts_query(fts, queries[i]))
    report(f"search_memory at {args.size} vs FTS5 OR top-10", ours, base)
    n = max(20, args.queries // 10)
    ours, base = paired(n, lambda i: q.search_causal(query=queries[i]), lambda i: fts_query(fts, queries[i]))
    report(f"search_causal drawn words at {args.size} vs FTS5 OR top-10", ours, base)
    ours, base = paired(n, lambda i: q.search_causal(query=common), lambda i: fts_query(fts, common))
    report(f"search_causal common words ({common}) at {args.size} vs FTS5 OR top-10", ours, base)
    del q
    shutil.rmtree(work)


def cmd_tail(args):
    work = tempfile.mkdtemp(prefix="qvbench-")
    q, fts, corpus = open_ready(args, work)
    queries = [corpus.query() for _ in range(args.queries)]
    ours, base = paired(len(queries), lambda i: q.search_memory(queries[i]), lambda i: fts_query(fts, queries[i]),
                        tail_figures)
    report(f"{len(queries)} search_memory calls in a row at {args.size} vs FTS5 OR top-10", ours, base)
    del q
    shutil.rmtree(work)


class Writer:
    """Records a decision through `q` and inserts the same row into the FTS5
    table (its own connection) every `every` seconds, on a thread, until
    stopped."""

    def __init__(self, q, fpath, every=0.05):
        import threading

        self.q, self.every, self.count = q, every, 0
        self.fts = sqlite3.connect(fpath, isolation_level=None, check_same_thread=False)
        self.fts.execute("PRAGMA synchronous=NORMAL")
        self.corpus = Corpus(seed=SEED + 5)
        self.stop_at = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop_at.wait(self.every):
            row = self.corpus.decision()
            self.q.record_decision(*row)
            fts_insert(self.fts, row)
            self.count += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_at.set()
        self.thread.join()
        self.fts.close()


class OtherProcessWriter:
    """Writer's counterpart in a process of its own: another agent's server on
    the same memory. Records a decision through its own `Quorvel` over
    `qpath` and inserts the same row into the FTS5 table every `every`
    seconds until stopped; the count of writes is read at the end."""

    CHILD = """
import sqlite3, sys, time
sys.path.insert(0, {benches!r})
import fts5_side_by_side as B
from quorvel import Quorvel
q = Quorvel({qpath!r})
fts = sqlite3.connect({fpath!r}, isolation_level=None)
fts.execute("PRAGMA synchronous=NORMAL")
corpus = B.Corpus(seed=B.SEED + 7)
n = 0
sys.stdin.readline()  # go
print("ready", flush=True)
import select
while not select.select([sys.stdin], [], [], {every})[0]:
    row = corpus.decision()
    q.record_decision(*row)
    B.fts_insert(fts, row)
    n += 1
print(n, flush=True)
"""

    def __init__(self, qpath, fpath, every=0.05):
        code = self.CHILD.format(benches=os.path.dirname(os.path.abspath(__file__)), qpath=qpath, fpath=fpath,
                                 every=every)
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.count = 0

    def __enter__(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()
        self.proc.stdout.readline()  # ready: its memory is open
        return self

    def __exit__(self, *exc):
        self.proc.stdin.write("stop\n")
        self.proc.stdin.close()
        self.count = int(self.proc.stdout.readline() or 0)
        self.proc.wait()


class PlainWriter(OtherProcessWriter):
    """OtherProcessWriter's counterpart written by another program: Python's
    sqlite3 on the file, outside this system's commit feed, as a version
    without it writes. Each decision is its two chunks, the edge and the
    postings of the chunks' words, in one transaction."""

    CHILD = """
import re, select, sqlite3, sys, time
sys.path.insert(0, {benches!r})
import fts5_side_by_side as B
con = sqlite3.connect({qpath!r}, isolation_level=None, timeout=5)
fts = sqlite3.connect({fpath!r}, isolation_level=None)
fts.execute("PRAGMA synchronous=NORMAL")
corpus = B.Corpus(seed=B.SEED + 9)
n = 0
sys.stdin.readline()  # go
print("ready", flush=True)
while not select.select([sys.stdin], [], [], {every})[0]:
    row = corpus.decision()
    now = int(time.time())
    ids = ("plain-%d-d%d" % (now, n), "plain-%d-o%d" % (now, n))
    con.execute("BEGIN IMMEDIATE")
    for cid, text in zip(ids, row[:2]):
        con.execute("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, ?)", (cid, text, now))
        con.executemany("INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES (?, ?)",
                        [(t, cid) for t in set(re.findall("[a-z0-9]+", text.lower()))])
    con.execute("INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at, task_tag)"
                " VALUES (?, ?, ?, 0.6, ?, ?, ?)", (ids[0], ids[1], row[2], now, now, row[3]))
    con.execute("COMMIT")
    B.fts_insert(fts, row)
    n += 1
print(n, flush=True)
"""


class PlainEditor(OtherProcessWriter):
    """PlainWriter's counterpart that mostly edits in place: three of four
    edits rewrite the text of a decision already stored (with the postings of
    its new words), the fourth records a new decision; a checkpoint in the
    given mode follows each. Prints the edits made, then the slowest
    checkpoint and edit in ms and the checkpoints' p99."""

    CHILD = """
import random, re, select, sqlite3, sys, time
sys.path.insert(0, {benches!r})
import fts5_side_by_side as B
con = sqlite3.connect({qpath!r}, isolation_level=None, timeout=5)
fts = sqlite3.connect({fpath!r}, isolation_level=None, timeout=5)
fts.execute("PRAGMA synchronous=NORMAL")
mode = {mode!r}
corpus = B.Corpus(seed=B.SEED + 11)
rng = random.Random(B.SEED + 12)
top = con.execute("SELECT max(id) FROM causal_edges").fetchone()[0]
ftop = fts.execute("SELECT max(rowid) FROM d").fetchone()[0]
def postings(cid, text):
    con.execute("DELETE FROM bm25_index WHERE chunk_id = ?", (cid,))
    con.executemany("INSERT OR IGNORE INTO bm25_index (token, chunk_id) VALUES (?, ?)",
                    [(t, cid) for t in set(re.findall("[a-z0-9]+", text.lower()))])
n, ckpt, edit = 0, [], []
sys.stdin.readline()  # go
print("ready", flush=True)
while not select.select([sys.stdin], [], [], {every})[0]:
    t0 = time.perf_counter()
    row = corpus.decision()
    con.execute("BEGIN IMMEDIATE")
    if n % 4 == 3:
        now = int(time.time())
        ids = ("edit-%d-d%d" % (now, n), "edit-%d-o%d" % (now, n))
        for cid, text in zip(ids, row[:2]):
            con.execute("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, ?)", (cid, text, now))
            postings(cid, text)
        con.execute("INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at,"
                    " task_tag) VALUES (?, ?, ?, 0.6, ?, ?, ?)", (ids[0], ids[1], row[2], now, now, row[3]))
    else:
        cid = con.execute("SELECT from_id FROM causal_edges WHERE id = ?", (rng.randint(1, top),)).fetchone()
        if cid:
            con.execute("UPDATE chunks SET text = ? WHERE id = ?", (row[0], cid[0]))
            postings(cid[0], row[0])
    con.execute("COMMIT")
    if n % 4 == 3:
        B.fts_insert(fts, row)
    else:
        fts.execute("UPDATE d SET decision = ? WHERE rowid = ?", (row[0], rng.randint(1, ftop)))
    t1 = time.perf_counter()
    if mode != "none":
        con.execute("PRAGMA wal_checkpoint(%s)" % mode.upper()).fetchall()
        fts.execute("PRAGMA wal_checkpoint(%s)" % mode.upper()).fetchall()
    t2 = time.perf_counter()
    edit.append((t1 - t0) * 1000)
    ckpt.append((t2 - t1) * 1000)
    n += 1
ckpt.sort()
print(n, round(max(ckpt or [0]), 1), round(max(edit or [0]), 1),
      round(ckpt[min(len(ckpt) - 1, int(len(ckpt) * 0.99))] if ckpt else 0, 1), flush=True)
"""

    def __init__(self, qpath, fpath, every=0.05, mode="none"):
        code = self.CHILD.format(benches=os.path.dirname(os.path.abspath(__file__)), qpath=qpath, fpath=fpath,
                                 every=every, mode=mode)
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.count = 0
        self.figures = {}

    def __exit__(self, *exc):
        self.proc.stdin.write("stop\n")
        self.proc.stdin.close()
        n, ckpt_max, edit_max, ckpt_p99 = (self.proc.stdout.readline() or "0 0 0 0").split()
        self.count = int(n)
        self.figures = {"edits": int(n), "checkpoint_max_ms": float(ckpt_max), "checkpoint_p99_ms": float(ckpt_p99),
                        "edit_max_ms": float(edit_max)}
        self.proc.wait()


FRESH_ANSWERS = ("import quorvel, sys\nq = quorvel.Quorvel(sys.argv[1])\n"
                 "for query in sys.argv[2:]:\n    sys.stdout.write(q.search_causal(query=query) + '\\0')\n")


def cmd_edits(args):
    """search_causal (and search_memory) at an agent's pace, quiet, then
    beside another program that edits in place and checkpoints; afterwards
    40 warm answers against a fresh process's."""
    def editor(qpath, fpath):
        return PlainEditor(qpath, fpath, every=args.every, mode=args.checkpoint)

    def what(e):
        return f"another program editing every {args.every * 1000:g} ms, checkpoint {args.checkpoint}"

    def figures_of(ours, e, cpu):
        ours["cpu_s_per_s"] = round(cpu, 3)
        if e:
            ours["other_program"] = e.figures
        return ""

    q, qpath, drawn, work = paced_beside(args, editor, what, figures_of, (args.tools or "search_causal").split(","),
                                         quiet=not args.skip_quiet)
    queries = drawn[:40]
    warm = [q.search_causal(query=w) for w in queries]
    fresh = subprocess.run([sys.executable, "-c", FRESH_ANSWERS, qpath, *queries], check=True, timeout=600,
                           capture_output=True, text=True).stdout.split("\0")[:-1]
    # A fresh process answers from the keyword search until its graph is
    # built; the warm one may answer from the graph: keyword answers are compared.
    keyword = [(a, b) for a, b in zip(warm, fresh) if a.startswith("[bm25") and b.startswith("[bm25")]
    print(json.dumps({"case": f"warm keyword answers equal to a fresh process's at {args.size}",
                      "equal": sum(a == b for a, b in keyword), "of": len(keyword)}))
    del q
    shutil.rmtree(work)


def paced_beside(args, other, what, figures_of, tools_timed, quiet=True):
    """Both stores on fresh copies, ready; each of `tools_timed`
    (search_causal, search_memory) at an agent's pace beside FTS5, quiet
    (when `quiet`), then beside `other(qpath, fpath)` (a context of another
    process), reported with what `figures_of(ours, other, cpu)` adds to the
    title. Returns the memory, its path, the queries drawn and the folder."""
    work = tempfile.mkdtemp(prefix="qvbench-")
    q, fts, corpus = open_ready(args, work)
    qpath, fpath = os.path.join(work, f"q_{args.size}.db"), os.path.join(work, f"fts_{args.size}.db")
    drawn = [corpus.query() for _ in range(args.queries)]
    words = lambda i: drawn[i % len(drawn)]
    tools = (("search_causal", lambda i: q.search_causal(query=words(i))),
             ("search_memory", lambda i: q.search_memory(words(i))))
    for name, call in tools:
        if name not in tools_timed:
            continue
        for beside in (False, True) if quiet else (True,):
            running = other(qpath, fpath) if beside else None
            if running:
                running.__enter__()
            c0, t0 = cpu_s(), time.perf_counter()
            ours, base = paired_for(args.seconds, call, lambda i: fts_query(fts, words(i)), every=0.1)
            cpu = (cpu_s() - c0) / (time.perf_counter() - t0)
            if running:
                running.__exit__(None, None, None)
            extra = figures_of(ours, running, cpu)
            report(f"{name} at an agent's pace, {what(running) if running else 'quiet'}, at {args.size} vs FTS5 OR "
                   f"top-10{extra}", ours, base)
    fts.close()
    return q, qpath, drawn, work


def cpu_s():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def cmd_plain(args):
    """search_causal and search_memory at an agent's pace, quiet, then while
    another program writes a decision every --every seconds outside the
    commit feed; the CPU this process spent per second of each phase."""
    q, _, _, work = paced_beside(
        args, lambda qpath, fpath: PlainWriter(qpath, fpath, every=args.every),
        lambda w: f"another program writing every {args.every * 1000:g} ms ({w.count} writes)",
        lambda ours, w, cpu: f", CPU {cpu:.3f} s/s",
        args.tools.split(",") if args.tools else ("search_causal", "search_memory"))
    del q
    shutil.rmtree(work)


def cmd_writes(args):
    """search_causal and intervention_query quiet, then with a decision
    recorded every 50 ms (and the same row inserted into FTS5) by a thread
    of this process, then by another process, paired with the FTS5 query on
    the same words."""
    work = tempfile.mkdtemp(prefix="qvbench-")
    q, fts, corpus = open_ready(args, work)
    qpath, fpath = os.path.join(work, f"q_{args.size}.db"), os.path.join(work, f"fts_{args.size}.db")
    drawn = [corpus.query() for _ in range(args.queries)]
    common = [" ".join(corpus.words[:3])]
    for label, queries in (("drawn words", drawn), ("common words", common)):
        words = lambda i: queries[i % len(queries)]
        tools = (("search_causal", lambda i: q.search_causal(query=words(i))),
                 ("intervention_query", lambda i: q.intervention_query(action=words(i))))
        for name, call in tools:
            ours, base = paired_for(args.seconds, call, lambda i: fts_query(fts, words(i)))
            report(f"{name} {label} quiet at {args.size} vs FTS5 OR top-10", ours, base)
            with Writer(q, fpath) as w:
                ours, base = paired_for(args.seconds, call, lambda i: fts_query(fts, words(i)))
            report(f"{name} {label} with a write every 50 ms ({w.count} writes) at {args.size} vs FTS5 OR top-10",
                   ours, base)
            with OtherProcessWriter(qpath, fpath) as w:
                ours, base = paired_for(args.seconds, call, lambda i: fts_query(fts, words(i)))
            report(f"{name} {label} with a write every 50 ms from another process ({w.count} writes) at "
                   f"{args.size} vs FTS5 OR top-10", ours, base)
    del q
    shutil.rmtree(work)


def cmd_pace(args):
    """search_causal, intervention_query and search_memory at an agent's
    pace (a call every 100 ms, each paired with the FTS5 query on the same
    words): quiet, then with a decision recorded every 50 ms by another
    process (and the same row inserted into FTS5)."""
    work = tempfile.mkdtemp(prefix="qvbench-")
    q, fts, corpus = open_ready(args, work)
    qpath, fpath = os.path.join(work, f"q_{args.size}.db"), os.path.join(work, f"fts_{args.size}.db")
    drawn = [corpus.query() for _ in range(args.queries)]
    words = lambda i: drawn[i % len(drawn)]
    tools = (("search_causal", lambda i: q.search_causal(query=words(i))),
             ("intervention_query", lambda i: q.intervention_query(action=words(i))),
             ("search_memory", lambda i: q.search_memory(words(i))))
    for name, call in tools:
        if args.tools and name not in args.tools.split(","):
            continue
        ours, base = paired_for(args.seconds, call, lambda i: fts_query(fts, words(i)), every=0.1)
        report(f"{name} at an agent's pace, quiet, at {args.size} vs FTS5 OR top-10", ours, base)
        with OtherProcessWriter(qpath, fpath) as w:
            ours, base = paired_for(args.seconds, call, lambda i: fts_query(fts, words(i)), every=0.1)
        report(f"{name} at an agent's pace, a write every 50 ms from another process ({w.count} writes), at "
               f"{args.size} vs FTS5 OR top-10", ours, base)
    del q
    shutil.rmtree(work)


def cmd_soak(args):
    """search_causal of drawn words for --seconds on a ready memory while a
    decision is recorded every 50 ms by a thread of this process (or, with
    --other, by another process), beside the FTS5 query under the same
    writes: p50 and p99 per minute, with the writes made so far."""
    work = tempfile.mkdtemp(prefix="qvbench-")
    q, fts, corpus = open_ready(args, work)
    qpath, fpath = os.path.join(work, f"q_{args.size}.db"), os.path.join(work, f"fts_{args.size}.db")
    queries = [corpus.query() for _ in range(args.queries)]
    words = lambda i: queries[i % len(queries)]
    quiet = paired_for(30, lambda i: q.search_causal(query=words(i)), lambda i: fts_query(fts, words(i)))
    report(f"search_causal drawn words quiet at {args.size} vs FTS5 OR top-10", *quiet)
    writer = OtherProcessWriter(qpath, fpath) if args.other else Writer(q, fpath)
    where = "another process" if args.other else "this process"
    with writer as w:
        for minute in range(max(1, int(args.seconds // 60))):
            ours, base = paired_for(60, lambda i: q.search_causal(query=words(i)), lambda i: fts_query(fts, words(i)))
            count = getattr(w, "count", None)
            report(f"search_causal drawn words at {args.size}, minute {minute + 1} of a write every 50 ms from {where}"
                   + (f" ({count} writes so far)" if count is not None and not args.other else ""), ours, base)
    if args.other:
        print(json.dumps({"case": "writes by the other process", "count": w.count}))
    del q
    shutil.rmtree(work)


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return round(int(line.split()[1]) / 1024, 1)
    return None


def cmd_long(args):
    """--count decisions recorded in one process into a new store, a
    search_causal every ten, beside the same rows inserted into FTS5 (and the
    same words queried every ten): record_decision p50 per block of
    --block writes against the raw insert."""
    from quorvel import Quorvel

    work = tempfile.mkdtemp(prefix="qvbench-")
    q = Quorvel(os.path.join(work, "q.db"))
    fts = open_fts(os.path.join(work, "fts.db"))
    corpus = Corpus()
    queries = Corpus(seed=SEED + 1)
    for block in range(args.count // args.block):
        rows = [corpus.decision() for _ in range(args.block)]
        words = [queries.query() for _ in range(args.block // 10)]

        def ours(i):
            q.record_decision(*rows[i])
            if i % 10 == 9:
                q.search_causal(query=words[i // 10])

        def base(i):
            fts_insert(fts, rows[i])
            if i % 10 == 9:
                fts_query(fts, words[i // 10])

        a, b = paired(len(rows), ours, base)
        print(json.dumps({"case": f"writes {block * args.block}..{(block + 1) * args.block} in one process, a "
                                  "search every ten, vs raw FTS5 insert and query", "quorvel": a, "baseline": b,
                          "p50_ratio": round(a["p50_ms"] / b["p50_ms"], 2) if b["p50_ms"] else None,
                          "rss_mib": rss_mib(), "load": load()}))
        sys.stdout.flush()
    del q
    shutil.rmtree(work)


def thread_cpu_ns(fn):
    """The calling thread's CPU time of one call of fn."""
    t0 = time.thread_time_ns()
    fn()
    return time.thread_time_ns() - t0


def cmd_idle(args):
    """The slowest of Q search_causal calls in a row on a ready, idle memory
    against its median, beside FTS5; then the commonest words' CPU time."""
    work = tempfile.mkdtemp(prefix="qvbench-")
    q, fts, corpus = open_ready(args, work)
    queries = [corpus.query() for _ in range(args.queries)]
    ours, base = paired(len(queries), lambda i: q.search_causal(query=queries[i]),
                        lambda i: fts_query(fts, queries[i]), tail_figures)
    report(f"{len(queries)} search_causal calls in a row at {args.size} vs FTS5 OR top-10", ours, base)
    common = " ".join(corpus.words[:3])

    n = max(20, args.queries // 10)
    a = [thread_cpu_ns(lambda: q.search_causal(query=common)) for _ in range(n)]
    b = [thread_cpu_ns(lambda: fts_query(fts, common)) for _ in range(n)]
    report(f"search_causal common words ({common}) CPU at {args.size} vs FTS5 OR top-10", figures(a), figures(b))
    del q
    shutil.rmtree(work)


def cmd_cpu(args):
    """CPU time of one call for the commonest words, on the calling thread:
    search_causal as called (the graph answers it on a ready memory), with
    explain=True (its keyword search runs too), and intervention_query (the
    keyword search and the walk of its chains); FTS5's query beside."""
    work = tempfile.mkdtemp(prefix="qvbench-")
    q, fts, corpus = open_ready(args, work)
    common = " ".join(corpus.words[:3])

    n = max(20, args.queries // 10)
    base = [thread_cpu_ns(lambda: fts_query(fts, common)) for _ in range(n)]
    for name, call in (("search_causal", lambda: q.search_causal(query=common)),
                       ("search_causal explain=True", lambda: q.search_causal(query=common, explain=True)),
                       ("intervention_query", lambda: q.intervention_query(action=common))):
        for _ in range(3):
            call()
        ours = [thread_cpu_ns(call) for _ in range(n)]
        report(f"{name} common words ({common}) CPU at {args.size} vs FTS5 OR top-10", figures(ours), figures(base))
    del q
    shutil.rmtree(work)


def cmd_mixed(args):
    """8 threads, each call a decision recorded with probability 0.3 and a
    search_causal otherwise, for --seconds; the same mix on FTS5 (8
    connections) right after. Figures are of the searches."""
    import threading

    work = tempfile.mkdtemp(prefix="qvbench-")
    q, fts, corpus = open_ready(args, work)
    fpath = os.path.join(work, f"fts_{args.size}.db")
    fts.close()

    def run(search, write, side):
        samples, writes, lock = [], [0], threading.Lock()
        deadline = time.perf_counter() + args.seconds

        def worker(k):
            rng = random.Random(SEED + 100 + k)
            rows = Corpus(seed=SEED + 200 + k)
            conn = side()
            mine = []
            while time.perf_counter() < deadline:
                if rng.random() < 0.3:
                    write(conn, rows.decision())
                    with lock:
                        writes[0] += 1
                else:
                    words = " ".join(rng.choice(rows.words) for _ in range(rng.randint(2, 4)))
                    mine.append(timed(search, conn, words)[0])
            with lock:
                samples.extend(mine)

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        out = figures(samples)
        out["writes"] = writes[0]
        return out

    def fts_side():
        c = sqlite3.connect(fpath, isolation_level=None, check_same_thread=False, timeout=30)
        c.execute("PRAGMA synchronous=NORMAL")
        return c

    ours = run(lambda c, w: q.search_causal(query=w), lambda c, row: q.record_decision(*row), lambda: None)
    base = run(lambda c, w: fts_query(c, w), fts_insert, fts_side)
    report(f"search_causal, 8 threads, 30% writes, {args.seconds} s at {args.size} vs FTS5 OR top-10", ours, base)
    del q
    shutil.rmtree(work)


def cmd_facts(args):
    from quorvel import Quorvel

    work = tempfile.mkdtemp(prefix="qvbench-")
    q = Quorvel(os.path.join(work, "q.db"))
    db = sqlite3.connect(os.path.join(work, "facts.db"), isolation_level=None)
    db.executescript("""
        PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;
        CREATE TABLE f(id INTEGER PRIMARY KEY, key TEXT NOT NULL, value TEXT NOT NULL, confidence REAL,
                       UNIQUE(key, value));
        CREATE VIRTUAL TABLE f_fts USING fts5(key, value, content='f', content_rowid='id');
        CREATE TRIGGER f_ai AFTER INSERT ON f BEGIN
            INSERT INTO f_fts(rowid, key, value) VALUES (new.id, new.key, new.value); END;
    """)
    corpus = Corpus(seed=SEED + 2)
    rows = [(corpus.rng.choice(["preference", "tech_stack", "config", "project"]), corpus.phrase(4, 10))
            for _ in range(args.count)]

    def upsert(i):
        db.execute("INSERT INTO f(key, value, confidence) VALUES (?, ?, 0.8) "
                   "ON CONFLICT(key, value) DO UPDATE SET confidence = excluded.confidence", rows[i])

    ours, base = paired(len(rows), lambda i: q.record_fact(*rows[i]), upsert)
    report("record_fact vs upsert with an FTS5 index", ours, base)
    del q
    shutil.rmtree(work)


COLD_CHILD = r"""
import os, resource, sqlite3, sys, time, json
kind, path, probe, ready_probe = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
t0 = time.perf_counter()
if kind == "q":
    from quorvel import Quorvel
    q = Quorvel(path)
    q.search_memory(probe)
    first = time.perf_counter() - t0
    while True:
        q.search_memory(ready_probe)
        db = sqlite3.connect(path)
        mode = db.execute("SELECT mode FROM recall_audit ORDER BY id DESC LIMIT 1").fetchone()[0]
        db.close()
        if mode == "spread":
            break
        time.sleep(0.005)
    ready = time.perf_counter() - t0
else:
    db = sqlite3.connect(path)
    words = " OR ".join('"%s"' % w for w in probe.split())
    db.execute("SELECT rowid, bm25(d) s FROM d WHERE d MATCH ? ORDER BY s LIMIT 10", (words,)).fetchall()
    first = ready = time.perf_counter() - t0
print(json.dumps({"first_ms": first * 1e3, "ready_ms": ready * 1e3,
                  "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def cmd_cold(args):
    corpus = Corpus(seed=SEED + 3)
    # The two commonest words (every live edge is scored while no graph is
    # installed) and a query drawn as the search cases draw theirs.
    common = " ".join(corpus.words[:2])
    probes = (("common words", common), ("a drawn query", corpus.query()))
    # Readiness is polled with a mid-frequency word: the graph seeds on it
    # and its keyword fallback is narrowed, so polling barely slows the build.
    ready = corpus.words[1000]
    for label, probe in probes:
        res = {"q": [], "f": []}
        for r in range(args.runs):
            work = tempfile.mkdtemp(prefix="qvbench-")
            qpath, fpath = copies(args, work)
            for kind in (("q", "f") if r % 2 == 0 else ("f", "q")):
                path = qpath if kind == "q" else fpath
                out = subprocess.run([sys.executable, "-c", COLD_CHILD, kind, path, probe, ready],
                                     check=True, capture_output=True, text=True).stdout
                res[kind].append(json.loads(out))
            shutil.rmtree(work)
        summary = {k: {f: round(statistics.median(x[f] for x in v), 1) for f in ("first_ms", "ready_ms", "rss_mb")}
                   for k, v in res.items()}
        print(json.dumps({"case": f"cold start at {args.size}, {label} ({probe}), median of {args.runs}",
                          "quorvel": summary["q"], "fts5": summary["f"], "load": load()}))
        sys.stdout.flush()


class McpClient:
    def __init__(self, db):
        env = dict(os.environ, QUORVEL_DB=db)
        cmd = [sys.executable, "-c", "import sys, quorvel; sys.exit(quorvel._main())"]
        # Replies are read through a buffer, as the SDK clients read them: an
        # unbuffered readline() costs one system call per byte of the reply.
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.n = 0
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "1"}})
        self.send(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def send(self, line):
        self.p.stdin.write(line)
        self.p.stdin.flush()

    def call(self, method, params):
        self.n += 1
        self.send((json.dumps({"jsonrpc": "2.0", "id": self.n, "method": method, "params": params}) + "\n").encode())
        return json.loads(self.p.stdout.readline())

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def cmd_mcp(args):
    from quorvel import Quorvel

    # Each side searches its own copy of the same store: every search commits
    # (access counts, an audit row), and a commit by the other process would
    # empty this one's page cache and its copy of the live edges, so one shared
    # file would time cross-process invalidation instead of the transport.
    work = tempfile.mkdtemp(prefix="qvbench-")
    sides = {}
    for side in ("in_process", "server"):
        os.makedirs(os.path.join(work, side))
        sides[side] = copies(args, os.path.join(work, side))[0]
    print(json.dumps({"case": "mcp stores", **sides}))
    corpus = Corpus(seed=SEED + 4)
    common = " ".join(corpus.words[:3])
    q = Quorvel(sides["in_process"])
    wait_for_graph(q, sides["in_process"], common)
    client = McpClient(sides["server"])
    # The server builds its own graph: time it only once it answers from it.
    wait_for_spread(lambda: client.call("tools/call", {"name": "search_memory", "arguments": {"query": common}}),
                    sides["server"])
    queries = [corpus.query() for _ in range(args.queries)]
    ours, base = paired(len(queries),
                        lambda i: client.call("tools/call", {"name": "search_memory",
                                                             "arguments": {"query": queries[i]}}),
                        lambda i: q.search_memory(queries[i]))
    report(f"search_memory over MCP stdio vs in process at {args.size}", ours, base)
    print(json.dumps({"case": f"MCP extra at {args.size}", "p50_ms": round(ours["p50_ms"] - base["p50_ms"], 3),
                      "mean_ms": round(1e3 / ours["per_s"] - 1e3 / base["per_s"], 3)}))
    # The bare transport: a ping through the same pipes, beside the same call
    # in process.
    ours, base = paired(len(queries), lambda i: client.call("ping", {}), lambda i: q.search_memory(queries[i]))
    report(f"MCP ping round trip vs search_memory in process at {args.size}", ours, base)
    client.close()
    del q
    shutil.rmtree(work)


def cmd_answers(args):
    """Answers for a fixed query list on a fresh copy, in a fixed order."""
    from quorvel import Quorvel

    work = tempfile.mkdtemp(prefix="qvbench-")
    qpath, _ = copies(args, work)
    q = Quorvel(qpath)
    corpus = Corpus(seed=SEED + 5)
    common = " ".join(corpus.words[:3])
    wait_for_graph(q, qpath, common)
    queries = [corpus.query() for _ in range(args.queries)]
    queries += [common, corpus.words[0], corpus.words[0].upper(), corpus.words[1][:3], "é " + corpus.words[2]]
    with open(args.out, "w") as out:
        for text in queries:
            tag = TAGS[len(text) % len(TAGS)]
            for name, answer in (("search_memory", q.search_memory(text)),
                                 ("search_memory tag", q.search_memory(text, task_tag=tag)),
                                 ("search_causal", q.search_causal(query=text)),
                                 ("search_causal tag", q.search_causal(task_tag=tag, query=text)),
                                 ("search_facts", q.search_facts(query=text)),
                                 ("intervention_query", q.intervention_query(action=text)),
                                 ("intervention_query tag", q.intervention_query(action=text, task_tag=tag)),
                                 ("intervention_query every chain",
                                  q.intervention_query(action=text, max_depth=10, limit=50))):
                out.write(f"== {name}: {text}\n{answer}\n")
        # Decisions recorded between the searches: the answers follow them.
        rows = Corpus(seed=SEED + 6)
        for k, text in enumerate(queries[:40]):
            row = rows.decision()
            out.write(f"== record_decision {k}\n{q.record_decision(*row)}\n")
            query = " ".join(row[0].lower().split()[:2] + [text.split()[0]])
            for name, answer in (("search_causal", q.search_causal(query=query)),
                                 ("intervention_query", q.intervention_query(action=query))):
                out.write(f"== {name} after write {k}: {query}\n{answer}\n")
    del q
    shutil.rmtree(work)


def wal_frames(path):
    """(page number, commit flag) of every frame in the database's log."""
    import struct
    with open(path + "-wal", "rb") as f:
        wal = f.read()
    if len(wal) < 32:
        return []
    size = struct.unpack(">I", wal[8:12])[0]
    frames, off = [], 32
    while off + 24 + size <= len(wal):
        frames.append(struct.unpack(">II", wal[off:off + 8]))
        off += 24 + size
    return frames


def page_owners(path):
    db = sqlite3.connect(path)
    try:
        return dict(db.execute("SELECT pageno, name FROM dbstat"))
    finally:
        db.close()


PAGES_COUNT = 20


def cmd_pages(args):
    from quorvel import Quorvel

    work = tempfile.mkdtemp(prefix="qvbench-")
    qpath, fpath = copies(args, work)
    for path in (qpath, fpath):
        db = sqlite3.connect(path)
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.close()
    corpus = Corpus()
    rows = [corpus.decision() for _ in range(args.size + PAGES_COUNT)][args.size:]
    q = Quorvel(qpath)
    for row in rows:
        q.record_decision(*row)
    fts = open_fts(fpath)
    for row in rows:
        fts_insert(fts, row)
    # Read while the stores are open: closing the last connection would
    # checkpoint the log and delete it.
    logs = {path: wal_frames(path) for path in (qpath, fpath)}
    for label, path in (("quorvel record_decision", qpath), ("FTS5 insert", fpath)):
        frames = logs[path]
        commits = sum(1 for _, c in frames if c) or 1
        owners = page_owners(path)
        by = {}
        for page, _ in frames:
            name = owners.get(page, "?")
            by[name] = by.get(name, 0) + 1
        print(json.dumps({"case": f"{label} at {args.size}: log pages per commit", "commits": commits,
                          "pages": round(len(frames) / commits, 1),
                          "by": {k: round(v / commits, 2) for k, v in sorted(by.items(), key=lambda kv: -kv[1])}}))
    del q
    fts.close()
    shutil.rmtree(work)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["build", "search", "tail", "writes", "idle", "cpu", "mixed", "facts", "cold",
                                        "mcp", "answers", "pages", "long", "soak", "pace", "plain", "edits"])
    ap.add_argument("--dir")
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--size", type=int)
    ap.add_argument("--queries", type=int)
    ap.add_argument("--count", type=int, default=5000)
    ap.add_argument("--block", type=int, default=10000)
    ap.add_argument("--other", action="store_true", help="soak: the writer is another process")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--out")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--every", type=float, default=0.05, help="plain, edits: seconds between the other program's writes")
    ap.add_argument("--tools", help="plain, edits: the operations timed, comma-separated (default: both;"
                    " edits: search_causal)")
    ap.add_argument("--checkpoint", default="none", choices=["none", "passive", "restart", "truncate"],
                    help="edits: the checkpoint the other program runs after each edit")
    ap.add_argument("--skip-quiet", action="store_true", help="edits: time the searches beside the edits only")
    args = ap.parse_args()
    if args.queries is None:
        args.queries = {"tail": 5000, "idle": 1000}.get(args.command, 500)
    globals()["cmd_" + args.command](args)


if __name__ == "__main__":
    main()
