"""Builds and runs the C++ checks of the host runtime layer."""
import pytest

from conftest import ROOT, build_cpp_test, host_only, run_cpp_test

pytestmark = host_only


@pytest.fixture(scope="module")
def runtime_test_binary(tmp_path_factory):
    return build_cpp_test(tmp_path_factory.mktemp("runtime") / "runtime_test",
                          [ROOT / "tests" / "runtime_test.cpp",
                           ROOT / "csrc" / "runtime" / "host_runtime.cpp"])


def test_host_runtime_layer(runtime_test_binary):
    run_cpp_test(runtime_test_binary)
