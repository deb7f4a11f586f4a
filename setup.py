"""Build lumivox for the host (CPU) or the cuda (NVIDIA GPU) backend.

LUMIVOX_BACKEND=auto|host|cuda picks the backend; auto builds cuda where
nvcc and a CUDA build of torch are present, host otherwise.  Both compile
the same kernel sources in csrc/: nvcc for cuda, the C++ compiler (through a
one-line wrapper per source) for host.
"""
import copy
import os
import shutil
import sys
from pathlib import Path

import torch
from setuptools import setup
from torch.utils import cpp_extension
from torch.utils.cpp_extension import BuildExtension, CppExtension, library_paths

ROOT = Path(__file__).resolve().parent
CSRC = ROOT / "csrc"
KERNEL_SOURCES = [
    "generate_rays.cu",
    "positional_encoding.cu",
    "sampling.cu",
    "mlp_network.cu",
    "volume_rendering.cu",
    "rendering_loss.cu",
]
CUDA_ARCH_FLAGS = [
    "-gencode=arch=compute_75,code=sm_75",
    "-gencode=arch=compute_75,code=compute_75",
]
# No contraction into fused multiply-adds and no fast-math anywhere: the
# kernels spell out every fused multiply-add they use, so both backends
# round alike.
CXX_FLAGS = ["-O3", "-ffp-contract=off", "-fno-fast-math"]
NVCC_FLAGS = ["-O3", "--fmad=false", "--prec-div=true", "--prec-sqrt=true",
              "--ftz=false", "-Xcompiler=-ffp-contract=off"] + CUDA_ARCH_FLAGS


def pick_backend() -> str:
    backend = os.environ.get("LUMIVOX_BACKEND", "auto").strip().lower()
    if backend not in ("auto", "host", "cuda"):
        sys.exit(f"LUMIVOX_BACKEND must be auto, host or cuda, got {backend!r}")
    if backend == "auto":
        has_nvcc = shutil.which("nvcc") is not None or os.environ.get("CUDA_HOME")
        backend = "cuda" if has_nvcc and torch.version.cuda is not None else "host"
    return backend


def find_cuda_home():
    """The CUDA toolkit: $CUDA_HOME, /usr/local/cuda, or where nvcc lies.

    A CPU build of torch never sets its own CUDA_HOME; the cuda backend needs
    only nvcc and the CUDA runtime from the toolkit, not torch's CUDA
    libraries, so it is found here and handed to torch's build helper.
    """
    home = os.environ.get("CUDA_HOME") or os.environ.get("CUDA_PATH")
    if not home and Path("/usr/local/cuda/bin/nvcc").exists():
        home = "/usr/local/cuda"
    if not home and shutil.which("nvcc"):
        home = str(Path(shutil.which("nvcc")).resolve().parent.parent)
    if not home or not (Path(home) / "bin" / "nvcc").exists():
        sys.exit("LUMIVOX_BACKEND=cuda needs the CUDA toolkit: set CUDA_HOME or put nvcc on PATH")
    cpp_extension.CUDA_HOME = home
    return home


def curand_include_dirs(cuda_home: str) -> list:
    """cuRAND's device headers: in the toolkit, or in PyPI's nvidia-curand."""
    if (Path(cuda_home) / "include" / "curand_kernel.h").exists():
        return []
    try:
        import nvidia  # namespace package of PyPI's nvidia-* wheels
    except ImportError:
        nvidia = None
    for base in list(getattr(nvidia, "__path__", [])):
        for header in Path(base).glob("*/include/curand_kernel.h"):
            return [str(header.parent)]
    sys.exit("lumivox's cuda backend needs cuRAND's device headers (curand_kernel.h): "
             "install the CUDA toolkit's cuRAND or `pip install nvidia-curand`")


def host_wrappers(build_dir: Path, kernel_files=None, suffix=".cpp") -> list:
    """One .cpp per kernel file that includes it, so the C++ compiler builds it."""
    build_dir.mkdir(parents=True, exist_ok=True)
    sources = []
    for path in kernel_files or [CSRC / name for name in KERNEL_SOURCES]:
        wrapper = build_dir / (Path(path).stem + suffix)
        text = f'#include "{Path(path).as_posix()}"\n'
        if not wrapper.exists() or wrapper.read_text() != text:
            wrapper.write_text(text)
        sources.append(str(wrapper))
    return sources


