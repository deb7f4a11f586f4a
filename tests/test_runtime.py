"""Builds and runs the C++ checks of the host runtime layer."""
import os
import subprocess
from pathlib import Path

import pytest
from torch.utils.cpp_extension import include_paths, library_paths

ROOT = Path(__file__).resolve().parents[1]
# Under the sanitizer run the program is built with the sanitizers itself,
# and neither the compiler nor the program gets the interpreter's preload.
SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"] \
    if os.environ.get("LUMIVOX_SANITIZED") else []
PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture(scope="module")
def runtime_test_binary(tmp_path_factory):
    out = tmp_path_factory.mktemp("runtime") / "runtime_test"
    cmd = ["c++", "-std=c++20", "-O1", "-g", "-ffp-contract=off", *SANITIZE,
           str(ROOT / "tests" / "runtime_test.cpp"), str(ROOT / "csrc" / "runtime" / "host_runtime.cpp"),
           "-I", str(ROOT / "csrc"), "-o", str(out), "-pthread"]
    for d in include_paths():
        cmd += ["-isystem", d]
    for d in library_paths():
        cmd += ["-L", d, f"-Wl,-rpath,{d}"]
    cmd += ["-lc10", "-ltorch_cpu"]
    subprocess.run(cmd, check=True, env=PLAIN_ENV)
    return out


def test_host_runtime_layer(runtime_test_binary):
    proc = subprocess.run([str(runtime_test_binary)], capture_output=True, text=True, env=PLAIN_ENV)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert " 0 failed" in proc.stdout
