"""Per-call overhead of a `Quorvel` method: binding, conversion, the lock
release around the operation and the result str, measured on a call that the
operation refuses before touching the store (an invalid detail level). For
contrast, the same thread counts on a call that reads the store (a fact
search over a file memory), where the released lock lets threads overlap.

Usage: .venv/bin/python benches/binding_bench.py [--calls N] [--threads T]
"""
import argparse
import os
import tempfile
import threading
import time

from quorvel import Quorvel

CALLS = {
    "positional": lambda m: m.search_memory("x", None, None, None, "bogus"),
    "keyword": lambda m: m.search_memory("x", detail_level="bogus"),
}


def per_call_us(mem, call, n):
    """Best of three runs of `n` calls on one thread, in microseconds per call."""
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(n):
            call(mem)
        best = min(best, (time.perf_counter() - t0) / n * 1e6)
    return best


def batch_percentiles_us(mem, call, n, batch=100):
    """p50 and p99 of the per-call time over batches of `batch` calls (one call
    is too short to time alone), in microseconds."""
    per_call = []
    for _ in range(max(1, n // batch)):
        t0 = time.perf_counter()
        for _ in range(batch):
            call(mem)
        per_call.append((time.perf_counter() - t0) / batch * 1e6)
    per_call.sort()
    return per_call[len(per_call) // 2], per_call[min(len(per_call) - 1, len(per_call) * 99 // 100)]


def threaded_calls_per_s(mem, call, n, threads):
    """Total calls per second with `threads` threads each making `n` calls."""
    start = threading.Barrier(threads + 1)

    def worker():
        start.wait()
        for _ in range(n):
            call(mem)

    ts = [threading.Thread(target=worker) for _ in range(threads)]
    for t in ts:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in ts:
        t.join()
    return threads * n / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=200_000)
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()

    mem = Quorvel.in_memory()
    assert CALLS["keyword"](mem).startswith("❌ Invalid detail_level")
    baseline = per_call_us(mem, lambda m: m.causal_directory.__self__, args.calls)
    print(f"python loop + attribute baseline: {baseline:.3f} us/call")
    for name, call in CALLS.items():
        single = per_call_us(mem, call, args.calls)
        p50, p99 = batch_percentiles_us(mem, call, args.calls)
        one = threaded_calls_per_s(mem, call, args.calls // args.threads, 1)
        many = threaded_calls_per_s(mem, call, args.calls // args.threads, args.threads)
        print(f"{name:>10}: {single:.3f} us/call on 1 thread (p50 {p50:.3f}, p99 {p99:.3f} over batches of 100); "
              f"{args.threads} threads: {many / 1e6:.3f} M calls/s vs {one / 1e6:.3f} M on 1 "
              f"(x{many / one:.2f})")
    store_scaling(args.threads, args.calls // 10)


def store_scaling(threads, n):
    with tempfile.TemporaryDirectory() as d:
        mem = Quorvel(os.path.join(d, "bench.db"))
        for i in range(200):
            mem.record_fact(f"key{i}", f"value {i} of service alpha beta gamma {i % 7}")
        call = lambda m: m.search_facts("service beta gamma 3", limit=5)  # noqa: E731
        t1 = per_call_us(mem, call, n // 10)
        one = threaded_calls_per_s(mem, call, n // 10, 1)
        many = threaded_calls_per_s(mem, call, n // 10, threads)
        print(f"store read: {t1:.1f} us/call on 1 thread; {threads} threads: {many:.0f} calls/s "
              f"vs {one:.0f} on 1 (x{many / one:.2f})")


if __name__ == "__main__":
    main()