def extension():
    backend = pick_backend()
    # `import lumivox` finds torch's libraries without importing torch first.
    rpath = [f"-Wl,-rpath,{d}" for d in library_paths()]
    if backend == "cuda":
        CUDA_HOME = find_cuda_home()
        sources = [str(CSRC / "pybind_module.cpp")] + [str(CSRC / s) for s in KERNEL_SOURCES]
        lib_dir = str(Path(CUDA_HOME) / "lib64")
        return CppExtension(
            "lumivox",
            sources,
            include_dirs=[str(CSRC), str(Path(CUDA_HOME) / "include")]
            + curand_include_dirs(CUDA_HOME),
            library_dirs=[lib_dir],
            libraries=["cudart"],
            extra_compile_args={"cxx": CXX_FLAGS, "nvcc": NVCC_FLAGS},
            extra_link_args=rpath + [f"-Wl,-rpath,{lib_dir}"],
        )
    build_dir = Path(os.environ.get("LUMIVOX_HOST_SRC_DIR", ROOT / "build" / "host_src"))
    sources = [str(CSRC / "pybind_module.cpp"), str(CSRC / "runtime" / "host_runtime.cpp"),
               str(CSRC / "runtime" / "host_random.cpp")]
    sources += host_wrappers(build_dir)
    # OpenMP is what makes ATen's parallel_for, inlined into the host launch,
    # spread blocks over torch's intra-op threads (torch's own libgomp).
    return CppExtension(
        "lumivox",
        sources,
        extra_compile_args={"cxx": CXX_FLAGS + ["-fopenmp"]
                            + os.environ.get("LUMIVOX_EXTRA_CFLAGS", "").split()},
        include_dirs=[str(CSRC)],
        extra_link_args=rpath + ["-fopenmp"] + os.environ.get("LUMIVOX_EXTRA_LDFLAGS", "").split(),
    )


def autograd_extension(main):
    """lumivox_autograd._C: the differentiable operators of the companion package.

    Built with the backend, flags and libraries of the lumivox extension
    `main` from the nine's kernel sources (so its forward operators run the
    same kernels, compiled alike), every csrc/autograd/*.cu and the
    operator registration.  Every shared source goes through a one-line
    wrapper in a directory of its own, so the two modules never share (and
    rebuild each other's) object files.
    """
    ext = copy.copy(main)
    ext.name = "lumivox_autograd._C"
    kernels = [CSRC / name for name in KERNEL_SOURCES] + sorted((CSRC / "autograd").glob("*.cu"))
    build_dir = Path(os.environ.get("LUMIVOX_HOST_SRC_DIR", ROOT / "build" / "host_src"))
    ext.sources = [str(CSRC / "autograd" / "registration.cpp")]
    ext.define_macros = list(main.define_macros)
    if pick_backend() == "cuda":
        ext.sources += host_wrappers(build_dir / "autograd_cuda", kernels, suffix=".cu")
        ext.define_macros.append(("LUMIVOX_CUDA_BACKEND", "1"))
    else:
        runtime = [CSRC / "runtime" / "host_runtime.cpp", CSRC / "runtime" / "host_random.cpp"]
        ext.sources += host_wrappers(build_dir / "autograd", runtime + kernels)
    return ext


setup(
    name="lumivox",
    version="0.1.0",
    description="Fast building blocks for neural volume rendering in PyTorch",
    ext_modules=[main_extension := extension(), autograd_extension(main_extension)],
    # Type stubs for editors and type checkers, as a stub-only package, and
    # the differentiable companion package.
    packages=["lumivox-stubs", "lumivox_autograd"],
    # The companion's Python sources live under python/, so that the
    # repository root on sys.path never shadows the installed package.
    package_dir={"lumivox-stubs": "stubs/lumivox-stubs",
                 "lumivox_autograd": "python/lumivox_autograd"},
    package_data={"lumivox-stubs": ["__init__.pyi"]},
    cmdclass={"build_ext": BuildExtension.with_options(use_ninja=True)},
    python_requires="==3.11.*",
)
