"""Builds and runs the C++ checks of the vectorised host paths against their kernels."""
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


def test_vectorised_paths_give_the_kernels_bits(cpu_paths_test_binary):
    run_cpp_test(cpu_paths_test_binary)
