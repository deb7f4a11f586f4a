#!/usr/bin/env bash
# Builds the cuda backend (lumivox and lumivox_autograd) as CUDA extensions
# of a CUDA build of torch
# (2.14.1, CUDA 13, matching nvcc 13) in a virtual environment of its own
# (~/.cache/lumivox-cuda-venv, or $LUMIVOX_CUDA_VENV), so that .venv keeps
# its CPU torch.  Then, without a GPU:
# loads the module, checks that a CPU tensor is refused by name, and reads
# the module's symbols to show that every launch takes PyTorch's current
# stream and that the waits are stream waits, not device-wide ones (where
# the host waits in a training step is counted on the host backend:
# tests/device_audit.py's step_profile, tests/test_device_step.py).  A kernel that
# spills registers fails the build (ptxas's warning made an error); ptxas's
# report of every kernel's registers is kept in build-cuda/ptxas.log for
# benchmarks/gpu_model.py.  It also
# checks that a cuda build under the CPU torch of .venv stops with a clear
# message.  Reruns reuse the environment and recompile only what changed.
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
[ -n "$python311" ] || { echo "lumivox needs Python 3.11 (set LUMIVOX_PYTHON to its path)" >&2; exit 1; }

# Kept outside the checkout, so a fresh clone on the same machine reuses it.
venv="${LUMIVOX_CUDA_VENV:-${HOME:-/root}/.cache/lumivox-cuda-venv}"
py="$venv/bin/python"
[ -x "$py" ] || "$python311" -m venv "$venv"
if ! "$py" -c 'import numpy, setuptools, ninja, torch, sys; sys.exit(torch.__version__.split("+")[0] != "2.14.1" or torch.version.cuda is None)' 2>/dev/null; then
  "$py" -m pip install --quiet --disable-pip-version-check "torch==2.14.1" numpy setuptools ninja
fi
# cuRAND's device headers: from the toolkit, or from PyPI's nvidia-curand
# (the CUDA torch wheels bring it).
"$py" -c 'import os, glob, nvidia; assert any(glob.glob(os.path.join(p, "*/include/curand_kernel.h")) for p in nvidia.__path__)' 2>/dev/null \
  || [ -f "${CUDA_HOME:-/usr/local/cuda}/include/curand_kernel.h" ] \
  || "$py" -m pip install --quiet --disable-pip-version-check nvidia-curand

mkdir -p build-cuda
MAX_JOBS="${MAX_JOBS:-2}" LUMIVOX_BACKEND=cuda LUMIVOX_HOST_SRC_DIR=build-cuda/src LUMIVOX_PTXAS_INFO=1 \
  "$py" setup.py -q build_py --build-lib build-cuda/lib \
  build_ext --build-temp build-cuda/temp --build-lib build-cuda/lib 2>&1 | tee build-cuda/last_build.log
# Only recompiled sources report again: later lines of the log win.
grep -E "ptxas info|bytes stack frame" build-cuda/last_build.log >>build-cuda/ptxas.log || true
if grep -E "[1-9][0-9]* bytes spill (stores|loads)" build-cuda/last_build.log; then
  echo "a kernel spills registers (see above)" >&2; exit 1
fi

"$py" - <<'PY'
import glob
import subprocess
import sys

import torch

sys.path.insert(0, "build-cuda/lib")
import lumivox

names = [n for n in vars(lumivox) if not n.startswith("__")]
print(f"cuda backend built against torch {torch.__version__} (CUDA {torch.version.cuda}), "
      f"loaded from {lumivox.__file__} with {len(names)} functions")
assert len(names) == 9, names

# Argument checks run before any CUDA call, so they work without a GPU.
try:
    lumivox.positional_encoding_cuda(torch.ones(2, 3), 2)
    raise AssertionError("a CPU tensor was accepted by the cuda backend")
except RuntimeError as e:
    assert "positional_encoding_cuda: input must be on cuda" in str(e), e
    print("a CPU tensor is refused:", e)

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

# Launches take PyTorch's current stream; waits are on that stream.  The
# machine code shows which functions call what: every wrapper asks for the
# current stream and waits with cudaStreamSynchronize, and the only caller of
# cudaDeviceSynchronize is the synchronizeDevice method of PyTorch's CUDA
# guard implementation, whose code the device guard brings in and which no
# lumivox function calls.
import re
from collections import defaultdict

callers = defaultdict(set)
function = None
disassembly = subprocess.run(["objdump", "-d", "-C", "--no-show-raw-insn", so], capture_output=True,
                             text=True, check=True).stdout
for line in disassembly.splitlines():
    header = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
    if header:
        function = header.group(1)
        continue
    call = re.search(r"\bcall\s+[0-9a-f]+ <(.*)>$", line)
    if call and function:
        callers[call.group(1).split("@")[0]].add(function)


def called_by(symbol):
    return sorted({f for name, fs in callers.items() if name.startswith(symbol) for f in fs})


