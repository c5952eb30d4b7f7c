"""The CPU a write spends waiting behind a holder of the write lock that was
stopped (SIGSTOP), for each kind of hold:

    python3 benches/stopped_holder_bench.py --holder build/bench/write_lock_holder \
        --seconds 30 --build before=/work/base/.venv --build after=.venv

For each kind (a write holding its turn, a restart of the log without a turn,
one holding its turn, another program's write) and each build, on a fresh
memory: `write_lock_holder` takes the hold and is stopped, then a process of
the build records one decision (`record_decision` through the module, as an
agent does) and waits behind it. Its CPU time (user + system, all threads,
from /proc) is read once it has asked and is waiting, and again --seconds
later or when it returned; printed as ms and as a share of one core, with
whether the call returned in the window and how.

The holder is the same program for every build: the turn file is one format.
"""
import argparse
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from turn_bench import env_for  # noqa: E402  a build's environment, without the caller's settings

WAITER = r"""
import sys, time
import quorvel
q = quorvel.Quorvel(sys.argv[1])
print("asking", flush=True)
t0 = time.time()
answer = q.record_decision("a waiter's decision", "its outcome", "caused", "bench")
print(f"returned {time.time() - t0:.1f} s {answer.splitlines()[0][:70]}", flush=True)
"""

KINDS = ["turn", "restart", "checkpoint", "program"]
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system time of a process and all its threads, so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def one(args, work, name, venv, kind):
    db = work / f"{name}-{kind}.db"
    env = env_for(work)
    subprocess.run([os.path.join(venv, "bin", "quorvel"), "migrate", "--db", str(db)], env=env, check=True,
                   capture_output=True)
    # Warm the memory once (its first write), so the waiter's call is a plain one.
    subprocess.run([os.path.join(venv, "bin", "python"), "-c",
                    "import sys, quorvel; quorvel.Quorvel(sys.argv[1]).record_decision('first', 'o', 'caused', 'b')",
                    str(db)], env=env, check=True, capture_output=True)
    holder = subprocess.Popen([args.holder, str(db), kind], stdout=subprocess.PIPE, text=True)
    if holder.stdout.readline().strip() != "holding":
        raise SystemExit(f"{kind}: the holder did not hold")
    holder.send_signal(signal.SIGSTOP)
    waiter = subprocess.Popen([os.path.join(venv, "bin", "python"), "-c", WAITER, str(db)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if waiter.stdout.readline().strip() != "asking":
        raise SystemExit(f"{kind}: the waiter did not start")
    # The call's own work (the graph's load, the write's preparation) before it waits.
    time.sleep(args.settle)
    start, t0 = cpu_seconds(waiter.pid), time.time()
    end = start
    while time.time() - t0 < args.seconds and waiter.poll() is None:
        try:
            end = cpu_seconds(waiter.pid)
        except (FileNotFoundError, ProcessLookupError):
            break
        time.sleep(0.05)
    window = time.time() - t0
    if waiter.poll() is None:
        outcome = "still waiting"
        waiter.kill()
    else:
        outcome = waiter.stdout.read().strip()[:90] or f"exit {waiter.returncode}"
    waiter.wait()
    holder.send_signal(signal.SIGKILL)
    holder.send_signal(signal.SIGCONT)
    holder.wait()
    used = end - start
    print(f"| {kind} | {name} | {window:.1f} s | {used * 1000:,.0f} ms | {used / window * 100:.2f}% | {outcome} |",
          flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--holder", required=True, help="the write_lock_holder program (make bench)")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--settle", type=float, default=2.0, help="seconds after the waiter asked before measuring")
    ap.add_argument("--kinds", nargs="+", default=KINDS, choices=KINDS)
    ap.add_argument("--build", action="append", required=True, help="name=venv")
    args = ap.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build]
    with tempfile.TemporaryDirectory(prefix="qv-stopped-holder-") as d:
        work = pathlib.Path(d)
        print(f"load at start: {os.getloadavg()}, cpus: {os.cpu_count()}, {time.strftime('%H:%M UTC', time.gmtime())}")
        print("| hold | build | window | waiter's CPU | of one core | the call |")
        print("|---|---|---|---|---|---|")
        for kind in args.kinds:
            for name, venv in builds:
                one(args, work, name, venv, kind)
        print(f"load at end: {os.getloadavg()}, {time.strftime('%H:%M UTC', time.gmtime())}")


if __name__ == "__main__":
    main()
