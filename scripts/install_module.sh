#!/usr/bin/env bash
# Usage: install_module.sh PYTHON [--if-changed]
#
# Installs the module and the `quorvel` command into the virtual environment
# of PYTHON. Everything goes to standard error: the build's progress lines as
# they come (the first build takes minutes), the whole pip log only when the
# install fails.
#
# One install runs at a time per tree (a lock on build/install.lock): pip
# rewrites the module and the command in place, so a process starting them
# meanwhile fails, and the builds share build/. A successful install leaves
# the digest of the tree's files in the environment; with --if-changed (what
# `make run` does) a tree whose digest matches it is not installed again,
# otherwise scripts/setup.sh runs first, as `make install` has it.
set -uo pipefail
cd "$(dirname "$0")/.."
py=$1
if_changed=${2:-}
venv=$(dirname "$(dirname "$py")")
stamp=$venv/.quorvel-tree-digest

# The files the module is built from: what git lists (ignored files left
# out), else every file outside the build and environment folders. Tests,
# benchmarks and CI are no part of the module.
tree_digest() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard
  else
    find . \( -name .git -o -name build -o -name .venv -o -name node_modules -o -name __pycache__ \) -prune \
      -o -type f -print0 | sed -z 's|^\./||'
  fi | grep -zv -E '^(tests|benches|\.ci)/' | LC_ALL=C sort -z | xargs -0 -r sha256sum -- 2>&1 | sha256sum | cut -d' ' -f1
}

mkdir -p build
exec 9>build/install.lock
if ! flock -n 9; then
  echo "install: waiting for another install of this tree to finish" >&2
  flock 9
fi
digest=$(tree_digest)
if [ "$if_changed" = --if-changed ]; then
  if [ -x "$venv/bin/quorvel" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$digest" ]; then
    exit 0
  fi
  echo "quorvel: installing into $venv (the first build compiles for a few minutes)" >&2
  scripts/setup.sh >&2 || exit
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
rm -f "$stamp"
"$py" -m pip install -v --disable-pip-version-check --no-build-isolation . 2>&1 \
  | tee "$log" | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' >&2
rc=${PIPESTATUS[0]}
if [ "$rc" -ne 0 ]; then
  tail -n 60 "$log" >&2
  echo "install: pip failed (exit $rc)" >&2
  exit "$rc"
fi
printf '%s\n' "$digest" >"$stamp.tmp" && mv -f "$stamp.tmp" "$stamp"