wrappers = ["generate_rays_cuda", "stratified_sampling_cuda", "uniform_sampling_cuda",
            "hierarchical_sampling_cuda", "inverse_transform_sampling_cuda",
            "volume_rendering_cuda", "mlp_network_cuda", "rendering_loss_cuda"]
# The launching parts that lumivox_autograd's operators call without a wait.
launches = ["generate_rays_launch", "stratified_sampling_launch", "uniform_sampling_launch",
            "hierarchical_sampling_launch", "inverse_transform_sampling_launch",
            "volume_rendering_launch"]
for symbol, want in [("c10::cuda::getCurrentCUDAStream",
                      wrappers + launches + ["positional_encoding_cuda"]),
                     ("cudaStreamSynchronize", wrappers)]:
    found = called_by(symbol)
    short = sorted({f.replace("(anonymous namespace)::", "").split("(")[0] for f in found})
    missing = [w for w in want if w not in short]
    assert not missing, f"{symbol} is not called by {missing}"
    print(f"{symbol} is called by:", ", ".join(short))
device_wide = called_by("cudaDeviceSynchronize")
assert all(f.startswith("c10::cuda::impl::CUDAGuardImpl::synchronizeDevice") for f in device_wide), \
    f"a device-wide wait is called from {device_wide}"
print("cudaDeviceSynchronize is called only by:", ", ".join(device_wide) or "nothing")

# The companion: its operators register for the CUDA dispatch key, and its
# module holds the device code of the forward and backward kernels.
import os

import lumivox_autograd

assert lumivox_autograd.__file__.startswith(os.path.abspath("build-cuda/lib")), lumivox_autograd.__file__
assert lumivox_autograd._C.backend == "cuda"
companion = lumivox_autograd._C.__file__
sections = subprocess.run(["objdump", "-h", companion], capture_output=True, text=True,
                          check=True).stdout
assert ".nv_fatbin" in sections, "no device code in lumivox_autograd._C"
symbols = subprocess.run(["nm", "-C", companion], capture_output=True, text=True, check=True).stdout
backward = ["positional_encoding_backward_kernel",
            "matmul_backward_input_kernel", "matmul_backward_weight_kernel",
            "relu_activation_backward", "volume_rendering_backward_kernel",
            "mse_loss_backward_kernel"]
missing = [k for k in kernels + backward if f" {k}(" not in symbols]
assert not missing, f"kernels missing from lumivox_autograd's cuda build: {missing}"
# Every exported function but the one class (OccupancyGrid) is an operator.
ops = [n for n in lumivox_autograd.__all__ if n != "OccupancyGrid"] + ["mlp_network_layers"]
ops += [n + "_backward" for n in ("positional_encoding", "mlp_network", "volume_rendering",
                                  "rendering_loss", "composite", "hash_grid_encoding",
                                  "sh_encoding", "composite_packed", "distortion_loss")]
for name in ops:
    op = getattr(torch.ops.lumivox, name).default.name()
    assert any(torch._C._dispatch_has_kernel_for_dispatch_key(op, key) for key in
               ("CUDA", "CompositeExplicitAutograd", "CompositeImplicitAutograd")), name
print("lumivox_autograd loaded from", companion, "with", len(ops),
      "operators; backward kernels:", ", ".join(backward))
# The per-ray, encoding and marching operators' kernels (cuRAND's Philox on
# the device for the random ones).
per_ray = ["stratified_depths_kernel", "importance_depths_kernel", "merge_depths_kernel",
           "composite_kernel", "composite_backward_kernel", "hash_grid_encoding_kernel",
           "sh_encoding_kernel", "sh_encoding_backward_kernel", "composite_packed_kernel",
           "composite_packed_backward_kernel", "hash_grid_contributions_kernel",
           "hash_grid_entry_sums_kernel", "march_rays_kernel", "visible_samples_kernel",
           "distortion_loss_kernel", "distortion_loss_backward_kernel"]
missing = [k for k in per_ray if f" {k}(" not in symbols]
assert not missing, f"per-ray kernels missing from lumivox_autograd's cuda build: {missing}"
assert torch._C._dispatch_has_kernel_for_dispatch_key("lumivox::composite_backward", "CUDA")
print("per-ray, encoding and marching kernels:", ", ".join(per_ray))
PY

# A cuda build under a CPU build of torch stops before compiling, saying why.
if [ -x .venv/bin/python ] && .venv/bin/python -c 'import torch, sys; sys.exit(torch.version.cuda is not None)' 2>/dev/null; then
  if out="$(LUMIVOX_BACKEND=cuda .venv/bin/python setup.py --name 2>&1)"; then
    echo "a cuda build under a CPU torch did not stop" >&2; exit 1
  fi
  grep -q "has no CUDA.*LUMIVOX_BACKEND=host" <<<"$out" || { echo "$out" >&2; exit 1; }
  echo "under a CPU torch: $out"
fi
