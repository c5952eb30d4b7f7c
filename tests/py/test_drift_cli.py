"""`quorvel drift` end to end: stores filled with raw rows, the report read
back as text and as JSON from the installed command."""
import json
import os

import pytest

from qv_cli_util import DAY, NOW, Rows, clean_env, run

USAGE = ("Usage: quorvel drift [--db <PATH>] [--json] [--days N]\n"
         "                     [--polarity-shift F] [--confidence-shift F]\n"
         "                     [--volume-ratio F] [--feedback-share F]")

EMPTY_REPORT = (
    "=== Drift Report (hardening \u00a73.3) ===\n"
    "window: last 28 day(s); edges: 0 total / 0 valid\n"
    "\n\u2460 Bias audit snapshot (read-only, no flags stamped):\n"
    "  \u2705 no suspicious patterns detected\n"
    "\n\u2461 Trend drift (week-over-week per task_tag):\n"
    "  \u2705 no week-over-week shift beyond threshold\n"
    "\n\u2462 Error propagation (invalidated memory \u2192 still-valid influenced decisions):\n"
    "  \u2705 no invalidated edge has live followers\n"
    "\n\u2463 Self-reinforcement signals:\n"
    "  \u2705 no self-reinforcement signal\n")

KEYS = ["generated_at", "window_days", "edges_total", "edges_valid", "bias", "trends", "trend_alerts",
        "propagation", "self_reinforcement", "section_errors"]


@pytest.fixture
def env(tmp_path):
    return clean_env(tmp_path)


@pytest.fixture
def store(env, tmp_path):
    """A migrated store file and a writer of raw rows into it."""
    path = tmp_path / "s.db"
    assert run(env, "migrate", "--db", str(path)).returncode == 0
    rows = Rows(path)
    yield path, rows
    rows.close()


def drift_json(env, path, *args):
    r = run(env, "drift", "--db", str(path), "--json", *args)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_empty_store_as_text_and_as_json(env, tmp_path):
    r = run(env, "drift", "--db", str(tmp_path / "empty.db"))
    assert (r.returncode, r.stdout, r.stderr) == (0, EMPTY_REPORT, "")

    r = run(env, "drift", "--json", "--days", "14", "--db", str(tmp_path / "empty.db"))
    assert r.returncode == 0
    assert r.stdout.endswith("}\n") and not r.stdout.endswith("\n\n")
    assert r.stdout.startswith('{\n  "generated_at": ')
    report = json.loads(r.stdout)
    assert list(report) == KEYS
    assert report["window_days"] == 14
    assert report["bias"] == {"polarity_skew": [], "low_variance": [], "confidence_drift": None}


@pytest.mark.parametrize("words,message", [
    (["--days"], "--days requires an integer"),
    (["--days", "-3"], "--days requires an integer"),
    (["--days", "abc"], "--days requires an integer"),
    (["--days", "4294967296"], "--days requires an integer"),
    (["--days", "36501"], "--days must be at most 36500"),
    (["--volume-ratio", "x"], "--volume-ratio requires a float"),
    (["--polarity-shift", " 1"], "--polarity-shift requires a float"),
    (["--feedback-share", "0x1p3"], "--feedback-share requires a float"),
    (["--confidence-shift"], "--confidence-shift requires a float"),
    (["--json", "--db"], "--db requires a path"),
    (["extra"], "unknown flag: extra"),
    (["--days", "3", "--help"], "unknown flag: --help"),
])
def test_refused_words_end_before_anything_is_opened(env, words, message):
    r = run(env, "drift", *words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message + "\n" + USAGE + "\n")
    assert not os.path.exists(env["QUORVEL_DB"])


@pytest.mark.parametrize("words,window", [
    (["--days", "+3"], "last 3 day(s)"),
    (["--days", "36500"], "last 36500 day(s)"),
    (["--days", "9", "--days", "0"], "last 0 day(s)"),
    (["--volume-ratio", "inf", "--polarity-shift", "NaN", "--confidence-shift", "-1e-3"], "last 28 day(s)"),
])
def test_accepted_values(env, words, window):
    r = run(env, "drift", *words)
    assert r.returncode == 0, r.stderr
    assert f"window: {window};" in r.stdout


def test_db_takes_the_next_word_whatever_it_is(env, tmp_path):
    r = run(env, "drift", "--db", "--json", cwd=tmp_path)
    assert r.returncode == 0
    assert r.stdout.startswith("=== Drift Report")
    assert (tmp_path / "--json").exists()


