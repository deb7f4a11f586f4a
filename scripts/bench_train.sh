#!/usr/bin/env bash
# Sets up .venv, builds lumivox (host backend) and times a training step of
# the example's hash-grid field against the same field in plain PyTorch at 1
# and 2 threads, writing benchmarks/results/train.{json,png}.  --curves also
# trains the grid field on both and the dense field for 180 s each, at once,
# and plots their held-out PSNR against seconds (slow).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup_env.sh"
cd "$root"
exec .venv/bin/python benchmarks/bench_train.py "$@"
