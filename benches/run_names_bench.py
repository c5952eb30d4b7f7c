"""What choosing a run's names costs a `checkout HEAD` and a `sleep --restore`:
each command's wall time alone on one store, the builds taking turns on it
run after run, so they meet the same load. The after build judges every file
found under a run's name, the companions of the name it takes, the state
directory and the names of backups before it writes; the before build takes
the first name.

Each build is an environment with `quorvel` installed (`bin/quorvel`):

    python3 benches/run_names_bench.py --edges 2000 20000 --runs 15 \\
        --build before=/work/before/.venv --build after=.venv
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from replacement_bench import build, run  # noqa: E402


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--edges", type=int, nargs="+", default=[2000])
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--build", action="append", required=True, help="NAME=VENV")
    args = ap.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build]
    for edges in args.edges:
        work = Path(tempfile.mkdtemp(prefix="qv-run-names-"))
        try:
            env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
            env.update(HOME=str(work), QUORVEL_CONFIG=str(work / "config.json"))
            db, source = work / "live.db", work / "consolidated.db"
            build(env, db, edges, builds[0][1])
            # A private store, its history too.
            os.chmod(db, 0o600)
            for p in [work / "live.db.qv", *(work / "live.db.qv").rglob("*")]:
                os.chmod(p, 0o700 if p.is_dir() else 0o600)
            shutil.copy(db, source)
            walls = {(name, kind): [] for name, _ in builds for kind in ("checkout", "restore")}
            for _ in range(args.runs):
                for name, venv in builds:
                    for kind in ("checkout", "restore"):
                        words = ["checkout", "HEAD"] if kind == "checkout" else ["sleep", "--restore", str(source)]
                        t0 = time.perf_counter()
                        run(env, *words, "--db", str(db), venv=venv)
                        walls[(name, kind)].append(time.perf_counter() - t0)
                        # What each run kept, so the folder stays as it was.
                        for p in [*work.glob("live.bak.*"), *(work / "live.db.qv" / "backups").glob("*.db")]:
                            p.unlink()
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print(f"edges {edges}, {args.runs} runs of each command per build")
        for (name, kind), w in walls.items():
            print(f"  {name} {kind}: p50 {pct(w, 50) * 1000:,.1f} ms, p99 {pct(w, 99) * 1000:,.1f} ms,"
                  f" mean {statistics.mean(w) * 1000:,.1f} ms, {len(w) / sum(w):.2f} runs/s")


if __name__ == "__main__":
    main()
