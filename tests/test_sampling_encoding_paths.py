"""The host paths of the encoding and the random samplers against their kernels."""
import pytest
import torch

import lumivox
from backend import generator
from conftest import ROOT, build_cpp_test, host_only, run_cpp_test

pytestmark = host_only


@pytest.fixture(scope="module")
def cpu_paths_binary(tmp_path_factory):
    out = tmp_path_factory.mktemp("sampling_encoding_paths") / "sampling_encoding_paths_test"
    return build_cpp_test(out,
                          [ROOT / "tests" / "sampling_encoding_paths_test.cpp",
                           ROOT / "csrc" / "runtime" / "host_runtime.cpp",
                           ROOT / "csrc" / "runtime" / "host_random.cpp"])


def test_cpu_paths_match_kernels(cpu_paths_binary):
    run_cpp_test(cpu_paths_binary)


G = generator(0)
X = torch.randn(5000, 3, generator=G) * 4
W = torch.rand(128, generator=G)


@pytest.mark.parametrize("call", [
    lambda: lumivox.positional_encoding_cuda(X, 6),
    lambda: lumivox.inverse_transform_sampling_cuda(W, 20000),
    lambda: lumivox.hierarchical_sampling_cuda(torch.arange(128.0), W, 20000),
], ids=["encoding", "inverse", "hierarchical"])
def test_results_do_not_depend_on_thread_count(call):
    # Sizes of several parallel tasks: their boundaries move with the thread count.
    before = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        one = call()
        torch.set_num_threads(2)
        two = call()
    finally:
        torch.set_num_threads(before)
    assert torch.equal(one, two)
