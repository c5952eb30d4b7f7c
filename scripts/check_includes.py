#!/usr/bin/env python3
"""Refuses includes that run against the layering of scripts/include_rules.txt.

Usage: check_includes.py [--root DIR] [--rules FILE]

Besides the folder lines, a line `only FROM: FOLDER [FILE...]` narrows what
files under FROM may include of FOLDER (and the folders under it) to the
FILEs named, none when none is named; `pending: FILE...` names files those
lines do not hold yet.

Exit status: 0 when every include runs one way, 1 when some include runs
upward or sideways (or a file lies in a folder no rule covers), 2 when the
table itself is wrong (unknown folder named, a loop, a bad line).
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


class TableError(Exception):
    pass


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def read_rules(path):
    """({folder: (recursive, [allowed folders])}, in file order; [(from, folder, {allowed files})]; {pending
    files})."""
    rules, narrow, pending = {}, [], set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if ":" not in line:
                raise TableError(f"{path}:{number}: expected 'folder: folders below it'")
            head, tail = line.split(":", 1)
            head = head.strip()
            if head == "pending":
                pending.update(tail.split())
                continue
            if head.startswith("only "):
                names = tail.split()
                if not names:
                    raise TableError(f"{path}:{number}: expected 'only FROM: FOLDER [FILE...]'")
                narrow.append((head[len("only "):].strip(), names[0], set(names[1:])))
                continue
            recursive = head.endswith("/**")
            folder = head[:-3] if recursive else head
            if not folder or folder in rules:
                raise TableError(f"{path}:{number}: folder '{folder}' is empty or listed twice")
            rules[folder] = (recursive, tail.split())
    for folder, (_, below) in rules.items():
        for b in below:
            if b not in rules:
                raise TableError(f"{path}: '{folder}' names '{b}', which has no line of its own")
    return rules, narrow, pending


def closure(rules):
    """Every folder each folder may include (itself excluded); refuses loops."""
    done, reach = set(), {}

    def visit(folder, path):
        if folder in done:
            return reach[folder]
        if folder in path:
            loop = " -> ".join(path[path.index(folder):] + [folder])
            raise TableError(f"the table loops: {loop}")
        out = set()
        for b in rules[folder][1]:
            out.add(b)
            out |= visit(b, path + [folder])
        done.add(folder)
        reach[folder] = out
        return out

    for folder in rules:
        visit(folder, [])
    return reach


def rule_of(rel_dir, rules):
    """The folder whose line covers files in rel_dir, or None."""
    if rel_dir in rules:
        return rel_dir
    parts = rel_dir.split("/")
    for n in range(len(parts) - 1, 0, -1):
        parent = "/".join(parts[:n])
        if parent in rules:
            return parent if rules[parent][0] else None
    return None


def source_files(root, top_dirs):
    for top in sorted(top_dirs):
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d != "node_modules")
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def resolve(root, rel_file, quote, target):
    """The in-tree path an include names, or None for a header from outside."""
    candidates = []
    if quote == '"':
        candidates.append(os.path.normpath(os.path.join(os.path.dirname(rel_file), target)))
    candidates.append(os.path.normpath(target))
    for c in candidates:
        if not c.startswith("..") and os.path.isfile(os.path.join(root, c)):
            return c.replace(os.sep, "/")
    return None


def check(root, rules_path):
    rules, narrow, pending = read_rules(rules_path)
    reach = closure(rules)
    for rel in sorted(pending):
        if not os.path.isfile(os.path.join(root, rel)):
            raise TableError(f"pending names '{rel}', which is no file")
    top_dirs = {folder.split("/")[0] for folder in rules}
    problems = []
    uncovered = set()
    for rel in source_files(root, top_dirs):
        src_rule = rule_of(os.path.dirname(rel), rules)
        if src_rule is None:
            uncovered.add(os.path.dirname(rel))
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, rel, m.group(1), m.group(2))
                if target is None:
                    continue
                dst_rule = rule_of(os.path.dirname(target), rules)
                if dst_rule is None:
                    uncovered.add(os.path.dirname(target))
                    continue
                if dst_rule != src_rule and dst_rule not in reach[src_rule]:
                    problems.append(f"{rel}:{number}: includes {target}, but {src_rule} may not include {dst_rule}")
                    continue
                if rel in pending:
                    continue
                for source, folder, allowed in narrow:
                    if under(rel, source) and under(target, folder) and target not in allowed:
                        what = f"only {', '.join(sorted(allowed))} of" if allowed else "nothing of"
                        problems.append(f"{rel}:{number}: includes {target}, but {source} may include {what} {folder}")
    for folder in sorted(uncovered):
        problems.append(f"{folder}: no line of {os.path.relpath(rules_path, root)} covers this folder")
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--rules", default=None)
    args = parser.parse_args()
    rules_path = args.rules or os.path.join(args.root, "scripts", "include_rules.txt")
    try:
        problems = check(args.root, rules_path)
    except (TableError, OSError) as e:
        print(f"include rules: {e}", file=sys.stderr)
        return 2
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"{len(problems)} include(s) against the layering; see {rules_path}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
