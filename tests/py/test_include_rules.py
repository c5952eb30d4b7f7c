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