def test_trends_and_alerts(env, store):
    path, rows = store
    start = NOW - 28 * DAY
    bucket = lambda u: start + u * 7 * DAY + 3600
    # vol: 5 then 10 edges, all positive.
    for k in range(5):
        rows.edge(outcome=f"vol a{k}", tag="vol", t=bucket(2), polarity="positive")
    for k in range(10):
        rows.edge(outcome=f"vol b{k}", tag="vol", t=bucket(3), polarity="positive")
    # share: positive share 0.2 then 0.8, five edges each.
    for k in range(5):
        rows.edge(outcome=f"share a{k}", tag="share", t=bucket(2), polarity="positive" if k < 1 else "negative")
        rows.edge(outcome=f"share b{k}", tag="share", t=bucket(3), polarity="positive" if k < 4 else "negative")
    # quiet: 4 then 40 edges with every figure changing: too few to compare.
    for k in range(4):
        rows.edge(outcome=f"quiet a{k}", tag="quiet", t=bucket(1), confidence=0.1, polarity="negative")
    for k in range(40):
        rows.edge(outcome=f"quiet b{k}", tag="quiet", t=bucket(2), confidence=0.9, polarity="positive")
    rows.edge(outcome="newest", tag="edge", t=NOW)
    rows.edge(outcome="first second", tag="edge", t=start)
    rows.edge(outcome="too old", tag="old", t=start - 1)

    text = run(env, "drift", "--db", str(path)).stdout
    assert "  \u26a0\ufe0f [share] polarity_shift: positive share 20% \u2192 80% week-over-week (magnitude +0.60)\n" in text
    assert "  \u26a0\ufe0f [vol] volume_spike: new-edge rate 5 \u2192 10 per week (magnitude +2.00)\n" in text
    assert "[quiet] quiet" not in text and "\u26a0\ufe0f [quiet]" not in text
    assert "  [vol] 0e/\u2014/c0.00 \u2192 0e/\u2014/c0.00 \u2192 5e/100%+/c0.50 \u2192 10e/100%+/c0.50\n" in text

    report = drift_json(env, path)
    series = {s["task_tag"]: s["buckets"] for s in report["trends"]}
    assert list(series) == ["edge", "quiet", "share", "vol"]
    assert all(len(b) == 4 for b in series.values())
    assert [b["edges"] for b in series["edge"]] == [1, 0, 0, 1]
    assert series["edge"][0]["from"] == start
    assert series["edge"][0]["pos_ratio"] is None and series["edge"][1]["avg_confidence"] == 0.0
    alerts = [(a["task_tag"], a["kind"], round(a["magnitude"], 9)) for a in report["trend_alerts"]]
    assert alerts == [("vol", "volume_spike", 2.0), ("share", "polarity_shift", 0.6)]

    ten = drift_json(env, path, "--days", "10")["trends"]
    assert [(s["task_tag"], len(s["buckets"])) for s in ten] == [("edge", 2), ("share", 2), ("vol", 2)]
    zero = drift_json(env, path, "--days", "0")
    assert zero["trends"] == [] and zero["trend_alerts"] == [] and zero["section_errors"] == []


def test_propagation_and_self_reinforcement(env, store):
    path, rows = store
    for k in range(5):
        rows.edge(outcome=f"t{k}", tag="t", discovered_by="user_feedback" if k < 3 else "llm_inferred")
    for k in range(4):
        rows.edge(outcome=f"f{k}", tag="few", discovered_by="user_feedback")
    long_decision = "d" * 80
    retired = [rows.edge(decision=long_decision if k == 11 else f"retired {k}", outcome=f"was {k}", valid_to=NOW)
               for k in range(12)]
    for k, rid in enumerate(retired):
        for f in range(k + 1):
            rows.edge(decision=f"follower {k}", outcome=f"cites {k}.{f}", influenced_by=[rid])

    r = run(env, "drift", "--db", str(path))
    assert r.returncode == 0
    text = r.stdout
    assert "  \u26a0\ufe0f [user_feedback_share] [t] 3/5 edges self-confirmed (user_feedback 60%)\n" in text
    assert "[few]" not in text.split("\u2463")[1]
    head = f'  \u26a0\ufe0f #{retired[11]} "{"d" * 60}" \u2192 "was 11" invalidated, yet 12 valid follower(s) cite it:\n'
    assert head in text
    assert text.count("\u2014 consider reviewing\n") == sum(min(5, n) for n in range(3, 13))

    report = drift_json(env, path)
    items = report["propagation"]
    assert [i["edge_id"] for i in items] == list(reversed(retired[2:]))
    assert items[0]["decision_text"] == long_decision
    assert items[0]["invalidated_at"] == NOW
    assert len(items[0]["followers"]) == 12 and items[0]["followers"][0][1:] == ["follower 11", "cites 11.0"]


def test_a_failing_detector_leaves_the_rest_of_the_report(env, store):
    path, rows = store
    for k in range(3):
        rows.edge(decision="repeat me", outcome=f"passed {k}", tag=None)
    rows.con.execute("UPDATE chunks SET text = X'00' WHERE id = 'repeat me'")
    r = run(env, "drift", "--db", str(path), "--json")
    assert r.returncode == 0
    report = json.loads(r.stdout)
    assert report["bias"] is None
    assert report["edges_total"] == 3
    assert len(report["section_errors"]) == 1
    assert report["section_errors"][0].startswith("bias detectors: ")

    text = run(env, "drift", "--db", str(path)).stdout
    assert "  (unavailable \u2014 see section errors)\n" in text
    assert text.endswith("\nsection errors (best-effort):\n  \u2757 " + report["section_errors"][0] + "\n")
