"""Builds and runs the C++ check of the network gradient's host paths against its kernels."""
from conftest import ROOT, build_cpp_test, run_cpp_test


def test_network_gradient_paths_give_the_kernels_bits(tmp_path):
    csrc = ROOT / "csrc"
    # mlp_network_cuda, which the forward of the layers calls, in its own unit.
    forward = tmp_path / "mlp_network.cpp"
    forward.write_text(f'#include "{csrc / "mlp_network.cu"}"\n')
    binary = build_cpp_test(tmp_path / "autograd_paths_test",
                            [ROOT / "tests" / "autograd_paths_test.cpp", forward,
                             csrc / "runtime" / "host_runtime.cpp",
                             csrc / "runtime" / "host_random.cpp"])
    run_cpp_test(binary)
