#!/usr/bin/env bash
# Sets up .venv, builds lumivox (host backend) and runs the benchmark suite
# on 1 and 2 threads, writing benchmarks/results/latest.{json,png}.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup_env.sh"
cd "$root"
exec .venv/bin/python benchmarks/bench.py --threads 1 2 --out benchmarks/results/latest "$@"
