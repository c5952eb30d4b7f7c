#!/usr/bin/env bash
# Installs the module and the `quorvel` command into the virtual environment
# of PYTHON ($1). Everything goes to standard error: the build's progress
# lines as they come (the first build takes minutes), the whole pip log only
# when the install fails.
set -uo pipefail
cd "$(dirname "$0")/.."
py=$1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$py" -m pip install -v --disable-pip-version-check --no-build-isolation . 2>&1 \
  | tee "$log" | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' >&2
rc=${PIPESTATUS[0]}
if [ "$rc" -ne 0 ]; then
  tail -n 60 "$log" >&2
  echo "install: pip failed (exit $rc)" >&2
fi
exit "$rc"
