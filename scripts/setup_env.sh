#!/usr/bin/env bash
# Creates .venv at the repository root (Python 3.11, torch 2.13.0 CPU build,
# test tools) and builds lumivox into it.  Safe to run again: what is there
# already is kept and only changed sources are recompiled.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

python311="${LUMIVOX_PYTHON:-}"
if [ -z "$python311" ]; then
  for candidate in python3.11 python3; do
    if command -v "$candidate" >/dev/null 2>&1 &&
       "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null; then
      python311="$candidate"; break
    fi
  done
fi
if [ -z "$python311" ]; then
  echo "lumivox needs Python 3.11 (set LUMIVOX_PYTHON to its path)" >&2
  exit 1
fi

if [ ! -x .venv/bin/python ]; then
  "$python311" -m venv .venv
fi
py=.venv/bin/python
if ! "$py" -c 'import torch' 2>/dev/null; then
  # The pinned release is the CPU build; never let pip reach for a CUDA build.
  "$py" -m pip install --quiet --disable-pip-version-check "torch==2.13.0"
fi
"$py" -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
# The host backend unless LUMIVOX_BACKEND says otherwise.
LUMIVOX_BACKEND="${LUMIVOX_BACKEND:-host}" \
  "$py" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps .
