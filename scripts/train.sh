#!/usr/bin/env bash
# Sets up .venv, builds lumivox (host backend) and trains the example radiance
# field (by default the hash-grid field on the project's detailed scene):
# lumivox-train with any arguments given here.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup_env.sh"
cd "$root"
exec .venv/bin/lumivox-train "$@"
