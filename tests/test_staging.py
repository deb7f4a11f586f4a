"""Builds and runs the replay of the per-ray kernels' staged GPU path on the host
(tests/staging_test.cpp), held bit for bit against the kernels' direct path."""
import pytest

from conftest import ROOT, build_cpp_test, host_only, run_cpp_test

pytestmark = host_only


@pytest.fixture(scope="module")
def staging_test_binary(tmp_path_factory):
    csrc = ROOT / "csrc"
    return build_cpp_test(tmp_path_factory.mktemp("staging") / "staging_test",
                          [ROOT / "tests" / "staging_test.cpp",
                           csrc / "runtime" / "host_runtime.cpp",
                           csrc / "runtime" / "host_random.cpp"])


def test_staged_path_gives_the_direct_paths_bits(staging_test_binary):
    run_cpp_test(staging_test_binary)
