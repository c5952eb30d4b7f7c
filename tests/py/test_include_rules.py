"""The include-direction check (scripts/check_includes.py) on small trees; the
repository itself is checked by the CTest IncludeRules."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_includes.py"

RULES = """\
core/low:
core/high: core/low
app/**: core/high
"""


def run(root, rules=RULES):
    (root / "rules.txt").write_text(rules)
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root), "--rules", str(root / "rules.txt")],
                          capture_output=True, text=True)


def tree(root, files):
    for path, text in files.items():
        p = root / path
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)


DOWNWARD = {
    "core/low/a.h": "#pragma once\n#include <vector>\n",
    "core/high/b.h": '#pragma once\n#include "core/low/a.h"\n#include "b_detail.h"\n',
    "core/high/b_detail.h": "#pragma once\n",
    # app/** covers app/cmd; app may reach core/low through core/high.
    "app/cmd/main.cpp": '#include "core/low/a.h"\n#include "core/high/b.h"\n#include "sqlite3.h"\n',
}


def test_downward_includes_pass(tmp_path):
    tree(tmp_path, DOWNWARD)
    r = run(tmp_path)
    assert (r.returncode, r.stderr) == (0, "")


@pytest.mark.parametrize("files,message", [
    ({"core/low/a.h": '#include "core/high/b.h"\n'},
     "core/low/a.h:1: includes core/high/b.h, but core/low may not include core/high"),
    ({"core/high/b.h": '  #  include <app/cmd/main.cpp>\n'},
     "core/high/b.h:1: includes app/cmd/main.cpp, but core/high may not include app"),
    ({"core/extra/c.h": '#include "core/low/a.h"\n'},
     "core/extra: no line of rules.txt covers this folder"),
])
def test_upward_include_or_unlisted_folder_fails(tmp_path, files, message):
    tree(tmp_path, {**DOWNWARD, **files})
    r = run(tmp_path)
    assert r.returncode == 1
    assert message in r.stderr.splitlines()


@pytest.mark.parametrize("rules,message", [
    ("core/low: core/high\ncore/high: core/low\n", "the table loops"),
    ("core/low: core/nowhere\n", "'core/nowhere', which has no line of its own"),
])
def test_a_wrong_table_is_refused(tmp_path, rules, message):
    tree(tmp_path, DOWNWARD)
    r = run(tmp_path, rules)
    assert r.returncode == 2
    assert message in r.stderr



NARROW_RULES = """\
corelib/sqlite:
corelib/store: corelib/sqlite
cli/**: corelib/store
only cli: corelib/store corelib/store/store.h
only cli: corelib/sqlite
pending: cli/old.cpp
"""

NARROW = {
    "corelib/sqlite/sqlite.h": "#pragma once\n",
    "corelib/store/store.h": '#pragma once\n#include "corelib/sqlite/sqlite.h"\n',
    "corelib/store/edges.h": '#pragma once\n#include "corelib/store/store.h"\n',
    # The store's own files include one another freely.
    "corelib/store/edges.cpp": '#include "corelib/store/edges.h"\n#include "corelib/sqlite/sqlite.h"\n',
    "cli/cmd/stats.cpp": '#include "corelib/store/store.h"\n',
    "cli/old.cpp": '#include "corelib/store/edges.h"\n',
}


@pytest.mark.parametrize("files,message", [
    ({}, None),
    ({"cli/cmd/link.cpp": '#include "corelib/store/store.h"\n#include "corelib/store/edges.h"\n'},
     "cli/cmd/link.cpp:2: includes corelib/store/edges.h, but cli may include only corelib/store/store.h "
     "of corelib/store"),
    ({"cli/raw.cpp": '#include "corelib/sqlite/sqlite.h"\n'},
     "cli/raw.cpp:1: includes corelib/sqlite/sqlite.h, but cli may include nothing of corelib/sqlite"),
])
def test_cli_reaches_the_store_through_its_handle_alone(tmp_path, files, message):
    tree(tmp_path, {**NARROW, **files})
    r = run(tmp_path, NARROW_RULES)
    if message is None:
        assert (r.returncode, r.stderr) == (0, "")
    else:
        assert r.returncode == 1
        assert message in r.stderr.splitlines()


def test_a_pending_file_that_is_gone_is_refused(tmp_path):
    tree(tmp_path, {k: v for k, v in NARROW.items() if k != "cli/old.cpp"})
    r = run(tmp_path, NARROW_RULES)
    assert r.returncode == 2
    assert "pending names 'cli/old.cpp', which is no file" in r.stderr
