"""The `export` and `import` commands of the installed `quorvel` command: reports,
option errors, files, and bad input."""
import os
import re
import resource
import shutil
import signal
import stat
import sqlite3
import subprocess
import sys

import pytest

import quorvel

QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable)) or shutil.which("quorvel")

EXPORT_USAGE = (
    "Usage: quorvel export <file.jsonl> [--db <PATH>] [--task-tag X] [--min-confidence 0.5] [--since <unix_ts>] "
    "[--include-invalidated] [--no-redact]\n"
    "  Text is best-effort redacted (sk-…, Bearer, password=…, private-key headers) unless --no-redact.\n"
)
IMPORT_USAGE = (
    "Usage: quorvel import <file.jsonl> [--db <PATH>] [--dry-run] [--task-tag Y] [--align]\n"
    "--task-tag Y tags all imported edges (e.g. the source agent's name).\n"
    "--align      propagate state (valid_to/confidence) onto existing edges\n"
    "instead of skipping them (used by `pull` for snapshots).\n"
)


@pytest.fixture
def env(tmp_path):
    e = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    e["HOME"] = str(tmp_path / "home")
    e["QUORVEL_CONFIG"] = str(tmp_path / "cfg" / "config.json")
    e["QUORVEL_DB"] = str(tmp_path / "db" / "q.db")
    return e


def run(env, *args, **kw):
    return subprocess.run([QUORVEL, *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60, **kw)


def make_store(path, edges):
    """A store holding (decision, outcome, relation) edges at event times 100, 101, ..."""
    quorvel.Quorvel(str(path))  # creates the schema
    con = sqlite3.connect(str(path))
    for i, (decision, outcome, relation) in enumerate(edges):
        con.execute("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, 1)", (f"d{i}", decision))
        con.execute("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, 1)", (f"o{i}", outcome))
        con.execute("INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at) "
                    "VALUES (?, ?, ?, 0.5, ?, 1)", (f"d{i}", f"o{i}", relation, 100 + i))
    con.commit()
    con.close()
    return path


def test_export_then_import_twice(env, tmp_path):
    src = make_store(tmp_path / "a.db", [("use\ttabs \"here\"\nnow", "café → ok", "caused"),
                                         ("token sk-abcdefgh1234", "leaked", "enabled")])
    out = tmp_path / "out.jsonl"
    r = run(env, "export", str(out), "--db", str(src))
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"=== Export complete ===\nDB:   {src}\nFile: {out}\n"
                        "  chunks:      4\n  edges:       2\n  meta edges:  0\n  redacted:    1\n")
    assert "sk-abcdefgh1234" not in out.read_text()

    r = run(env, "export", str(out), "--db", str(src), "--no-redact")
    assert r.stdout.endswith("  redacted:    0 (redaction disabled)\n")

    dst = tmp_path / "nested" / "dir" / "b.db"
    first = run(env, "import", str(out), "--db", str(dst))
    assert first.stdout == "=== Import complete ===\n  imported:          2\n  skipped_duplicate: 0\n  skipped_invalid:   0\n"
    second = run(env, "import", str(out), "--db", str(dst))
    assert "  imported:          0\n  skipped_duplicate: 2\n" in second.stdout
    aligned = run(env, "import", str(out), "--db", str(dst), "--align", "--dry-run")
    assert aligned.stdout == ("=== Import complete (DRY RUN) ===\n  imported:          0\n  aligned:           2\n"
                              "  skipped_duplicate: 0\n  skipped_invalid:   0\n")


@pytest.mark.parametrize("words, err", [
    (["--since", "1.5", "f"], "--since must be an integer, got: 1.5\n"),
    (["--since", "", "f"], "--since must be an integer, got: \n"),
    (["--min-confidence", "abc", "f"], "--min-confidence must be a float, got: abc\n"),
    (["f", "--since"], "--since requires a unix timestamp\n" + EXPORT_USAGE),
    (["f", "--db"], "--db requires a path\n" + EXPORT_USAGE),
    (["f", "--bogus"], "unknown flag: --bogus\n" + EXPORT_USAGE),
    (["f", "g"], "unexpected extra argument: g\n" + EXPORT_USAGE),
])
def test_export_option_errors(env, tmp_path, words, err):
    r = run(env, "export", *words, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", err)
    assert not (tmp_path / "f").exists()


@pytest.mark.parametrize("command, usage", [("export", EXPORT_USAGE), ("import", IMPORT_USAGE)])
def test_missing_file_prints_usage(env, tmp_path, command, usage):
    r = run(env, command, "--db", str(tmp_path / "x.db"))
    assert (r.returncode, r.stdout, r.stderr) == (1, "", usage)
    assert not (tmp_path / "x.db").exists()


def test_export_into_missing_directory_fails_without_report(env, tmp_path):
    src = make_store(tmp_path / "a.db", [("a", "b", "caused")])
    target = tmp_path / "no" / "such" / "out.jsonl"
    r = run(env, "export", str(target), "--db", str(src))
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == f"write {target}: No such file or directory\n"


def test_failed_write_keeps_the_earlier_file(env, tmp_path):
    # Many edges between two chunks: small rows in the database, long lines in the file.
    src = make_store(tmp_path / "a.db", [("decision", "outcome", "caused")])
    con = sqlite3.connect(str(src))
    con.executemany("INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at) "
                    "VALUES ('d0', 'o0', 'caused', 0.5, ?, 1)", [(t,) for t in range(5000)])
    con.commit()
    con.close()
    limit = src.stat().st_size + 64 * 1024
    out = tmp_path / "out.jsonl"
    out.write_text("earlier content\n")

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    r = run(env, "export", str(out), "--db", str(src), preexec_fn=small_files)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == f"write {out}: File too large\n"
    assert out.read_text() == "earlier content\n"
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("out.jsonl")) == ["out.jsonl"]
    assert run(env, "export", str(out), "--db", str(src)).stdout.endswith("  edges:       5001\n  meta edges:  0\n"
                                                                          "  redacted:    0\n")
    assert out.stat().st_size > limit


def without_export_time(lines):
    """Export lines with the header's clock reading blanked: runs a second apart differ there only."""
    return re.sub(rb'^\{"exported_at":\d+,', b'{"exported_at":0,', lines)


def test_export_writes_pipes_and_devices_in_place(env, tmp_path):
    src = make_store(tmp_path / "a.db", [("a", "b", "caused")])
    ref = tmp_path / "ref.jsonl"
    assert run(env, "export", str(ref), "--db", str(src)).returncode == 0
    want = without_export_time(ref.read_bytes())

    # A named pipe and a link to it: the reader gets every line, the pipe stays a pipe.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    link = tmp_path / "to-fifo"
    link.symlink_to(fifo)
    for target in (fifo, link):
        reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
        r = run(env, "export", str(target), "--db", str(src))
        got, _ = reader.communicate(timeout=30)
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("=== Export complete ===\n")
        assert without_export_time(got) == want
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and link.is_symlink()

    # Standard output through a link to /dev/stdout: the lines go down the pipe, the report to standard error.
    out = tmp_path / "stdout"
    out.symlink_to("/dev/stdout")
    r = run(env, "export", str(out), "--db", str(src))
    assert r.returncode == 0, r.stderr
    assert without_export_time(r.stdout.encode()) == want
    assert r.stderr.startswith("=== Export complete ===\n")
    assert out.is_symlink() and os.readlink(out) == "/dev/stdout"

    # A full device: the disk-full error, and no report.
    full = tmp_path / "full"
    full.symlink_to("/dev/full")
    r = run(env, "export", str(full), "--db", str(src))
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"write {full}: No space left on device\n")
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)
    assert not [p.name for p in tmp_path.iterdir() if ".tmp." in p.name]


