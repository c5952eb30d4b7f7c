"""What a write and a search pay for the working files beside a memory
(`<db>-feed`, `<db>-turn`), build against build.

    python3 benches/working_files_bench.py --build before=/work/base/.venv --build after=.venv \
        [--decisions 2000] [--calls 1000] [--rounds 3] [--planted] [--cases alone,beside,open]

Cases, per build, the builds taking turns on fresh copies of one memory of
--decisions decisions:
`alone`: one process records --calls decisions (`record_decision`), then
runs --calls keyword searches (`search_causal`).
`beside`: one process runs --calls searches while another records flat out:
the searcher follows the writer's commits (through the feed where there is
one).
`open`: one process, the memory open, opens it again --calls times (a
`Quorvel` object made and released): what an open of the file costs,
its checks of the file's names and companions included.
With --planted, `beside` again with `<db>-feed` a link to a plain file, for
the builds that leave it alone (the after build): the feed is skipped and
the searcher reads the rows.
Per case a call's p50 and p99 and the calls per second.
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time

WORDS = ["redis", "mutex", "deadlock", "cache", "latency", "queue", "retry", "index"]
# Reversed word pairs: part of no text, so each is answered by the keyword search.
QUERIES = [f"{WORDS[(i + 1) % 8]} {WORDS[i % 8]}" for i in range(8)]

CHILD = r"""
import json, os, sys, time, quorvel
mode, db, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
queries = json.loads(sys.argv[4])
os.environ["QUORVEL_NO_LLM_POLARITY"] = "1"
q = quorvel.Quorvel(db)
w = ["redis", "mutex", "deadlock", "cache", "latency", "queue", "retry", "index"]
def record(i, tag):
    return q.record_decision(f"{tag} used {w[i % 8]} {w[(i + 1) % 8]} step{i}", f"{tag} saw {w[(i + 3) % 8]} issue{i}",
                             "caused", "bench")
if mode == "fill":
    for i in range(calls):
        record(i, "fill")
    sys.exit(0)
if mode == "flat":  # records until standard input closes
    import threading
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    i = 0
    print("ready", flush=True)
    while not stop.is_set():
        record(i, "flat")
        i += 1
    print(json.dumps({"written": i}), flush=True)
    sys.exit(0)
out = {}
if mode == "open":
    lat = []
    for i in range(calls):
        t = time.perf_counter()
        again = quorvel.Quorvel(db)
        del again
        lat.append(time.perf_counter() - t)
    print(json.dumps({"open": lat}), flush=True)
    sys.exit(0)
for _ in range(20):  # warm: the keyword index built, the statements prepared
    q.search_causal(query=queries[0])
if mode == "alone":
    lat = []
    for i in range(calls):
        t = time.perf_counter()
        record(i, "alone")
        lat.append(time.perf_counter() - t)
    out["write"] = lat
lat = []
for i in range(calls):
    t = time.perf_counter()
    q.search_causal(query=queries[i % len(queries)])
    lat.append(time.perf_counter() - t)
out["search"] = lat
print(json.dumps(out), flush=True)
"""


def child(venv, *args, **kw):
    # Standard error (the core's warnings, such as near-duplicate texts) is dropped.
    return subprocess.Popen([str(pathlib.Path(venv) / "bin" / "python"), "-c", CHILD, *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=ENV, **kw)


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100))]


def row(build, case, lat):
    wall = sum(lat)
    print(f"| {build} | {case} | {len(lat):,} | {statistics.median(lat) * 1000:.3f} ms | "
          f"{pct(lat, 99) * 1000:.3f} ms | {len(lat) / wall:,.0f} |", flush=True)


def fresh_copy(base, work, n):
    d = work / f"run{n}"
    d.mkdir()
    shutil.copy(base, d / "m.db")
    return d / "m.db"


def run_case(name, venv, db, case, calls, planted):
    if planted:
        (db.parent / "notes.txt").write_text("a user's notes")
        os.symlink(db.parent / "notes.txt", str(db) + "-feed")
    if case == "open":
        p = child(venv, "open", db, calls, "[]")
        row(name, "open and release", json.loads(p.communicate(timeout=3600)[0])["open"])
        return
    if case == "alone":
        p = child(venv, "alone", db, calls, json.dumps(QUERIES))
        out = json.loads(p.communicate(timeout=3600)[0])
        row(name, "write, alone", out["write"])
        row(name, "search, alone", out["search"])
        return
    writer = child(venv, "flat", db, 0, "[]")
    assert writer.stdout.readline().strip() == "ready"
    searcher = child(venv, "beside", db, calls, json.dumps(QUERIES))
    out = json.loads(searcher.communicate(timeout=3600)[0])
    writer.stdin.close()
    written = json.loads(writer.stdout.readline())["written"]
    writer.wait(timeout=600)
    row(name, f"search beside a writer{' (feed planted)' if planted else ''} ({written:,} writes)", out["search"])
    if planted:
        assert (db.parent / "notes.txt").read_text() == "a user's notes"


ENV = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "DEEPSEEK_"))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", required=True, help="name=venv")
    ap.add_argument("--decisions", type=int, default=2000)
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--planted", action="store_true")
    ap.add_argument("--cases", default="alone,beside")
    args = ap.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build]
    with tempfile.TemporaryDirectory(prefix="qv-working-bench-") as d:
        work = pathlib.Path(d)
        ENV.update(HOME=str(work), QUORVEL_CONFIG=str(work / "absent.json"), QUORVEL_NO_LLM_POLARITY="1")
        base = work / "base.db"
        name, venv = builds[-1]
        p = child(venv, "fill", base, args.decisions, "[]")
        p.communicate(timeout=3600)
        subprocess.run([str(pathlib.Path(venv) / "bin" / "quorvel"), "stats", "--db", str(base)], check=True,
                       capture_output=True, env=ENV)
        print(f"load at start: {os.getloadavg()}, cpus: {os.cpu_count()}, {time.strftime('%H:%M UTC', time.gmtime())}")
        print("| build | case | calls | p50 | p99 | calls/s |")
        print("|---|---|---|---|---|---|")
        n = 0
        for _ in range(args.rounds):
            for case in args.cases.split(","):
                for name, venv in builds:
                    n += 1
                    run_case(name, venv, fresh_copy(base, work, n), case, args.calls, False)
            if args.planted:
                n += 1
                name, venv = builds[-1]
                run_case(name, venv, fresh_copy(base, work, n), "beside", args.calls, True)
        print(f"load at end: {os.getloadavg()}, {time.strftime('%H:%M UTC', time.gmtime())}")


if __name__ == "__main__":
    main()
