"""Builds and runs the C++ checks of the host runtime layer."""
import subprocess
from pathlib import Path

import pytest
from torch.utils.cpp_extension import include_paths, library_paths

ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def runtime_test_binary(tmp_path_factory):
    out = tmp_path_factory.mktemp("runtime") / "runtime_test"
    libs = library_paths()
    cmd = ["c++", "-std=c++20", "-O1", "-ffp-contract=off",
           str(ROOT / "tests" / "runtime_test.cpp"), str(ROOT / "csrc" / "runtime" / "host_runtime.cpp"),
           "-I", str(ROOT / "csrc"), "-o", str(out), "-pthread"]
    for d in include_paths():
        cmd += ["-isystem", d]
    for d in libs:
        cmd += ["-L", d, f"-Wl,-rpath,{d}"]
    cmd += ["-lc10", "-ltorch_cpu"]
    subprocess.run(cmd, check=True)
    return out


def test_host_runtime_layer(runtime_test_binary):
    proc = subprocess.run([str(runtime_test_binary)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert " 0 failed" in proc.stdout
