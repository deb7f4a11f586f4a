#!/usr/bin/env bash
# Compiles and links the cuda backend into build-cuda/ (it needs nvcc, and
# cuRAND's device headers from the toolkit or PyPI's nvidia-curand), then
# loads the module in a fresh interpreter.  No GPU is needed to build or load.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
py=.venv/bin/python
"$py" -c 'import os, glob, nvidia; assert any(glob.glob(os.path.join(p, "*/include/curand_kernel.h")) for p in nvidia.__path__)' 2>/dev/null \
  || [ -f "${CUDA_HOME:-/usr/local/cuda}/include/curand_kernel.h" ] \
  || "$py" -m pip install --quiet --disable-pip-version-check nvidia-curand
LUMIVOX_BACKEND=cuda "$py" setup.py -q build_ext --build-temp build-cuda/temp --build-lib build-cuda/lib
"$py" - <<'PY'
import glob
import subprocess
import sys

sys.path.insert(0, "build-cuda/lib")
import lumivox

names = [n for n in vars(lumivox) if not n.startswith("__")]
print("cuda backend loaded from", lumivox.__file__, "with", len(names), "functions:", ", ".join(names))
assert len(names) == 9, names
# Device code is embedded, and every kernel has its host-side launch stub.
so = glob.glob("build-cuda/lib/lumivox*.so")[0]
sections = subprocess.run(["objdump", "-h", so], capture_output=True, text=True, check=True).stdout
assert ".nv_fatbin" in sections, "no device code in the module"
symbols = subprocess.run(["nm", "-C", so], capture_output=True, text=True, check=True).stdout
kernels = ["generate_rays_kernel", "positional_encoding_kernel", "stratified_sampling_kernel",
           "uniform_sampling_kernel", "hierarchical_sampling_kernel",
           "inverse_transform_sampling_kernel", "matmul_kernel", "relu_activation",
           "volume_rendering_kernel", "mse_loss_kernel"]
missing = [k for k in kernels if f" {k}(" not in symbols]
assert not missing, f"kernels missing from the cuda build: {missing}"
print("device code present; kernels:", ", ".join(kernels))
PY
