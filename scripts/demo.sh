#!/usr/bin/env bash
# Sets up .venv, builds lumivox (host backend) and runs the example.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup_env.sh"
cd "$root"
exec .venv/bin/python examples/render.py "$@"