def test_export_through_a_descriptor_appends_where_the_shell_put_it(env, tmp_path):
    src = make_store(tmp_path / "a.db", [("a", "b", "caused")])
    ref = tmp_path / "ref.jsonl"
    assert run(env, "export", str(ref), "--db", str(src)).returncode == 0
    want = without_export_time(ref.read_bytes())

    # `quorvel export <link to fd 1> >> app.log`, twice in one redirection.
    link = tmp_path / "fd1"
    link.symlink_to("/proc/self/fd/1")
    log = tmp_path / "app.log"
    log.write_text("x\n")
    with open(log, "ab") as stdout:
        runs = [subprocess.run([QUORVEL, "export", str(link), "--db", str(src)], env=env, stdin=subprocess.DEVNULL,
                               stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=60) for _ in range(2)]
    assert [r.returncode for r in runs] == [0, 0], [r.stderr for r in runs]
    assert link.is_symlink() and os.readlink(link) == "/proc/self/fd/1"
    assert not [p.name for p in tmp_path.iterdir() if ".tmp." in p.name]
    # The prior line, then both exports; the reports went to standard error.
    every_time = re.compile(rb'^\{"exported_at":\d+,', re.M)
    assert every_time.sub(b"{", log.read_bytes()) == b"x\n" + every_time.sub(b"{", want + want)
    for r in runs:
        assert r.stderr == (f"=== Export complete ===\nDB:   {src}\nFile: {link}\n"
                            "  chunks:      2\n  edges:       1\n  meta edges:  0\n  redacted:    0\n")

    data = tmp_path / "data.jsonl"
    data.write_bytes(log.read_bytes()[len(b"x\n"):])
    r = run(env, "import", str(data), "--db", str(tmp_path / "b.db"))
    assert r.stdout.endswith("  skipped_invalid:   0\n"), r.stdout


def test_export_through_a_dangling_link_makes_the_file_it_names(env, tmp_path):
    src = make_store(tmp_path / "a.db", [("a", "b", "caused")])
    (tmp_path / "exports").mkdir()
    link = tmp_path / "latest.jsonl"
    link.symlink_to("exports/today.jsonl")
    for _ in range(2):
        r = run(env, "export", str(link), "--db", str(src))
        assert r.returncode == 0, r.stderr
        assert link.is_symlink() and os.readlink(link) == "exports/today.jsonl"
        assert (tmp_path / "exports" / "today.jsonl").read_text().count("\n") == 4


def state_file(db):
    return db.parent / (db.name + ".qv") / "refs" / "heads" / "main"


def hard_link(db, p):
    os.link(db, p)


@pytest.mark.parametrize("name, make, shown", [
    ("a.db", None, "refusing to write over the database {db}"),
    ("link.jsonl", lambda db, p: p.symlink_to(db.name), "refusing to write over the database {db}"),
    # A second name makes the memory one that no command opens.
    ("hard.jsonl", hard_link, "{db}: the file has 2 names (hard links), and SQLite keeps a log for each name, so a "
                              "write made through one name is lost through another: keep one name and remove the "
                              "others (a symbolic link to the file is fine)"),
    ("a.db-wal", None, "refusing to write over {db}-wal, a companion of the database {db}"),
    ("a.db-journal", None, "refusing to write over {db}-journal, a companion of the database {db}"),
    ("a.db-feed", None, "refusing to write over {db}-feed, a companion of the database {db}"),
    ("a.db.qv/refs/heads/main", None, "refusing to write into {db}.qv, the state directory of the database {db}"),
    ("ref-link", lambda db, p: p.symlink_to(state_file(db)),
     "refusing to write into {db}.qv, the state directory of the database {db}"),
    ("a.db.qv/new.jsonl", None, "refusing to write into {db}.qv, the state directory of the database {db}"),
])
def test_export_refuses_to_write_over_its_own_database(env, tmp_path, name, make, shown):
    db = make_store(tmp_path / "a.db", [("a", "b", "caused")])
    assert run(env, "commit", "-m", "one", "--db", str(db)).returncode == 0
    head = state_file(db).read_bytes()
    out = tmp_path / name
    if make:
        make(db, out)
    r = run(env, "export", str(out), "--db", str(db))
    error = shown.format(db=db) if shown.startswith("{db}:") else f"write {out}: {shown.format(db=db)}"
    assert (r.returncode, r.stdout, r.stderr) == (1, "", error + "\n")
    if make is hard_link:
        out.unlink()
    assert sqlite3.connect(str(db)).execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert sqlite3.connect(str(db)).execute("SELECT count(*) FROM causal_edges").fetchone() == (1,)
    assert state_file(db).read_bytes() == head
    assert run(env, "log", "--db", str(db)).returncode == 0
    assert not (db.parent / (db.name + ".qv") / "new.jsonl").exists()
    assert not [p.name for p in tmp_path.rglob("*") if ".tmp." in p.name]


