import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import torch

# Shared reference helpers live beside the tests.
sys.path.insert(0, str(Path(__file__).resolve().parent))

from backend import DEVICE, ON_CPU  # noqa: E402

# On a GPU backend the tests' tensors are made on the GPU: torch's factories
# default to the backend's device, and the tests' generators live there too.
if not ON_CPU:
    torch.set_default_device(DEVICE)


@pytest.fixture(scope="session")
def device():
    """The device the backend computes on."""
    return DEVICE


# The C++ programs and thread-pool checks of the host backend's runtime.
HOST_ONLY_REASON = "checks the host backend's CPU runtime"
host_only = pytest.mark.skipif(not ON_CPU, reason=HOST_ONLY_REASON)

# LUMIVOX_DEVICE_AUDIT=1 (host backend): every test must make its tensors
# and generators where a GPU run would need them (device_audit.py); tests
# that mean to use CPU tensors carry @pytest.mark.host_tensors or host_only.
AUDIT = None
if os.environ.get("LUMIVOX_DEVICE_AUDIT") == "1":
    import device_audit

    AUDIT = device_audit.install()


def pytest_configure(config):
    config.addinivalue_line("markers", "host_tensors: the test uses tensors off the backend's "
                                       "device on purpose (exempt from LUMIVOX_DEVICE_AUDIT)")


@pytest.fixture(autouse=True)
def _device_audit(request):
    if AUDIT is None:
        yield
        return
    exempt = request.node.get_closest_marker("host_tensors") is not None or any(
        m.kwargs.get("reason") == HOST_ONLY_REASON for m in request.node.iter_markers("skipif"))
    with AUDIT.watch(enabled=not exempt) as found:
        yield
    if found:
        pytest.fail("made outside the backend's device (fails on a GPU):\n  "
                    + "\n  ".join(sorted(set(found))), pytrace=False)

ROOT = Path(__file__).resolve().parents[1]
# Under the sanitizer run, C++ test programs are built with the sanitizers
# themselves, and neither the compiler nor the programs get the
# interpreter's preload.
SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"] \
    if os.environ.get("LUMIVOX_SANITIZED") else []
PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def build_cpp_test(out, sources, extra_flags=()):
    """Compiles a C++ test program against csrc/ and libtorch (host backend)."""
    from torch.utils.cpp_extension import include_paths, library_paths

    flags = ["-std=c++20", "-O1", "-g", "-ffp-contract=off", "-fopenmp", *SANITIZE, *extra_flags,
             "-I", str(ROOT / "csrc")]
    for d in include_paths():
        flags += ["-isystem", d]
    # Each source is compiled on its own, through ccache where it is installed
    # (paths hashed relative to the checkout, as setup.py's builds), then linked.
    compiler = ["ccache", "c++"] if shutil.which("ccache") else ["c++"]
    env = {**PLAIN_ENV, "CCACHE_BASEDIR": str(ROOT), "CCACHE_NOHASHDIR": "1"}
    objects = []
    for k, source in enumerate(sources):
        obj = Path(f"{out}.{k}.o")
        subprocess.run([*compiler, *flags, "-c", str(source), "-o", str(obj)], check=True, env=env)
        objects.append(str(obj))
    cmd = ["c++", "-fopenmp", *SANITIZE, *objects, "-o", str(out), "-pthread"]
    for d in library_paths():
        cmd += ["-L", d, f"-Wl,-rpath,{d}"]
        # A wheel repaired by auditwheel (torch for aarch64) keeps its libraries'
        # own dependencies in torch.libs; the linker looks for them there.
        bundled = Path(d).parents[1] / "torch.libs"
        if bundled.is_dir():
            cmd.append(f"-Wl,-rpath-link,{bundled}")
    cmd += ["-lc10", "-ltorch_cpu"]
    subprocess.run(cmd, check=True, env=PLAIN_ENV)
    return out


def run_cpp_test(binary, *args):
    """Runs a C++ test program; it prints 'N passed, N failed' and exits 0 on success."""
    proc = subprocess.run([str(binary), *args], capture_output=True, text=True, env=PLAIN_ENV)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert " 0 failed" in proc.stdout, proc.stdout
    return proc.stdout
