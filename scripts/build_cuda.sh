#!/usr/bin/env bash
# Compiles and links the cuda backend (lumivox and lumivox_autograd) into
# build-cuda/ (it needs nvcc, and
# cuRAND's device headers from the toolkit or PyPI's nvidia-curand), then
# loads the module in a fresh interpreter.  No GPU is needed to build or load.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
py=.venv/bin/python
"$py" -c 'import os, glob, nvidia; assert any(glob.glob(os.path.join(p, "*/include/curand_kernel.h")) for p in nvidia.__path__)' 2>/dev/null \
  || [ -f "${CUDA_HOME:-/usr/local/cuda}/include/curand_kernel.h" ] \
  || "$py" -m pip install --quiet --disable-pip-version-check nvidia-curand
LUMIVOX_BACKEND=cuda LUMIVOX_HOST_SRC_DIR=build-cuda/src "$py" setup.py -q \
  build_py --build-lib build-cuda/lib build_ext --build-temp build-cuda/temp --build-lib build-cuda/lib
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

# The companion: its operators register for the CUDA dispatch key, and its
# module holds the device code of the forward and backward kernels.
import torch
import lumivox_autograd

import os

assert lumivox_autograd.__file__.startswith(os.path.abspath("build-cuda/lib")), lumivox_autograd.__file__
assert lumivox_autograd._C.backend == "cuda"
so = lumivox_autograd._C.__file__
sections = subprocess.run(["objdump", "-h", so], capture_output=True, text=True, check=True).stdout
assert ".nv_fatbin" in sections, "no device code in lumivox_autograd._C"
symbols = subprocess.run(["nm", "-C", so], capture_output=True, text=True, check=True).stdout
backward = ["positional_encoding_backward_kernel", "linear_layer_kernel",
            "matmul_backward_input_kernel", "matmul_backward_weight_kernel",
            "relu_activation_backward", "volume_rendering_backward_kernel",
            "mse_loss_backward_kernel"]
missing = [k for k in kernels + backward if f" {k}(" not in symbols]
assert not missing, f"kernels missing from lumivox_autograd's cuda build: {missing}"
names = lumivox_autograd.__all__ + ["mlp_network_layers"]
names += [n + "_backward" for n in ("positional_encoding", "mlp_network", "volume_rendering",
                                    "rendering_loss")]
for name in names:
    op = getattr(torch.ops.lumivox, name).default.name()
    assert any(torch._C._dispatch_has_kernel_for_dispatch_key(op, key) for key in
               ("CUDA", "CompositeExplicitAutograd", "CompositeImplicitAutograd")), name
print("lumivox_autograd loaded from", so, "with", len(names),
      "operators; backward kernels:", ", ".join(backward))
# The per-ray operators' kernels (cuRAND's Philox on the device).
per_ray = ["stratified_depths_kernel", "importance_depths_kernel", "merge_depths_kernel",
           "composite_kernel", "composite_backward_kernel"]
missing = [k for k in per_ray if f" {k}(" not in symbols]
assert not missing, f"per-ray kernels missing from lumivox_autograd's cuda build: {missing}"
print("per-ray kernels:", ", ".join(per_ray))
PY
