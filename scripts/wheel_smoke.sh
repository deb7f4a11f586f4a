#!/usr/bin/env bash
# Builds lumivox's wheel (host backend), installs it into a new virtual
# environment in a temporary folder with only the pinned torch and the
# application's run-time requirements, and from outside the source tree
# runs the smoke test: import, one training step, one render, one export.
# A module or data file the wheel lacks fails it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup_env.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$root"
echo "wheel_smoke: building the wheel"
LUMIVOX_BACKEND="${LUMIVOX_BACKEND:-host}" .venv/bin/python -m pip wheel --quiet \
  --disable-pip-version-check --no-build-isolation --no-deps -w "$work/dist" .
wheel="$(ls "$work"/dist/lumivox-*.whl)"
echo "wheel_smoke: installing $(basename "$wheel") into a new environment"
"$(.venv/bin/python -c 'import sys; print(sys._base_executable)')" -m venv "$work/venv"
py="$work/venv/bin/python"
"$py" -m pip install --quiet --disable-pip-version-check "torch==2.13.0"
"$py" -m pip install --quiet --disable-pip-version-check "$wheel"
# Nothing installed may pull another torch.
"$py" -c 'import torch, sys; sys.exit(torch.__version__.split("+")[0] != "2.13.0")'

cd "$work"  # outside the source tree: only the installed files count
export OMP_NUM_THREADS=1 LUMIVOX_CACHE="$work/cache"
echo "wheel_smoke: import"
"$py" - <<'PY'
import lumivox, lumivox_autograd, lumivox_app
from lumivox_app import cli, export, render
from lumivox_app.data import scene, scene_detail, views
from lumivox_app.field import grid, model, nerf
from lumivox_app.training import metrics, train
from lumivox_app.viewer import server, view
import lumivox_app, pathlib
assert "site-packages" in lumivox_app.__file__, lumivox_app.__file__
stubs = pathlib.Path(lumivox.__file__).parent / "lumivox-stubs" / "__init__.pyi"
assert stubs.is_file(), stubs
# Small views of the detailed scene for the training step.
scene_detail.write("data", size=24, train=4, test=2, supersample=1)
PY
bin="$work/venv/bin"
echo "wheel_smoke: one training step"
"$bin/lumivox-train" --data data --log2-table 12 --finest-resolution 48 --occupancy-resolution 16 \
  --steps-across 128 --sample-budget 4096 --batch 64 --steps 1 --time-budget 0 --eval-every 1e9 \
  --eval-pixels 64 --no-progress --threads 1 --out-dir out
echo "wheel_smoke: one render"
"$bin/lumivox-render" out/checkpoint.pt --frames 2 --width 16 --output orbit.gif --threads 1 --quiet
echo "wheel_smoke: one export"
"$bin/lumivox-export" out/checkpoint.pt --resolution 16 --level 0.5 --mesh mesh.ply --points points.ply \
  --point-count 100 --threads 1 --quiet
"$py" - <<'PY'
import imageio.v2 as imageio, trimesh
assert len(imageio.mimread("orbit.gif")) == 2
assert len(trimesh.load("mesh.ply").faces) > 0
assert len(trimesh.load("points.ply").vertices) == 100
PY
echo "wheel_smoke: passed"
