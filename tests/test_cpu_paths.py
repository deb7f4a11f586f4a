"""Builds and runs the C++ checks of the vectorised host paths against their kernels."""
import platform

import pytest

from conftest import ROOT, build_cpp_test, host_only, run_cpp_test

pytestmark = host_only


@pytest.fixture(scope="module")
def cpu_paths_test_binary(tmp_path_factory):
    csrc = ROOT / "csrc"
    return build_cpp_test(tmp_path_factory.mktemp("cpu_paths") / "cpu_paths_test",
                          [ROOT / "tests" / "cpu_paths_test.cpp",
                           csrc / "runtime" / "host_runtime.cpp",
                           csrc / "runtime" / "host_random.cpp"])


@pytest.mark.skipif(platform.machine() != "x86_64",
                    reason="the vectorised paths it checks are x86-64 code")
def test_vectorised_paths_give_the_kernels_bits(cpu_paths_test_binary):
    run_cpp_test(cpu_paths_test_binary)


@pytest.mark.skipif(platform.machine() != "x86_64",
                    reason="the vectorised paths it checks are x86-64 code")
def test_compositing_paths_give_the_kernels_bits(tmp_path):
    csrc = ROOT / "csrc"
    # volume_rendering_check, which volume_rendering_backward calls, in its own unit.
    forward = tmp_path / "volume_rendering.cpp"
    forward.write_text(f'#include "{csrc / "volume_rendering.cu"}"\n')
    binary = build_cpp_test(tmp_path / "composite_paths_test",
                            [ROOT / "tests" / "composite_paths_test.cpp", forward,
                             csrc / "runtime" / "host_runtime.cpp"])
    run_cpp_test(binary)
