"""Ids across `checkout`: an id the database handed out before a checkout
names afterwards the lesson it was handed out for, or nothing, for causal
edges (`invalidate_decision`) and pattern edges (`invalidate_pattern`)."""
from qv_ids_util import TOPICS, command, edge_lessons, memory, pair, pattern_lessons, record  # noqa: F401


def test_the_id_of_a_decision_a_checkout_dropped_never_retires_another(memory):
    env, db, q = memory
    for word in ("alpha", "beta", "delta"):
        record(q, f"{word} decision", f"{word} outcome")
    command(env, db, "commit", "-m", "three")
    assert record(q, "fourth decision", "fourth outcome") == 4
    command(env, db, "checkout", "HEAD")
    gamma = record(q, "gamma decision", "gamma outcome")
    command(env, db, "commit", "-m", "gamma")
    command(env, db, "checkout", "HEAD")

    assert q.invalidate_decision(4) == "\u274c Edge #4 not found."
    assert q.invalidate_decision(gamma).startswith(f"\u2705 Invalidated edge #{gamma}: \"gamma decision\"")


def sleep(env, db, patterns):
    """Runs `sleep` and notes every pattern id it handed out."""
    command(env, db, "sleep")
    for i, lesson in pattern_lessons(db).items():
        patterns.setdefault(i, lesson)


def test_every_id_handed_out_names_its_own_lesson_or_nothing_after_a_checkout_of_an_older_commit(memory):
    env, db, q = memory
    edges, patterns = {}, {}
    edges.update(pair(q, "a"))
    command(env, db, "commit", "-m", "a")
    # Lessons and patterns that a checkout drops, their ids kept by an agent.
    edges.update(pair(q, "x"))
    sleep(env, db, patterns)
    command(env, db, "checkout", "HEAD")
    edges.update(pair(q, "b"))
    a_again = f"{TOPICS['a']} api"
    edges[record(q, a_again, "outcome of a api", "api")] = (a_again, "outcome of a api")
    sleep(env, db, patterns)  # merges the repeated lesson, mines the pairs again
    command(env, db, "commit", "-m", "merged")
    edges.update(pair(q, "z"))
    sleep(env, db, patterns)
    command(env, db, "commit", "-m", "later")
    assert len(patterns) >= 4, patterns

    command(env, db, "checkout", "HEAD~1")

    live_edges = {i: e[:2] for i, e in edge_lessons(db).items()}
    live_patterns = pattern_lessons(db)
    assert set(live_edges.values()) == {e for i, e in edges.items() if not e[0].startswith((TOPICS["x"], TOPICS["z"]))}
    for i, lesson in edges.items():
        assert live_edges.get(i, lesson) == lesson, f"edge #{i} was {lesson}, now names {live_edges[i]}"
    for i, lesson in patterns.items():
        assert live_patterns.get(i, lesson) == lesson, f"pattern #{i} was {lesson}, now names {live_patterns[i]}"
    gone = [i for i in patterns if i not in live_patterns]
    assert gone, patterns
    assert q.invalidate_pattern(gone[0]) == f"\u274c Pattern edge #{gone[0]} not found."
    # New lessons take ids above every id handed out before.
    assert record(q, "after decision", "after outcome") > max(edges)
