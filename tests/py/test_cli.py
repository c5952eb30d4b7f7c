"""The installed `quorvel` command: help, configuration commands, the default
path's start-up, logging, and the module function `_main`."""
import json
import os
import pathlib
import shutil
import sqlite3
import stat
import subprocess
import sys

import pytest

import quorvel

QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable)) or shutil.which("quorvel")

HELP_LINES = [
    'quorvel — CLI and MCP server',
    '',
    'Usage: quorvel [COMMAND] [ARGS]',
    '',
    'Server modes (default: MCP over stdio):',
    '  (no args)              MCP server via stdio',
    '  http [--port N] [--host H]  MCP server over HTTP',
    '                           (set QUORVEL_HTTP_AUTH_TOKEN to',
    '                            protect /metrics and /debug/*)',
    '',
    'Configuration:',
    '  setconfig K=V [K=V...] write config keys (empty value deletes)',
    '  getconfig             list configured values (*_KEY / *_TOKEN masked)',
    '  config-path           print the config file path',
    '',
    'Extraction & maintenance:',
    '  extract <session-dir>   one-shot extraction from session logs',
    '  judge <session-dir>    extract + LLM judge',
    '  reasoning <session-dir> extract reasoning-level decisions via LLM',
    '  distill <session.json|dir> [--dry-run]  LLM distill into all memory layers',
    '  link                   connect flat decisions into multi-hop chains',
    '  sleep [--db P] [--dry-run]   offline consolidation cycle',
    '  restore <edge_id> [--db P]   roll back a supersession',
    '  novelty <decision> <actual> [--mode entropy|prediction_gap|hybrid]',
    '  migrate [--db P]       schema migration check',
    '  embed [--db P] [--limit N]   backfill edge embeddings',
    '  polarity [--db P] [--limit N]  backfill outcome polarity',
    '  resolve-updates        LLM update-resolver for falsified lessons',
    '  refute                 graph-structural refutation on all edges',
    '  drift [--json] [--days N]  long-horizon drift report (bias/trend/propagation)',
    '  stats [--db P]         store overview (size, layers, recency)',
    '',
    'Share & export:',
    '  export <file.jsonl>    share quorvel across agents',
    '  import <file.jsonl>    import shared quorvel',
    '  wiki [--out dir] [--format obsidian|html]  export as vault/HTML graph',
    '',
    'Memory git sync (snapshot versioning + cross-location sync):',
    '  commit -m <msg>       snapshot the whole store (full truth incl.',
    '                         invalidated; originals kept, no redact)',
    '  log [--oneline]       walk the commit chain (no DB open)',
    '  push [<remote|path>]  upload local commits (fast-forward checked)',
    '  pull [<remote|path>]  import remote commits (idempotent)',
    '  clone <path|remote>   fresh DB from a remote + set origin',
    '  checkout <hash|HEAD|HEAD~N>  hard-reset DB to a snapshot',
    '  remote add|list|remove <name> [<path>]  named remotes',
    '  cloud register <agent_id> <server-url>  mint agent token + save remote',
    '  cloud list <server-url>                 list registered agents',
    '  cloud revoke <agent_id> <server-url>    revoke agent token',
    "  session-commit [<session>] [--push R]    snapshot + push a session's",
    '                                          lessons (auto-commit hook)',
    '    (state in <db>.qv/; commits are sha256 content-addressed)',
    '',
    'Benchmarks:',
    '  bench-compaction       compaction-degradation bench',
    '  bench-agent            ablation with/without quorvel',
    '  bench-tokens           token-efficiency benchmark',
    '',
    'DB: $QUORVEL_DB, default ~/.local/share/quorvel/quorvel.db',
]
HELP_TEXT = "".join(line + "\n" for line in HELP_LINES)

CONFIG_KEYS = [
    "QUORVEL_EMBED_API", "QUORVEL_EMBED_KEY", "QUORVEL_EMBED_MODEL",
    "QUORVEL_LLM_API", "QUORVEL_LLM_KEY", "QUORVEL_LLM_MODEL",
    "QUORVEL_HTTP_TIMEOUT_SECS", "QUORVEL_HTTP_AUTH_TOKEN", "QUORVEL_TOKENS_FILE",
]