@pytest.mark.parametrize("words, target, shown", [
    (["--out", "{db}.qv"], "{db}.qv", "refusing to write into {db}.qv, the state directory of the database {db}"),
    (["--out", "{db}.qv/backups/wiki", "--format", "obsidian"], "{db}.qv/backups/wiki",
     "refusing to write into {db}.qv, the state directory of the database {db}"),
    (["--out", "{db}"], "{db}", "refusing to write over the database {db}"),
    (["--out", "{tmp}/site"], "{tmp}/site/graph.html", "refusing to write over the database {db}"),
])
def test_wiki_refuses_to_write_over_its_own_database(env, tmp_path, words, target, shown):
    db = make_store(tmp_path / "a.db", [("a", "b", "caused")])
    assert run(env, "commit", "-m", "one", "--db", str(db)).returncode == 0
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "graph.html").symlink_to(db)
    def files():  # what the store's connections leave aside
        return sorted(str(p) for p in tmp_path.rglob("*") if not p.name.startswith("a.db-"))

    before = files()
    r = run(env, "wiki", *[w.format(db=db, tmp=tmp_path) for w in words], "--db", str(db))
    assert r.returncode == 1
    assert r.stderr == f"write {target.format(db=db, tmp=tmp_path)}: {shown.format(db=db)}\n"
    assert sqlite3.connect(str(db)).execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert files() == before


def test_export_keeps_the_mode_of_an_existing_file(env, tmp_path):
    src = make_store(tmp_path / "a.db", [("a", "b", "caused")])
    out = tmp_path / "out.jsonl"
    out.write_text("")
    out.chmod(0o600)
    assert run(env, "export", str(out), "--db", str(src)).returncode == 0
    assert out.stat().st_mode & 0o777 == 0o600


def test_import_refuses_non_utf8_before_any_database(env, tmp_path):
    bad = tmp_path / "bad.jsonl"
    bad.write_bytes(b'{"id":"a","text":"caf\xe9","type":"chunk"}\n')
    db = tmp_path / "new" / "q.db"
    r = run(env, "import", str(bad), "--db", str(db))
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"read {bad}: stream did not contain valid UTF-8\n"
    assert not db.parent.exists()
    missing = run(env, "import", str(tmp_path / "none.jsonl"), "--db", str(db))
    assert missing.stderr == f"read {tmp_path / 'none.jsonl'}: No such file or directory\n"
    assert not db.parent.exists()


def test_import_stops_at_a_refused_relation_and_reruns_skip(env, tmp_path):
    lines = [
        '{"id":"a","text":"decision","type":"chunk"}',
        '{"id":"b","text":"outcome","type":"chunk"}',
        '{"event_time":1,"from_id":"a","relation":"caused","to_id":"b","type":"edge"}',
        '{"event_time":2,"from_id":"a","relation":"maybe","to_id":"b","type":"edge"}',
    ]
    f = tmp_path / "in.jsonl"
    f.write_text("\n".join(lines) + "\n")
    db = tmp_path / "q.db"
    for _ in range(2):
        r = run(env, "import", str(f), "--db", str(db))
        assert r.returncode == 1 and r.stdout == ""
        assert "CHECK constraint failed" in r.stderr
        con = sqlite3.connect(str(db))
        assert con.execute("SELECT relation, event_time FROM causal_edges").fetchall() == [("caused", 1)]
        con.close()


