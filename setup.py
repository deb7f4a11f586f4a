"""Build lumivox for the host (CPU) or the cuda (NVIDIA GPU) backend.

LUMIVOX_BACKEND=auto|host|cuda picks the backend; auto builds cuda where
nvcc and a CUDA build of torch are present, host otherwise (saying so loudly
when torch has CUDA but nvcc is missing).  Both compile the same kernel
sources in csrc/: nvcc for cuda, as a CUDA extension of torch, the C++
compiler (through a one-line wrapper per source) for host.
TORCH_CUDA_ARCH_LIST adds machine code for further GPU architectures.
"""
import copy
import hashlib
import os
import shutil
import sys
from pathlib import Path

import torch
from setuptools import find_packages, setup
from torch.utils import cpp_extension
from torch.utils.cpp_extension import BuildExtension, CppExtension, CUDAExtension, library_paths

ROOT = Path(__file__).resolve().parent
# torch's build runs the compilers through ccache where it is installed.
# Paths under the checkout are hashed relative to it, so every clone (a
# worktree, CI's fresh checkout) reuses what another compiled.
os.environ.setdefault("CCACHE_BASEDIR", str(ROOT))
os.environ.setdefault("CCACHE_NOHASHDIR", "1")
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
              "--ftz=false", "-Xcompiler=-ffp-contract=off",
              # A kernel that spills registers to local memory fails the build.
              "-Xptxas=--warn-on-spills,--warning-as-error"]
# LUMIVOX_PTXAS_INFO=1: ptxas prints every kernel's registers, shared memory
# and spills (scripts/build_cuda.sh keeps them for benchmarks/gpu_model.py).
if os.environ.get("LUMIVOX_PTXAS_INFO") == "1":
    NVCC_FLAGS.append("-Xptxas=-v")


def loud(message: str) -> None:
    """A message a user building with pip -q still sees."""
    bar = "=" * 78
    print(f"\n{bar}\nlumivox: {message}\n{bar}\n", file=sys.stderr, flush=True)


def pick_backend() -> str:
    backend = os.environ.get("LUMIVOX_BACKEND", "auto").strip().lower()
    if backend not in ("auto", "host", "cuda"):
        sys.exit(f"LUMIVOX_BACKEND must be auto, host or cuda, got {backend!r}")
    has_nvcc = shutil.which("nvcc") is not None or bool(os.environ.get("CUDA_HOME"))
    torch_has_cuda = torch.version.cuda is not None
    if backend == "auto":
        backend = "cuda" if has_nvcc and torch_has_cuda else "host"
        if torch_has_cuda and not has_nvcc:
            loud(f"this PyTorch ({torch.__version__}) is a CUDA build, but nvcc was not found, "
                 "so the CPU (host) backend is being built.  For the GPU backend install the "
                 "CUDA toolkit of the same major version as PyTorch's CUDA "
                 f"({torch.version.cuda}), put nvcc on PATH or set CUDA_HOME, and build with "
                 "LUMIVOX_BACKEND=cuda.")
    if backend == "cuda" and not torch_has_cuda:
        sys.exit(f"LUMIVOX_BACKEND=cuda needs a CUDA build of PyTorch, but this PyTorch "
                 f"({torch.__version__}) has no CUDA.  Install a CUDA build of torch, or build "
                 "the CPU backend with LUMIVOX_BACKEND=host.")
    return backend


def cuda_arch_flags() -> list:
    """Compute capability 7.5 as SASS and PTX, plus SASS (and PTX with +PTX)
    for each architecture in TORCH_CUDA_ARCH_LIST, e.g. "8.0;8.6;9.0+PTX", so
    that newer GPUs load machine code instead of compiling the PTX at first use."""
    flags = list(CUDA_ARCH_FLAGS)
    for entry in os.environ.get("TORCH_CUDA_ARCH_LIST", "").replace(";", " ").split():
        arch, ptx = (entry[:-4], True) if entry.endswith("+PTX") else (entry, False)
        major, _, minor = arch.partition(".")
        if not (major.isdigit() and minor.isalnum()):
            sys.exit(f"TORCH_CUDA_ARCH_LIST: {entry!r} is not of the form 8.6 or 8.6+PTX")
        cc = major + minor
        sass = f"-gencode=arch=compute_{cc},code=sm_{cc}"
        if sass not in flags:
            flags.append(sass)
        if ptx and f"-gencode=arch=compute_{cc},code=compute_{cc}" not in flags:
            flags.append(f"-gencode=arch=compute_{cc},code=compute_{cc}")
    return flags


