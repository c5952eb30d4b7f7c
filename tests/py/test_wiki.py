"""The `wiki` command's HTML page in headless Chromium (no network): the graph is
drawn, a click fills the side panel, and texts cannot add elements or run code."""
import base64
import hashlib
import html.parser
import os
import pathlib
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

import pytest

import quorvel

QUORVEL = shutil.which("quorvel", path=os.path.dirname(sys.executable)) or shutil.which("quorvel")
CHROMIUM = shutil.which("chromium")
ROOT = pathlib.Path(__file__).resolve().parents[2]
VIS = ROOT / "third_party" / "vis-network" / "vis-network.min.js"
VIS_SHA256 = "beb41e4d2f0a4119fb3b96112c57fab570002a8cdb5c9eb5993202d28d4ae736"

SCRIPT_BREAK = "</script><script>document.body.setAttribute('data-pwned','script')</script>"
IMG_BREAK = "<img src=x onerror=\"document.body.setAttribute('data-pwned','img')\">"


@pytest.fixture
def page(tmp_path):
    """graph.html of a store with 2 live edges over 3 nodes, a retired edge and 1 fact."""
    db = tmp_path / "m.db"
    quorvel.Quorvel(str(db))
    con = sqlite3.connect(str(db))
    con.executemany("INSERT INTO chunks (id, text, created_at) VALUES (?, ?, 1)",
                    [("d1", "use a mutex " + SCRIPT_BREAK), ("o1", "deadlock " + IMG_BREAK), ("o2", "lock freed")])
    con.executemany("INSERT INTO causal_edges (from_id, to_id, relation, confidence, event_time, discovered_at, "
                    "valid_to) VALUES (?, ?, ?, ?, 1, 1, ?)",
                    [("d1", "o1", "caused", 0.9, None), ("d1", "o2", "prevented", 0.4, None),
                     ("o1", "o2", "enabled", 0.2, 5)])
    con.execute("INSERT INTO agent_facts (key, value, scope, source, confidence, created_at, updated_at) "
                "VALUES ('fact', ?, 'user', 'me', 0.8, 1, 1)", ("prefers " + SCRIPT_BREAK,))
    con.commit()
    con.close()
    out = tmp_path / "wiki"
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    r = subprocess.run([QUORVEL, "wiki", "--db", str(db), "--out", str(out)], env=env, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"Exporting 2 edges + 1 facts as html to {out}\n  HTML graph: {out / 'graph.html'}\n"
                        f"Done. Output: {out}\n")
    return out / "graph.html"


class Dom(html.parser.HTMLParser):
    """Element tags, attributes of the body, and the text of #sb-title and .stat."""

    def __init__(self, text):
        super().__init__()
        self.tags = []
        self.body = {}
        self.texts = {}
        self.attrs_of = {}
        self._into = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append(tag)
        if tag == "body":
            self.body = attrs
        key = attrs.get("id") or attrs.get("class")
        if key:
            self.attrs_of[key] = attrs
        self._into = key if key in ("sb-title", "stat") else None

    def handle_endtag(self, tag):
        self._into = None

    def handle_data(self, data):
        if self._into:
            self.texts[self._into] = self.texts.get(self._into, "") + data


def dump_dom(path):
    with tempfile.TemporaryDirectory() as profile:
        r = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", "--dump-dom", path.as_uri()],
            capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    return Dom(r.stdout)


def with_script(page, script, allow):
    """A copy of the page with `script` before </body>, its hash added to the policy when `allow`."""
    text = page.read_text()
    if allow:
        digest = base64.b64encode(hashlib.sha256(script.encode()).digest()).decode()
        text = text.replace("script-src ", f"script-src 'sha256-{digest}' ", 1)
    copy = page.with_name("test.html")
    copy.write_text(text.replace("</body>", f"<script>{script}</script>\n</body>"))
    return copy


def test_page_draws_the_graph_and_keeps_texts_as_text(page):
    text = page.read_text()
    assert text.endswith("</html>")
    # Two scripts only: the inlined library and the page's own; both allowed by hash, nothing else.
    scripts = re.findall(r"<script>(.*?)</script>", text, re.S)
    assert len(scripts) == 2
    policy = re.search(r'http-equiv="Content-Security-Policy" content="([^"]*)"', text).group(1)
    for s in scripts:
        assert "'sha256-" + base64.b64encode(hashlib.sha256(s.encode()).digest()).decode() + "'" in policy
    assert "default-src 'none'" in policy
    assert scripts[0] == VIS.read_text().rsplit("//# sourceMappingURL=", 1)[0]

    dom = dump_dom(page)
    assert dom.texts["stat"] == "2 edges · 3 nodes · 1 facts"
    assert "canvas" in dom.tags, "vis-network drew into #network"
    assert "img" not in dom.tags
    assert dom.tags.count("script") == 2
    assert "data-pwned" not in dom.body
    assert dom.texts.get("sb-title", "") == ""


def test_a_click_shows_the_title_as_text(page):
    click = ("network.emit('click', {nodes: [1], edges: [], pointer: {}});"
             "document.body.setAttribute('data-panel', document.getElementById('sidebar').style.display);")
    dom = dump_dom(with_script(page, click, allow=True))
    assert dom.texts["sb-title"] == "deadlock " + IMG_BREAK
    assert dom.body.get("data-panel") == "block"
    assert "img" not in dom.tags
    assert "data-pwned" not in dom.body

    fact = dump_dom(with_script(page, "network.emit('click', {nodes: [3], edges: []});", allow=True))
    assert fact.texts["sb-title"] == "FACT: prefers " + SCRIPT_BREAK
    assert fact.tags.count("script") == 3


def test_a_script_outside_the_policy_does_not_run(page):
    dom = dump_dom(with_script(page, "document.body.setAttribute('data-pwned', 'injected');", allow=False))
    assert "data-pwned" not in dom.body
    assert "canvas" in dom.tags


def test_vendored_library_is_the_pinned_build():
    assert hashlib.sha256(VIS.read_bytes()).hexdigest() == VIS_SHA256
    assert "@version 9.1.13" in VIS.read_text()[:400]


STRACE = shutil.which("strace")


@pytest.mark.skipif(STRACE is None, reason="strace not installed")
def test_a_vault_is_synced_once_not_note_by_note(tmp_path):
    db = tmp_path / "v.db"
    q = quorvel.Quorvel(str(db))
    for n in range(20):
        q.record_decision(f"decision number {n}", f"outcome number {n}", "caused", "ops")
    del q
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    env["HOME"] = str(tmp_path / "home")
    vault = tmp_path / "vault"
    log = tmp_path / "syscalls"
    r = subprocess.run([STRACE, "-f", "-qq", "-o", str(log), "-e", "trace=fsync,fdatasync,sync,syncfs",
                        QUORVEL, "wiki", "--format", "obsidian", "--out", str(vault), "--db", str(db)],
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    if r.returncode != 0 and "ptrace" in r.stderr.lower():
        pytest.skip("ptrace not permitted here")
    assert r.returncode == 0, r.stderr
    notes = list(vault.glob("*.md"))
    assert len(notes) == 41  # 40 nodes and the index
    calls = log.read_text()
    # One sync of the whole vault; the store's own fdatasync calls are SQLite's.
    assert (calls.count(" fsync("), calls.count(" syncfs(")) == (0, 1), calls