CONFIG_USAGE = (
    "quorvel \u2014 config management\n"
    "USAGE:\n"
    "  quorvel setconfig KEY=VALUE [KEY=VALUE...]   write config keys (empty VALUE deletes)\n"
    "  quorvel getconfig                            list configured values (*_KEY / *_TOKEN masked)\n"
    "  quorvel config-path                          print the config file path\n"
    "Config file: $QUORVEL_CONFIG or ~/.local/share/quorvel/config.json\n"
    "Process env vars always override the file."
)

SCHEMA_TOO_NEW = "DB schema version 20 is newer than supported 19\n"


@pytest.fixture
def env(tmp_path):
    """A clean environment: HOME, the config file and the database under tmp_path."""
    e = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_") and k != "NO_COLOR"}
    e["HOME"] = str(tmp_path / "home")
    e["QUORVEL_CONFIG"] = str(tmp_path / "cfg" / "config.json")
    e["QUORVEL_DB"] = str(tmp_path / "db" / "q.db")
    return e


def run(env, *args, **kw):
    return subprocess.run([QUORVEL, *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60, **kw)


def newer_db(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    con = sqlite3.connect(path)
    con.execute("PRAGMA user_version = 20")
    con.close()
    return path


@pytest.mark.parametrize("words", [["help"], ["-h"], ["--help"], ["help", "stats", "--db"]])
def test_help_is_printed_whole(env, words):
    r = run(env, *words)
    assert (r.returncode, r.stdout, r.stderr) == (0, HELP_TEXT, "")


def test_setconfig_then_getconfig(env):
    cfg = pathlib.Path(env["QUORVEL_CONFIG"])
    r = run(env, "setconfig", "QUORVEL_LLM_KEY=abcdefgh", "QUORVEL_LLM_MODEL=m",
            "QUORVEL_EMBED_KEY=ab", "QUORVEL_LLM_API=http://h/v1?a=b")
    assert (r.returncode, r.stdout, r.stderr) == (0, f"wrote 4 key(s) to {cfg}\n", "")
    assert stat.S_IMODE(cfg.stat().st_mode) == 0o600
    assert json.loads(cfg.read_text()) == {
        "QUORVEL_LLM_KEY": "abcdefgh", "QUORVEL_LLM_MODEL": "m",
        "QUORVEL_EMBED_KEY": "ab", "QUORVEL_LLM_API": "http://h/v1?a=b"}

    env["QUORVEL_LLM_MODEL"] = "from-env"
    env["QUORVEL_HTTP_TIMEOUT_SECS"] = ""  # empty counts as unset
    r = run(env, "getconfig", "extra")
    shown = {
        "QUORVEL_EMBED_KEY": "***",  # a short secret is never shown whole
        "QUORVEL_LLM_API": "http://h/v1?a=b",
        "QUORVEL_LLM_KEY": "abcd***",
        "QUORVEL_LLM_MODEL": "from-env",
    }
    expected = f"config file: {cfg}\n" + "".join(
        f"{k}={shown.get(k, '(unset)')}\n" for k in CONFIG_KEYS)
    assert (r.returncode, r.stdout, r.stderr) == (0, expected, "")

    r = run(env, "config-path", "ignored")
    assert (r.returncode, r.stdout) == (0, f"{cfg}\n")

    r = run(env, "setconfig", "QUORVEL_LLM_KEY=", "QUORVEL_LLM_MODEL=", "QUORVEL_EMBED_KEY=",
            "QUORVEL_LLM_API=", "QUORVEL_LLM_API=")
    assert r.stdout == f"wrote 5 key(s) to {cfg}\n"
    assert cfg.read_text() == "{}"


def test_setconfig_leaves_an_existing_file_private(env):
    cfg = pathlib.Path(env["QUORVEL_CONFIG"])
    cfg.parent.mkdir(parents=True)
    cfg.write_text('{"QUORVEL_LLM_KEY": "sk-secret", "other": 3}')
    cfg.chmod(0o644)
    assert run(env, "setconfig", "QUORVEL_LLM_MODEL=m").returncode == 0
    assert stat.S_IMODE(cfg.stat().st_mode) == 0o600
    assert json.loads(cfg.read_text()) == {"QUORVEL_LLM_KEY": "sk-secret", "QUORVEL_LLM_MODEL": "m"}


ALLOWED = ", ".join(CONFIG_KEYS)


@pytest.mark.parametrize("words,code,err", [
    (["setconfig"], 2, "setconfig needs at least one KEY=VALUE pair\n" + CONFIG_USAGE + "\n"),
    (["setconfig", "QUORVEL_LLM_MODEL=m", "oops"], 2, "invalid KEY=VALUE pair: oops\n"),
    (["setconfig", "=v"], 2, "invalid KEY=VALUE pair: =v\n"),
    (["setconfig", "QUORVEL_LLM_MODEL=m", "quorvel_llm_key=x"], 1,
     f"unknown config key quorvel_llm_key (allowed: {ALLOWED})\n"),
])
def test_setconfig_refusals_write_nothing(env, words, code, err):
    r = run(env, *words)
    assert (r.returncode, r.stdout, r.stderr) == (code, "", err)
    assert not pathlib.Path(env["QUORVEL_CONFIG"]).exists()


def test_concurrent_setconfig_keeps_every_pair(env):
    keys = CONFIG_KEYS[:8]
    for round_ in range(4):
        procs = [subprocess.Popen([QUORVEL, "setconfig", f"{k}=v{round_}-{i}"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for i, k in enumerate(keys)]
        for p in procs:
            _, err = p.communicate(timeout=60)
            assert p.returncode == 0, err
        got = json.loads(pathlib.Path(env["QUORVEL_CONFIG"]).read_text())
        assert got == {k: f"v{round_}-{i}" for i, k in enumerate(keys)}


# A settings path that is a FIFO no one writes to: every command that reads
# settings, and the Python module, answers at once without it (reading it
# would wait for a writer for ever); setconfig refuses it and it stays a FIFO.
def test_settings_path_that_is_a_fifo_is_named_and_ignored(env):
    fifo = pathlib.Path(env["QUORVEL_CONFIG"])
    fifo.parent.mkdir()
    os.mkfifo(fifo)
    why = f"{fifo} cannot be read: not a regular file (a FIFO)"
    r = run(env, "getconfig")
    assert (r.returncode, r.stderr) == (0, why + " — its settings are ignored\n")
    assert "QUORVEL_LLM_MODEL=(unset)\n" in r.stdout
    r = run(env, "setconfig", "QUORVEL_LLM_MODEL=m")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", why + " — refusing to overwrite\n")
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    code = "from quorvel import Quorvel; print(Quorvel.in_memory().search_causal(query='cache'))"
    r = subprocess.run([sys.executable, "-c", code], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, "[bm25] 📭 No past causal episodes found matching your query.\n"), r.stderr


# Words that name no command take the default path like no word at all.
@pytest.mark.parametrize("words", [[], ["HELP"], ["Getconfig"], ["--version"], ["help "], [""],
                                   ["stats-x", "--db", "/elsewhere.db"]])
def test_default_path_refuses_a_newer_database(env, tmp_path, words):
    db = newer_db(tmp_path / "db" / "q.db")
    r = run(env, *words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", SCHEMA_TOO_NEW)
    con = sqlite3.connect(db)
    assert con.execute("PRAGMA user_version").fetchone()[0] == 20
    con.close()


def test_default_path_creates_the_database_directory(env, tmp_path):
    # Without QUORVEL_DB the database goes under HOME.
    del env["QUORVEL_DB"]
    run(env)
    assert (tmp_path / "home" / ".local" / "share" / "quorvel").is_dir()
    env["QUORVEL_DB"] = str(tmp_path / "a" / "b" / "c.db")
    run(env)
    assert (tmp_path / "a" / "b").is_dir()


@pytest.mark.parametrize("value,error", [
    ("", "QUORVEL_DB is set but empty: name a database file or unset it\n"),
    (b"bad\xff.db", "QUORVEL_DB is not valid UTF-8: name the database by a UTF-8 path or unset it\n"),
])
@pytest.mark.parametrize("words", [[], ["sleep"], ["stats"], ["export", "out.jsonl"], ["stats", "--db", "x.db"]])
def test_unusable_quorvel_db_stops_every_command(env, tmp_path, value, error, words):
    env["QUORVEL_DB"] = value
    work = tmp_path / "work"
    work.mkdir()
    r = run(env, *words, cwd=work)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", error)
    # Nothing was opened or created: no default database, no file in the working directory.
    assert not (tmp_path / "home").exists()
    assert os.listdir(work) == []


# help and the configuration words never read the database path.
@pytest.mark.parametrize("value", ["", b"bad\xff.db"])
def test_help_and_configuration_words_answer_whatever_quorvel_db_holds(env, tmp_path, value):
    env["QUORVEL_DB"] = value
    work = tmp_path / "work"
    work.mkdir()
    config = env["QUORVEL_CONFIG"]
    for words, out in [(["help"], HELP_TEXT), (["-h"], HELP_TEXT), (["config-path"], config + "\n"),
                       (["setconfig", "QUORVEL_LLM_MODEL=m"], f"wrote 1 key(s) to {config}\n")]:
        r = run(env, *words, cwd=work)
        assert (r.returncode, r.stdout, r.stderr) == (0, out, ""), words
    r = run(env, "getconfig", cwd=work)
    assert (r.returncode, r.stderr) == (0, "") and "QUORVEL_LLM_MODEL=m\n" in r.stdout
    assert not (tmp_path / "home").exists()
    assert os.listdir(work) == []


# The first command of a new user may be one that only reports: it finds an
# empty memory where the others would create one.
@pytest.mark.parametrize("words", [["stats"], ["drift"], ["refute"], ["export", "x.jsonl"], ["wiki"],
                                   ["session-commit"]])
def test_reporting_commands_on_a_fresh_home(env, tmp_path, words):
    del env["QUORVEL_DB"]
    work = tmp_path / "work"
    work.mkdir()
    r = run(env, *words, cwd=work)
    assert r.returncode == 0, r.stderr
    db = tmp_path / "home" / ".local" / "share" / "quorvel" / "quorvel.db"
    con = sqlite3.connect(db)
    assert con.execute("PRAGMA user_version").fetchone()[0] == 19
    assert con.execute("SELECT COUNT(*) FROM causal_edges").fetchone()[0] == 0
    con.close()
    if words == ["stats"]:
        size = f"{db.stat().st_size / 1024:.1f} KiB"  # what the open made, not the missing file's nothing
        assert r.stdout.startswith(f"quorvel stats \u2014 {db}\n  file: {size} \u00b7 schema v19\n")


def test_database_errors_name_the_file(env, tmp_path):
    (tmp_path / "junk.db").write_text("not a database\n" * 300)
    (tmp_path / "adir").mkdir()
    (tmp_path / "m.db.qv").write_text("")  # where commit keeps its state
    env["QUORVEL_DB"] = "junk.db"
    not_a_db = "junk.db: file is not a database\n"
    cases = [
        ([], not_a_db),  # the MCP server over stdio, before it answers anything
        (["stats"], not_a_db),
        (["drift"], not_a_db),
        (["refute"], not_a_db),
        (["export", "o.jsonl"], not_a_db),
        (["wiki"], not_a_db),
        (["migrate"], not_a_db),
        (["stats", "--db", str(tmp_path / "junk.db")], f"{tmp_path}/junk.db: file is not a database\n"),
        (["stats", "--db", "adir"],
         "adir: is a directory: give the path of a memory's file (a new one is made there when missing)\n"),
        (["commit", "-m", "x", "--db", "m.db"], "m.db.qv is not a directory; move it away\n"),
    ]
    for words, error in cases:
        r = run(env, *words, cwd=tmp_path)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", error), words


def test_words_that_are_not_utf8_reach_the_command_as_bytes(env, tmp_path):
    db = os.fsencode(tmp_path) + b"/bad\xff.db"
    r = subprocess.run([QUORVEL, "stats", "--db", db], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert b"Traceback" not in r.stderr
    assert os.path.isfile(db)
    assert "bad\udcff.db" in os.listdir(tmp_path)


INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
    "protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})


def test_default_path_serves_mcp_on_stdio(env, tmp_path):
    env.update(QUORVEL_LOG="quorvel_cli=info", NO_COLOR="1")
    r = subprocess.run([QUORVEL], env=env, input=INITIALIZE + "\n", capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    replies = [json.loads(line) for line in r.stdout.splitlines()]
    assert [m["id"] for m in replies] == [1] and "result" in replies[0]
    messages = [line.split(": ", 1)[1] for line in r.stderr.splitlines()]
    assert messages[:2] == [f"Opening quorvel DB at {env['QUORVEL_DB']}", "Quorvel ready: 0 existing edges"]
    con = sqlite3.connect(env["QUORVEL_DB"])
    assert con.execute("PRAGMA user_version").fetchone()[0] == 19
    con.close()


def test_json_logging_at_info(env, tmp_path):
    newer_db(tmp_path / "db" / "q.db")
    env.update(QUORVEL_LOG="info", QUORVEL_LOG_FORMAT="json", NO_COLOR="")
    r = run(env)
    assert r.returncode == 1 and r.stdout == ""
    lines = r.stderr.splitlines()
    assert lines[-1] + "\n" == SCHEMA_TOO_NEW
    events = [json.loads(line) for line in lines[:-1]]
    opening = [e for e in events if e["fields"].get("message", "").startswith("Opening quorvel DB at")]
    assert len(opening) == 1
    e = opening[0]
    assert list(e) == ["timestamp", "level", "fields", "target"]
    assert e["level"] == "INFO"
    assert e["target"] == "quorvel_cli::commands::misc"
    assert e["fields"] == {"message": f"Opening quorvel DB at {env['QUORVEL_DB']}"}
    assert e["timestamp"].endswith("Z") and "T" in e["timestamp"]


@pytest.mark.parametrize("log_env,shows_info", [
    ({"QUORVEL_LOG": ""}, False),                       # empty filter: nothing at all
    ({}, False),                                        # default "warn"
    ({"QUORVEL_LOG": "info,not a directive"}, False),   # one bad directive: "warn"
    ({"QUORVEL_LOG": "quorvel_cli=info", "QUORVEL_LOG_FORMAT": "JSON", "NO_COLOR": "1"}, True),
])
def test_log_filter_and_format(env, tmp_path, log_env, shows_info):
    newer_db(tmp_path / "db" / "q.db")
    env.update(log_env)
    r = run(env)
    assert r.returncode == 1 and r.stdout == ""
    if not shows_info:
        assert r.stderr == SCHEMA_TOO_NEW
    else:
        first = r.stderr.splitlines()[0]
        # Plain text, without colour codes.
        assert "\x1b[" not in first and not first.startswith("{")
        assert " INFO quorvel_cli::commands::misc: Opening quorvel DB at " in first


MAIN_CASES = [
    ("'quorvel'", "()", "TypeError: Can't extract `str` to `Vec`"),
    ("['quorvel', 5]", "()", "TypeError: 'int' object cannot be converted to 'PyString'"),
    ("3", "()", "TypeError: 'int' object cannot be converted to 'Sequence'"),
    ("['quorvel', '\\ud800']", "()", "returned 1"),  # a word no bytes stand for is refused
    ("[]", "()", "internal fault"),
    ("['quorvel']", "()", "returned 1"),  # no words: MCP on stdio, here an empty input
    ("['quorvel']", "(1)", "TypeError"),
    ("('quorvel', 'config-path')", "()", "returned 0"),
    ("['quorvel', 'setconfig']", "()", "returned 2"),
]


@pytest.mark.parametrize("argv,call,outcome", MAIN_CASES)
def test_main_reads_sys_argv(env, argv, call, outcome):
    code = (
        "import sys, quorvel\n"
        f"sys.argv = {argv}\n"
        "try:\n"
        f"    print('returned', quorvel._main{call})\n"
        "except Exception as e:\n"
        "    print(type(e).__name__ + ': ' + str(e))\n"
        "except BaseException as e:\n"
        "    print('internal fault', type(e).__mro__[1].__name__)\n"
    )
    r = subprocess.run([sys.executable, "-c", code], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=60)
    last = r.stdout.splitlines()[-1]
    assert last.startswith(outcome), r.stdout + r.stderr
    if outcome == "internal fault":
        assert last == "internal fault BaseException"
    if "config-path" in argv:
        assert r.stdout.splitlines()[0] == env["QUORVEL_CONFIG"]
    if argv == "['quorvel']" and call == "()":
        assert r.stderr == "MCP server error: connection closed: initialize request\n"
    if "ud800" in argv:
        assert r.stderr == "refused argument '\\ud800': it has no file-system bytes\n"


def test_main_doc_and_binding():
    assert quorvel._main.__module__ == "quorvel"
    assert quorvel._main.__self__ is quorvel
    assert quorvel._main.__text_signature__ == "()"
    assert quorvel._main.__doc__.splitlines()[0] == (
        "Console-script entry point (`quorvel` command): forwards to the")