def find_cuda_home():
    """The CUDA toolkit: $CUDA_HOME, /usr/local/cuda, or where nvcc lies."""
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
    """One .cpp per kernel file that includes it, so the C++ compiler builds it.

    A .cu wrapper (for nvcc, whose builds track no included files) also
    carries a digest of its source, so that it changes when the source does.
    """
    build_dir.mkdir(parents=True, exist_ok=True)
    sources = []
    for path in kernel_files or [CSRC / name for name in KERNEL_SOURCES]:
        wrapper = build_dir / (Path(path).stem + suffix)
        # Relative, so that a checkout elsewhere compiles the same text (a
        # compiler cache then serves every clone: scripts/setup_env.sh).
        text = f'#include "{Path(os.path.relpath(path, build_dir)).as_posix()}"\n'
        if suffix == ".cu":
            text = f"// {hashlib.sha256(Path(path).read_bytes()).hexdigest()}\n" + text
        if not wrapper.exists() or wrapper.read_text() != text:
            wrapper.write_text(text)
        sources.append(str(wrapper))
    return sources


def extension():
    backend = pick_backend()
    # `import lumivox` finds torch's libraries without importing torch first.
    rpath = [f"-Wl,-rpath,{d}" for d in library_paths()]
    if backend == "cuda":
        # A CUDA extension of PyTorch: it links torch's CUDA libraries, whose
        # current stream and device guard the kernels use.  torch's build
        # helper refuses an nvcc whose CUDA major version differs from torch's.
        cuda_home = find_cuda_home()
        sources = [str(CSRC / "pybind_module.cpp")] + [str(CSRC / s) for s in KERNEL_SOURCES]
        return CUDAExtension(
            "lumivox",
            sources,
            include_dirs=[str(CSRC)] + curand_include_dirs(cuda_home),
            extra_compile_args={"cxx": CXX_FLAGS, "nvcc": NVCC_FLAGS + cuda_arch_flags()},
            extra_link_args=rpath + [f"-Wl,-rpath,{Path(cuda_home) / 'lib64'}"],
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
    same kernels, compiled alike), every csrc/operators/*.cu and the
    operator registration.  Every shared source goes through a one-line
    wrapper in a directory of its own, so the two modules never share (and
    rebuild each other's) object files.
    """
    ext = copy.copy(main)
    ext.name = "lumivox_autograd._C"
    kernels = [CSRC / name for name in KERNEL_SOURCES] + sorted((CSRC / "operators").glob("*.cu"))
    build_dir = Path(os.environ.get("LUMIVOX_HOST_SRC_DIR", ROOT / "build" / "host_src"))
    ext.sources = [str(CSRC / "operators" / "registration.cpp")]
    ext.define_macros = list(main.define_macros)
    # The cuda build of lumivox compiles its .cu sources themselves.
    if any(str(source).endswith(".cu") for source in main.sources):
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
    # Type stubs for editors and type checkers, as a stub-only package, the
    # differentiable companion package and the application (lumivox_app).
    packages=["lumivox-stubs"] + find_packages("python"),
    # The Python sources live under python/, so that the repository root on
    # sys.path never shadows the installed packages.
    package_dir={"lumivox-stubs": "stubs/lumivox-stubs", "": "python"},
    package_data={"lumivox-stubs": ["__init__.pyi"]},
    entry_points={"console_scripts": [
        "lumivox-train = lumivox_app.training.train:entry",
        "lumivox-view = lumivox_app.viewer.view:entry",
        "lumivox-render = lumivox_app.render:entry",
        "lumivox-export = lumivox_app.export:entry",
    ]},
    # What the application needs at run time (none of them pulls torch, which
    # is installed first, pinned): images and videos, meshes, the metrics'
    # and the export's scikit-image, progress bars, the curves, the viewer.
    install_requires=["numpy", "pillow", "imageio", "scikit-image", "trimesh", "tqdm",
                      "matplotlib", "viser>=1.1,<1.2"],
    # MP4 videos of lumivox-render (GIFs and PNGs need nothing more).
    extras_require={"mp4": ["imageio-ffmpeg"]},
    cmdclass={"build_ext": BuildExtension.with_options(use_ninja=True)},
    python_requires="==3.11.*",
)
