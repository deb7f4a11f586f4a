"""Builds and runs benchmarks/compositing_paths.cpp: the host backend's
compositing paths against their kernels, in one process, with the
extension's compiler flags.  Arguments go to the program:

    python benchmarks/compositing_paths.py --threads 1 --reps 9
    python benchmarks/compositing_paths.py --threads 2 --only composite_packed_backward
"""
import subprocess
import sys
import tempfile
from pathlib import Path

from torch.utils.cpp_extension import include_paths, library_paths

ROOT = Path(__file__).resolve().parents[1]
FLAGS = ["-std=c++20", "-O3", "-g", "-ffp-contract=off", "-fno-fast-math", "-fopenmp"]


def build(out):
    flags = [*FLAGS, "-I", str(ROOT / "csrc")]
    for d in include_paths():
        flags += ["-isystem", d]
    objects = []
    for k, source in enumerate([ROOT / "benchmarks" / "compositing_paths.cpp",
                                ROOT / "benchmarks" / "compositing_paths_forward.cpp",
                                ROOT / "csrc" / "runtime" / "host_runtime.cpp"]):
        obj = out.with_name(f"{out.name}.{k}.o")
        subprocess.run(["c++", *flags, "-c", str(source), "-o", str(obj)], check=True)
        objects.append(str(obj))
    cmd = ["c++", "-fopenmp", *objects, "-o", str(out), "-pthread"]
    for d in library_paths():
        cmd += ["-L", d, f"-Wl,-rpath,{d}"]
    subprocess.run([*cmd, "-lc10", "-ltorch_cpu"], check=True)
    return out


def main():
    with tempfile.TemporaryDirectory() as tmp:
        binary = build(Path(tmp) / "compositing_paths")
        sys.exit(subprocess.run([str(binary), *sys.argv[1:]]).returncode)


if __name__ == "__main__":
    main()