# Plain lower-case words: their postings are the same whether the texts are
# split at case changes or not, so the ladder's own backfill writes them too.
WORDS = ["redis", "mutex", "cache", "deadlock", "latency", "queue", "retry", "pool", "index", "shard"]
QUERIES = ["redis", "redis mutex cache", "deadlock", "queue retry pool", "nothing matches", "shard shard index",
           "latency", "kiwi"]
# "zebra" is in no text, so no query is part of one: none seeds the graph,
# and search_causal answers each by its keyword search. "kiwi" is in two
# chunks (every live edge is the corpus), the other words in many.
KEYWORD_QUERIES = [q + " zebra" for q in QUERIES]


def keyword_store(path):
    q = quorvel.Quorvel(str(path))
    for i in range(40):
        decision = " ".join(WORDS[(i * k) % len(WORDS)] for k in (1, 3, 7)) + " for " + WORDS[i % 4]
        outcome = "then " + " ".join(WORDS[(i + k) % len(WORDS)] for k in range(i % 3 + 1))
        q.record_decision(decision, outcome, "caused", "infra" if i % 3 else "web")
    q.record_decision("kiwi for retry", "then kiwi", "enabled", "web")
    del q
    return path


def postings_by_text(db):
    con = sqlite3.connect(db)
    try:
        return sorted(con.execute("SELECT c.text, b.token FROM bm25_index b JOIN chunks c ON c.id = b.chunk_id"))
    finally:
        con.close()


def answers(db, method):
    q = quorvel.Quorvel(str(db))
    if method == "search_memory":
        # Once the graph is built, as a long-lived process answers.
        while not q.search_memory(QUERIES[0]).startswith("[unified/spread]"):
            pass
        return [q.search_memory(query) for query in QUERIES]
    found = [q.search_causal(query=query) for query in KEYWORD_QUERIES]
    assert all(a.startswith("[bm25") for a in found), found
    return found


def copy_db(src, dst):
    con, out = sqlite3.connect(src), sqlite3.connect(dst)
    con.backup(out)
    con.close()
    out.close()
    return dst


@pytest.mark.parametrize("rebuild", ["import", "checkout"])
def test_a_rebuilt_store_has_the_postings_and_answers_of_its_source(env, tmp_path, rebuild):
    source = keyword_store(tmp_path / "source.db")
    if rebuild == "import":
        share = tmp_path / "share.jsonl"
        assert run(env, "export", str(share), "--db", str(source)).returncode == 0
        rebuilt = tmp_path / "rebuilt.db"
        r = run(env, "import", str(share), "--db", str(rebuilt))
        assert "  imported:          41\n" in r.stdout, r.stderr
    else:
        rebuilt = tmp_path / "rebuilt.db"
        assert run(env, "commit", "-m", "all", "--db", str(source)).returncode == 0
        shutil.copytree(f"{source}.qv", f"{rebuilt}.qv")
        copy_db(source, rebuilt)
        r = run(env, "checkout", "HEAD", "--db", str(rebuilt))
        assert r.returncode == 0 and "edges 41" in r.stdout, r.stdout + r.stderr

    assert postings_by_text(rebuilt) == postings_by_text(source)
    assert answers(rebuilt, "search_causal") == answers(source, "search_causal")
    # Chunk ids and row order differ from the source's, so the rebuilt
    # store answers as itself with the postings the upgrade backfills.
    backfilled = copy_db(rebuilt, tmp_path / "backfilled.db")
    con = sqlite3.connect(backfilled)
    with con:
        con.execute("DELETE FROM bm25_index")
        con.execute("PRAGMA user_version = 9")
    con.close()
    assert answers(backfilled, "search_memory") == answers(rebuilt, "search_memory")
    assert postings_by_text(backfilled) == postings_by_text(rebuilt)
