"""`quorvel sleep` end to end: a store written through the Python class,
consolidated by the installed command, read back with Python's sqlite3."""
import os
import shutil
import sqlite3
import subprocess
import sys

import quorvel

QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable)) or shutil.which("quorvel")


TAIL = ("\n\u2465 Drift tail (\u00a73.3, read-only; full report: `quorvel drift`):\n"
        "\u2461 Trend drift (week-over-week per task_tag):\n")


def run(tmp_path, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    env["HOME"] = str(tmp_path / "home")
    env["QUORVEL_CONFIG"] = str(tmp_path / "config.json")
    return subprocess.run([QUORVEL, "sleep", *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


def dump(path):
    con = sqlite3.connect(path)
    try:
        return list(con.iterdump())
    finally:
        con.close()


def test_dry_run_reports_and_writes_nothing_then_a_real_run_consolidates(tmp_path):
    db = tmp_path / "q.db"
    q = quorvel.Quorvel(str(db))
    for n in range(3):
        q.record_decision(f"retry the flaky upload job {n}", "upload failed with a timeout", "caused", "ci")
    del q

    before = dump(db)
    dry = run(tmp_path, "--dry-run", "--db", str(db))
    assert dry.returncode == 0, dry.stderr
    assert dry.stdout.startswith("=== Sleep Consolidation Report (DRY RUN) ===\n")
    assert "\n(dry run \u2014 no changes were written)\n" + TAIL in dry.stdout
    assert dry.stderr.startswith("[sleep] store opened, starting consolidation\n")
    assert dump(db) == before

    real = run(tmp_path, "--db", str(db))
    assert real.returncode == 0, real.stderr
    assert real.stdout.startswith("=== Sleep Consolidation Report ===\n")
    # The report closes with the drift report from its trend section on.
    tail = real.stdout[real.stdout.index(TAIL):]
    assert "\u2460 Bias audit snapshot" not in tail
    assert "\n  [ci] " in tail and tail.endswith("\u2463 Self-reinforcement signals:\n"
                                                "  \u2705 no self-reinforcement signal\n\n")
    con = sqlite3.connect(db)
    accessed = con.execute("SELECT COUNT(*) FROM causal_edges WHERE last_accessed_at IS NOT NULL").fetchone()[0]
    con.close()
    assert accessed == 3  # three failed decisions: replay-protected and marked


def test_unknown_flag_is_refused_with_the_usage(tmp_path):
    r = run(tmp_path, "--bogus")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == ("unknown flag: --bogus\nUsage: quorvel sleep [--db <PATH>] [--dry-run] [--auto] "
                        "[--immutable] | sleep --restore <consolidated.db>\n")
    assert not (tmp_path / "home").exists()


def test_a_confidence_beyond_float_range_never_stops_the_cycle(tmp_path):
    db = tmp_path / "q.db"
    q = quorvel.Quorvel(str(db))
    q.record_decision("retry the flaky upload job", "upload failed with a timeout", "caused", "ci")
    del q
    con = sqlite3.connect(db)
    con.execute("UPDATE causal_edges SET confidence = 1e39")
    con.commit()
    con.close()
    for _ in range(2):
        r = run(tmp_path, "--db", str(db))
        assert r.returncode == 0, r.stderr
        assert "(1 q-updates)" in r.stderr
    con = sqlite3.connect(db)
    qs = [row[0] for row in con.execute("SELECT q_value FROM chunks")]
    con.close()
    assert all(0.0 <= v <= 1.0 for v in qs), qs
